#include "tui/unicode.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace qel::tui {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `s[pos]`; a malformed sequence consumes one byte.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                              static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
    if (n <= 0) {
        len = 1;
        return kReplacement;
    }
    len = static_cast<std::size_t>(n);
    return static_cast<char32_t>(cp);
}

char32_t sanitized(char32_t cp) { return is_control(cp) ? U' ' : cp; }

bool is_printable_ascii(unsigned char c) { return c >= 0x20 && c < 0x7f; }

}  // namespace

int codepoint_width(char32_t cp) {
    if (is_control(cp)) return 1;
    int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
    return std::clamp(w, 0, 2);
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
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
    std::size_t len = 0;
    char32_t cp = sanitized(decode_at(text_, pos_, len));
    pos_ += len;
    append_utf8(scratch_, cp);
    width = codepoint_width(cp);
    utf8proc_int32_t state = 0;
    while (pos_ < text_.size()) {
        std::size_t next_len = 0;
        char32_t next_cp = sanitized(decode_at(text_, pos_, next_len));
        if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(cp),
                                             static_cast<utf8proc_int32_t>(next_cp), &state))
            break;
        append_utf8(scratch_, next_cp);
        width = std::max(width, codepoint_width(next_cp));
        cp = next_cp;
        pos_ += next_len;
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
