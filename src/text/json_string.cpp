#include "text/json_string.hpp"

#include "text/utf8.hpp"

namespace qel::text {

namespace {

// The escape of an ASCII byte that needs one (a control, '"' or '\\') at `p`; returns its end.
char* put_escape(char* p, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    *p++ = '\\';
    switch (c) {
    case '"': *p++ = '"'; break;
    case '\\': *p++ = '\\'; break;
    case '\b': *p++ = 'b'; break;
    case '\f': *p++ = 'f'; break;
    case '\n': *p++ = 'n'; break;
    case '\r': *p++ = 'r'; break;
    case '\t': *p++ = 't'; break;
    default:
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 15];
    }
    return p;
}

constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void append_escape(std::string& out, unsigned char c) {
    // Six bytes hold the longest escape that put_escape writes.
    char buf[6];
    out.append(buf, put_escape(buf, c));
}

}  // namespace

char* put_json_string(char* p, std::string_view text) {
    *p++ = '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (needs_escape(c)) {
            p = put_escape(p, c);
        } else {
            *p++ = ch;
        }
    }
    *p++ = '"';
    return p;
}

void append_json_string_as_is(std::string& out, std::string_view text) {
    const std::size_t at = out.size();
    out.resize(at + json_string_room(text));
    // The pointer returned by put_json_string, minus data(), is the real new size. For "a\n", room
    // is 14 but 5 bytes are written: the quote, 'a', "\n" and the closing quote.
    out.resize(static_cast<std::size_t>(put_json_string(out.data() + at, text) - out.data()));
}

bool append_json_string_if_valid(std::string& out, std::string_view text) {
    if (!is_valid_utf8(text)) return false;
    append_json_string_as_is(out, text);
    return true;
}

void append_json_string_lossy(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Only ASCII bytes can need an escape, so bytes of 0x80 and above go to the UTF-8 check
        // and are never escaped.
        if (c < 0x80) {
            if (needs_escape(c)) {
                append_escape(out, c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const Utf8Step step = decode_step(text, i);
        if (step.valid) {
            out.append(text, i, step.length);
        } else {
            out += kReplacementUtf8;
        }
        // The index advances past the whole ill-formed subpart, so "\xE2\x82" at the end of the
        // text yields one U+FFFD, not two.
        i += step.length;
    }
    out += '"';
}

}  // namespace qel::text
