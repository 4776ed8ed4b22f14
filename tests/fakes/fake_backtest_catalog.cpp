/*
 * Serves the two catalogue routes from per-scope record lists held in a shared State, which the
 * route lambdas on FakeRails also own. A request with an id goes to by_id, which answers every
 * record with that id. Any other request must carry page and page_size. answer then uses up an
 * armed failure for that scope and page, if one exists, and otherwise walks the scope's list
 * through name_matches and emits that page's slice. set and fail_page change records and failures
 * under the same mutex the handlers take, so tests can change them while requests arrive.
 */
#include "fakes/fake_backtest_catalog.hpp"

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <mutex>

namespace qel::fakes {

namespace {

// One record as held for a scope: text is fixed at set time, and live, when present, replaces it
// on every read.
struct Stored {
    std::string name;
    std::string text;  // the record, serialised once
    std::optional<std::uint64_t> id;  // its "id", for the by-id requests
    std::function<nlohmann::ordered_json()> live;

    // live is called on each read, so a live record shows its state at the moment of the request;
    // both callers hold State::mu here.
    std::string current() const { return live ? live().dump() : text; }
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Parses a whole unsigned decimal value. Absent, empty, non-numeric, overflowing or partly numeric
// text gives nullopt, so "10" gives 10 while "10x" and "-1" are rejected.
std::optional<std::uint64_t> number(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec != std::errc() || ptr != text->data() + text->size()) return std::nullopt;
    return v;
}

}  // namespace

struct FakeBacktestCatalog::State {
    std::mutex mu;
    // Indexed by static_cast<int>(Scope): 0 holds the regular list, 1 the deployed list.
    std::vector<Stored> records[2];
    // Remaining forced failures per (scope, page). Entries are never erased; they only count down
    // to zero.
    std::map<std::pair<int, std::uint32_t>, unsigned> failures;

    FakeReply by_id(Scope scope, const std::string& id);

    FakeReply answer(Scope scope, const RecordedRequest& req) {
        // An id parameter takes precedence, so page, page_size and name are ignored.
        if (auto id = req.query_param("id")) return by_id(scope, *id);
        const auto page = number(req.query_param("page"));
        const auto page_size = number(req.query_param("page_size"));
        // Missing or unparsable paging is reported in the body's status, not through an HTTP error
        // code.
        if (!page || !page_size) return FakeReply::json(R"({"status":1,"error_message":"page and page_size required"})");
        const auto name = req.query_param("name");
        std::lock_guard lock(mu);
        // The failure check comes before any filtering, and the page is narrowed to 32 bits to
        // match fail_page's key.
        auto failing = failures.find({static_cast<int>(scope), static_cast<std::uint32_t>(*page)});
        if (failing != failures.end() && failing->second > 0) {
            --failing->second;
            return FakeReply::json(R"({"status":500,"error_message":"catalogue page failed"})", 500);
        }
        std::string body = R"({"status":0,"backtests":[)";
        // Offsets count filtered records: page 2 with page_size 10 skips the first 20 records that
        // pass the name filter and serves up to the next 10.
        const std::uint64_t first = *page * *page_size;
        std::uint64_t index = 0, served = 0;
        for (const auto& r : records[static_cast<int>(scope)]) {
            if (name && !name_matches(*name, r.name)) continue;
            if (index++ < first) continue;
            // A page_size of 0 stops at the first eligible record and serves an empty list.
            if (served == *page_size) break;
            if (served++ > 0) body += ',';
            body += r.current();
        }
        body += "]}";
        return FakeReply::json(std::move(body));
    }
};

// Compares the decimal text of each stored id with the request's id, so "007" matches nothing.
// Records without an unsigned numeric id never match, and duplicate ids are all returned in list
// order.
FakeReply FakeBacktestCatalog::State::by_id(Scope scope, const std::string& id) {
    std::lock_guard lock(mu);
    std::string body = R"({"status":0,"backtests":[)";
    bool first = true;
    for (const auto& r : records[static_cast<int>(scope)]) {
        if (!r.id || std::to_string(*r.id) != id) continue;
        if (!first) body += ',';
        first = false;
        body += r.current();
    }
    body += "]}";
    return FakeReply::json(std::move(body));
}

// Each lambda holds its own copy of the shared State, so the routes keep working after this object
// is destroyed.
FakeBacktestCatalog::FakeBacktestCatalog(FakeRails& rails) : state_(std::make_shared<State>()) {
    auto state = state_;
    rails.handle("GET", "/api/cmd_ar_query_backtest",
                 [state](const RecordedRequest& req) { return state->answer(Scope::Regular, req); });
    rails.handle("GET", "/api/cmd_ar_query_deployed_backtest",
                 [state](const RecordedRequest& req) { return state->answer(Scope::Deployed, req); });
}

void FakeBacktestCatalog::set(Scope scope, const std::vector<Record>& records) {
    std::vector<Stored> stored;
    stored.reserve(records.size());
    for (const auto& r : records) {
        std::optional<std::uint64_t> id;
        // Only an unsigned-number "id" is kept; a string or negative id leaves the record
        // unreachable by id requests.
        if (auto it = r.json.find("id"); it != r.json.end() && it->is_number_unsigned()) id = it->get<std::uint64_t>();
        stored.push_back({r.name, r.json.dump(), id, r.live});
    }
    // The new list is built outside the lock and swapped in whole, so a request sees either the
    // old list or the new one.
    std::lock_guard lock(state_->mu);
    state_->records[static_cast<int>(scope)] = std::move(stored);
}

void FakeBacktestCatalog::fail_page(Scope scope, std::uint32_t page, unsigned times) {
    std::lock_guard lock(state_->mu);
    // Replaces any earlier count for that page; a count of 0 disarms it.
    state_->failures[{static_cast<int>(scope), page}] = times;
}

// Without '*' or '?', this is a case-insensitive substring search, so "PH" matches "alpha". An
// empty pattern matches every name, including an empty one.
bool FakeBacktestCatalog::name_matches(std::string_view pattern, std::string_view name) {
    if (pattern.find_first_of("*?") == std::string_view::npos) {
        if (pattern.size() > name.size()) return false;
        for (std::size_t at = 0; at + pattern.size() <= name.size(); ++at) {
            std::size_t i = 0;
            while (i < pattern.size() && lower(pattern[i]) == lower(name[at + i])) ++i;
            if (i == pattern.size()) return true;
        }
        return false;
    }
    // Glob with backtracking to the last '*'.
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    // star holds the last '*' seen and resume the name position it started absorbing from; each
    // mismatch lets it absorb one more character. Trace of "a*c" on "abc": 'a' matches, '*' is
    // recorded with resume 1, 'c' fails on 'b', resume becomes 2, and 'c' matches.
    while (n < name.size()) {
        // '?' takes any one character; literal characters compare case-insensitively.
        if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace qel::fakes
