/*
 * Decodes UTF-8 one sequence at a time to find control characters and to trim Unicode white space,
 * with small ASCII-only helpers beside. decode_at is the shared step: it gives a code point and
 * its length, or reports the sequence malformed. Each caller decides what a malformed sequence
 * means.
 */
#include "cli/utf8_text.hpp"

namespace qel::cli {

namespace {

// Decodes one well-formed UTF-8 sequence at text[i]; nullopt for a malformed one.
std::optional<char32_t> decode_at(std::string_view text, std::size_t i, std::size_t& len) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    char32_t cp = 0;
    char32_t min = 0;
    if (c < 0x80) {
        len = 1;
        return c;
    } else if ((c >> 5) == 0x6) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c >> 4) == 0xE) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c >> 3) == 0x1E) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (i + len > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Truncated, overlong (below min for its length), above U+10FFFF and surrogate sequences are
    // all malformed; C0 80 decodes to 0, which is below 0x80, and is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return cp;
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

std::optional<char32_t> first_control_char(std::string_view text) {
    // On a malformed sequence len is reset to 1, so the scan moves on one byte and never stalls.
    for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
        auto cp = decode_at(text, i, len);
        if (!cp) {
            len = 1;
            cp = static_cast<unsigned char>(text[i]);
        }
        if (is_control(*cp)) return cp;
    }
    return std::nullopt;
}

std::string_view trim_white_space(std::string_view text) {
    // Leading: decode forward.
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = 0;
        auto cp = decode_at(text, begin, len);
        if (!cp || !is_white_space(*cp)) break;
        begin += len;
    }
    // Trailing: step back to the start of each sequence.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        std::size_t len = 0;
        auto cp = decode_at(text, start, len);
        // Trimming stops at the first undecodable or non-white sequence from either side, so
        // malformed bytes are kept.
        if (!cp || start + len != end || !is_white_space(*cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos; }

std::string_view trim_ascii_space(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace qel::cli
