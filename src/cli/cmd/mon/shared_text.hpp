#pragma once
// Text that the fleet's records and snapshots share instead of copying. A name taken from a
// deployment record is as long as the Rails peer makes it, and the record, its node and every
// snapshot of a refresh carry it: copies of a SharedText share one immutable buffer, which may be
// a string inside the record's own JSON object (kept alive through its owner).

#include <fmt/core.h>

#include <compare>
#include <memory>
#include <string>
#include <string_view>

namespace qel::cli {

class SharedText {
public:
    SharedText() = default;
    SharedText(std::string text)  // NOLINT(google-explicit-constructor): a text is a SharedText
        : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
    SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT(google-explicit-constructor)
    // `text` lives inside an object that `owner` keeps alive and never changes.
    template <class Owner>
    SharedText(std::shared_ptr<Owner> owner, const std::string& text)
        : text_(std::move(owner), &text) {}

    const std::string& str() const { return text_ ? *text_ : empty_text(); }
    operator const std::string&() const { return str(); }  // NOLINT(google-explicit-constructor)
    operator std::string_view() const { return str(); }    // NOLINT(google-explicit-constructor)
    bool empty() const { return str().empty(); }

    friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
    friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) {
        return std::string_view(a.str()).compare(b) <=> 0;
    }

private:
    static const std::string& empty_text() {
        static const std::string empty;
        return empty;
    }
    std::shared_ptr<const std::string> text_;
};

}  // namespace qel::cli

template <>
struct fmt::formatter<qel::cli::SharedText> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const qel::cli::SharedText& text, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(std::string_view(text.str()), ctx);
    }
};
