/*
 * Finds, escapes or blanks control characters in text. The three escaping functions share
 * escape_controls, which first replaces ill-formed UTF-8 with U+FFFD and then walks the result
 * byte by byte. Form decides whether newline and tab stay as they are, and whether quote and
 * backslash get a backslash. first_control_char and blank_control_chars walk code points instead,
 * each with its own rule for bytes that do not decode.
 */
#include "text/control_chars.hpp"

#include "text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::text {

std::optional<char32_t> first_control_char(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = decode_step(text, i);
        const char32_t cp = step.valid ? step.cp : static_cast<unsigned char>(text[i]);
        if (is_control(cp)) return cp;
        // An undecodable byte advances the position by one, so each following byte is still tried
        // as the start of a sequence.
        i += step.valid ? step.length : 1;
    }
    return std::nullopt;
}

namespace {

enum class Form { Line, Lines, Quoted };

void escape_controls(std::string& out, std::string_view raw, Form form) {
    const std::string text = decode_utf8_lossy(raw);
    out.reserve(out.size() + text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Lines form keeps these two bytes before the switch below can escape them.
        if (form == Form::Lines && (c == '\n' || c == '\t')) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        // In the other forms, quote and backslash pass through unchanged.
        if (form == Form::Quoted && (c == '"' || c == '\\')) {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080..U+009F; the decoding above guarantees a continuation byte follows.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

}  // namespace

std::string escape_control_chars(std::string_view text) {
    std::string out;
    escape_controls(out, text, Form::Line);
    return out;
}

std::string escape_control_chars_in_lines(std::string_view text) {
    std::string out;
    escape_controls(out, text, Form::Lines);
    return out;
}

std::string quote_escaped(std::string_view text) {
    std::string out = "\"";
    escape_controls(out, text, Form::Quoted);
    out += '"';
    return out;
}

std::string blank_control_chars(std::string_view text) {
    // When every byte is printable ASCII, nothing can change, so the text is copied without
    // decoding.
    if (std::all_of(text.begin(), text.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b >= 0x20 && b < 0x7F;
        }))
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t cp = next_code_point(text, pos);
        if (is_control(cp)) {
            out += ' ';
        } else {
            append_utf8(out, cp);
        }
    }
    return out;
}

}  // namespace qel::text
