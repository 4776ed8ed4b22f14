/*
 * Checks and decodes UTF-8 with one table, lead_of, which gives each lead byte its length and the
 * allowed range of its second byte. is_valid_utf8 scans the text with that table. decode_step
 * decodes one sequence or measures the maximal ill-formed subpart at a position, and
 * next_code_point, code_points and decode_utf8_lossy build on it, differing in how far they
 * advance after a bad step. append_utf8 and encode_utf8 go the other way, from code points to
 * bytes.
 */
#include "text/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qel::text {

namespace {

// Lead byte's sequence length (0 when it can lead none) and the allowed range of the second
// byte, which is where overlong forms, surrogates and values above U+10FFFF are told apart.
struct Lead {
    std::size_t length;
    unsigned char lo;
    unsigned char hi;
};

constexpr Lead lead_of(unsigned char c) {
    if (c < 0x80) return {1, 0, 0};
    // 0xC0 and 0xC1 are left out because they could only lead overlong two-byte forms.
    if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
    // After E0, a second byte below A0 would encode a value below U+0800, which is an overlong
    // form.
    if (c == 0xE0) return {3, 0xA0, 0xBF};
    // After ED, a second byte of A0..BF would encode a surrogate, U+D800..U+DFFF.
    if (c == 0xED) return {3, 0x80, 0x9F};
    if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
    // A second byte below 90 after F0 would be overlong. After F4 the limit is 8F, to stay at or
    // below U+10FFFF. Bytes F5..FF fall through to length 0.
    if (c == 0xF0) return {4, 0x90, 0xBF};
    if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
    if (c == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

std::size_t char_count(std::string_view text) {
    // This counts every byte that is not a continuation byte. In ill-formed text it can differ
    // from code_points: a stray 0x80 counts here as nothing, but code_points reads it as one
    // U+FFFD.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Eight ASCII bytes at a time.
        if (end - p >= 8) {
            std::uint64_t w;
            // memcpy reads eight bytes without an alignment requirement, and the mask tests the
            // high bit of each of them.
            std::memcpy(&w, p, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const Lead lead = lead_of(*p);
        // A sequence cut short by the end of the text is ill-formed.
        if (lead.length == 0 || static_cast<std::size_t>(end - p) < lead.length) return false;
        // Only the second byte has a lead-specific range; the bytes after it need only be
        // continuation bytes.
        if (p[1] < lead.lo || p[1] > lead.hi) return false;
        for (std::size_t i = 2; i < lead.length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
        }
        p += lead.length;
    }
    return true;
}

Utf8Step decode_step(std::string_view text, std::size_t pos) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[pos + k]); };
    const unsigned char c = byte(0);
    if (c < 0x80) return {c, 1, true};
    const Lead lead = lead_of(c);
    if (lead.length == 0) return {kReplacementChar, 1, false};
    // The mask keeps the lead's payload bits: 0x1F for length 2, 0x0F for 3 and 0x07 for 4. For
    // "\xE2\x82\xAC", 2 becomes 130 and then 8364, which is U+20AC.
    char32_t cp = c & (0x7F >> lead.length);
    std::size_t k = 1;
    for (; k < lead.length && pos + k < text.size(); ++k) {
        const unsigned char b = byte(k);
        // The loop stops at the first out-of-range byte or at the end of the text, so k counts the
        // lead plus the bytes accepted: the maximal ill-formed subpart.
        if (k == 1 ? (b < lead.lo || b > lead.hi) : (b & 0xC0) != 0x80) break;
        cp = (cp << 6) | (b & 0x3F);
    }
    // For "\xE2\x82A", k stops at 2, so the ill-formed subpart is two bytes long.
    if (k < lead.length) return {kReplacementChar, k, false};
    return {cp, lead.length, true};
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
    const Utf8Step step = decode_step(text, pos);
    // After an ill-formed step, pos advances by one byte, so "\xE2\x82" reads as two U+FFFD here
    // but as one in decode_utf8_lossy.
    pos += step.valid ? step.length : 1;
    return step.cp;
}

std::u32string code_points(std::string_view text) {
    std::u32string out;
    // There are never more code points than bytes, so the byte count is enough to reserve.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) out.push_back(next_code_point(text, pos));
    return out;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            out += bytes[i++];
            continue;
        }
        const Utf8Step step = decode_step(bytes, i);
        if (step.valid) {
            out.append(bytes, i, step.length);
        } else {
            out += kReplacementUtf8;
        }
        // The index advances by the whole subpart, giving one U+FFFD per maximal ill-formed
        // subpart.
        i += step.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    // Replacing an invalid value before encoding means the output is always well-formed.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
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
        // After the clamp above, cp is at most 0x10FFFF, so four bytes are enough.
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : text) append_utf8(out, c);
    return out;
}

}  // namespace qel::text
