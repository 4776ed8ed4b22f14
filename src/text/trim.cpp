/*
 * Trims ASCII blanks byte by byte. Unicode White_Space is trimmed by decoding whole sequences from
 * each end with decode_step, so only well-formed white space is removed.
 */
#include "text/trim.hpp"

#include "text/utf8.hpp"

namespace qel::text {

std::string_view trim_ascii_space(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos; }

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Utf8Step step = decode_step(text, begin);
        // An ill-formed step stops the trim, so a stray 0xA0 byte stays in the text.
        if (!step.valid || !is_white_space(step.cp)) break;
        begin += step.length;
    }
    // Trailing: step back to the start of each sequence (at most three continuation bytes).
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const Utf8Step step = decode_step(text, start);
        // A lead whose sequence does not end exactly at end stops the trim. For a trailing
        // "\xE3\x80", the step from E3 is invalid, so both bytes stay.
        if (!step.valid || start + step.length != end || !is_white_space(step.cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace qel::text
