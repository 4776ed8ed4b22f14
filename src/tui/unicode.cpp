/*
 * Splits UTF-8 text into grapheme clusters with utf8proc and sums their cell widths: display_width
 * drives a GraphemeCursor, which moves its position one cluster per next call and rebuilds
 * clusters that are not plain ASCII in a scratch buffer.
 */
#include "tui/unicode.hpp"

#include "text/control_chars.hpp"
#include "text/utf8.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace qel::tui {
namespace {

// Turning controls into a blank before the copy into scratch_ keeps their raw bytes out of the
// returned symbol.
char32_t sanitized(char32_t cp) { return text::is_control(cp) ? U' ' : cp; }

bool is_printable_ascii(unsigned char c) { return c >= 0x20 && c < 0x7f; }

}  // namespace

int codepoint_width(char32_t cp) {
    if (text::is_control(cp)) return 1;
    int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
    return std::clamp(w, 0, 2);
}

bool GraphemeCursor::next(std::string_view& symbol, int& width) {
    if (pos_ >= text_.size()) return false;
    auto c = static_cast<unsigned char>(text_[pos_]);
    // Fast path: printable ASCII not followed by a possible combining mark is its own cluster.
    if (is_printable_ascii(c) &&
        (pos_ + 1 == text_.size() || static_cast<unsigned char>(text_[pos_ + 1]) < 0x80)) {
        symbol = text_.substr(pos_, 1);
        width = 1;
        ++pos_;
        return true;
    }
    scratch_.clear();
    char32_t cp = sanitized(text::next_code_point(text_, pos_));
    text::append_utf8(scratch_, cp);
    width = codepoint_width(cp);
    utf8proc_int32_t state = 0;
    while (pos_ < text_.size()) {
        std::size_t next_pos = pos_;
        char32_t next_cp = sanitized(text::next_code_point(text_, next_pos));
        // Breaks are judged between the previous and the next code point, so e followed by U+0301
        // stays one cluster of width 1.
        if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(cp),
                                             static_cast<utf8proc_int32_t>(next_cp), &state))
            break;
        text::append_utf8(scratch_, next_cp);
        width = std::max(width, codepoint_width(next_cp));
        cp = next_cp;
        pos_ = next_pos;
    }
    symbol = scratch_;
    return true;
}

std::size_t display_width(std::string_view text) {
    std::size_t total = 0;
    GraphemeCursor cursor(text);
    std::string_view symbol;
    int width = 0;
    while (cursor.next(symbol, width)) total += static_cast<std::size_t>(width);
    return total;
}

}  // namespace qel::tui
