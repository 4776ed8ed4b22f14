#include "cli/strict_json.hpp"

#include <set>
#include <vector>

namespace qel::cli {

namespace {

// Walks the document once without building it, to find duplicate keys and excessive depth.
class StrictChecker : public nlohmann::json_sax<Json> {
public:
    explicit StrictChecker(std::size_t max_depth) : max_depth_(max_depth) {}

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        keys_.emplace_back();
        return enter();
    }
    bool key(string_t& k) override {
        if (!keys_.back().insert(k).second) {
            error_ = "duplicate field `" + k + "`";
            return false;
        }
        return true;
    }
    bool end_object() override {
        keys_.pop_back();
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        keys_.emplace_back();
        return enter();
    }
    bool end_array() override {
        keys_.pop_back();
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error_ = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (auto pos = error_.find("] "); error_.starts_with("[json.exception") && pos != std::string::npos) {
            error_.erase(0, pos + 2);
        }
        return false;
    }

    const std::string& error() const { return error_; }

private:
    bool enter() {
        if (++depth_ > max_depth_) {
            error_ = "recursion limit exceeded";
            return false;
        }
        return true;
    }

    std::size_t max_depth_;
    std::size_t depth_ = 0;
    std::vector<std::set<std::string>> keys_;
    std::string error_;
};

}  // namespace

std::expected<Json, std::string> parse_strict_json(std::string_view text, std::size_t max_depth) {
    StrictChecker checker(max_depth);
    bool ok = Json::sax_parse(text.begin(), text.end(), &checker, nlohmann::detail::input_format_t::json, true);
    if (!ok) return std::unexpected(checker.error().empty() ? std::string("invalid JSON") : checker.error());
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace qel::cli
