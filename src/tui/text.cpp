/*
 * Measures styled text in terminal cells, a line as the sum of its spans' widths, and splits raw
 * text into lines at each newline.
 */
#include "tui/text.hpp"

#include "tui/unicode.hpp"

namespace qel::tui {

std::size_t Span::width() const { return display_width(content); }

std::size_t Line::width() const {
    std::size_t total = 0;
    for (const auto& s : spans) total += s.width();
    return total;
}

// Text "a\n" gives the lines "a" and "", and an empty text gives one empty line.
Text Text::raw(std::string_view text, Style style) {
    Text t;
    for (;;) {
        auto nl = text.find('\n');
        t.lines.emplace_back(std::string(text.substr(0, nl)), style);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return t;
}

}  // namespace qel::tui
