#include "protocol/peer_text.hpp"

#include "protocol/json_scan.hpp"
#include "text/ascii.hpp"

#include <fmt/format.h>

namespace qel::protocol {

std::string cut_peer_text(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t cut = limit;
    // Back off continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("{}\u2026 ({} bytes)", text.substr(0, cut), text.size());
}

namespace {

// The text of a JSON string literal (quotes included) as far as a member name needs it: escapes
// of ASCII characters decoded, every other escape kept as written.
std::string literal_text(std::string_view literal) {
    std::string out;
    const std::string_view body = literal.substr(1, literal.size() >= 2 ? literal.size() - 2 : 0);
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\\' || i + 1 >= body.size()) {
            out += body[i];
            continue;
        }
        if (body[i + 1] == 'u' && i + 5 < body.size()) {
            int v = 0;
            bool ok = true;
            for (std::size_t k = 2; k < 6; ++k) {
                const int h = text::hex_digit_value(body[i + k]);
                ok = ok && h >= 0;
                v = v * 16 + (h < 0 ? 0 : h);
            }
            if (ok && v < 0x80) {
                out += static_cast<char>(v);
                i += 5;
                continue;
            }
        }
        out += body[i];
        out += body[i + 1];
        ++i;
    }
    return out;
}

}  // namespace

bool is_secret_member_name(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) c = text::ascii_lower(c);
    return lower.find("token") != std::string::npos || lower.find("secret") != std::string::npos ||
           lower.find("password") != std::string::npos;
}

std::string redact_secret_members(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t next = s.find('"', i);
        if (next == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        out.append(s.substr(i, next - i));
        const std::size_t end = json_string_end(s, next);
        const std::string_view literal = s.substr(next, end - next);
        out.append(literal);
        i = end;
        if (!is_secret_member_name(literal_text(literal))) continue;
        const std::size_t colon = skip_json_space(s, i);
        if (colon >= s.size() || s[colon] != ':') continue;
        const std::size_t value = skip_json_space(s, colon + 1);
        if (value >= s.size()) continue;
        out.append(s.substr(i, value - i));
        out += '"';
        out += kRedacted;
        out += '"';
        i = json_value_end(s, value);
    }
    return out;
}

void redact_secret(std::string& text, std::string_view secret) {
    if (secret.size() < kMinRedactedSecret) return;
    std::size_t pos = 0;
    while ((pos = text.find(secret, pos)) != std::string::npos) {
        text.replace(pos, secret.size(), kRedacted);
        pos += kRedacted.size();
    }
}

std::string without_json_excerpt(std::string message, std::string_view last_token) {
    const std::string excerpt = fmt::format("; last read: '{}'", last_token);
    if (auto pos = message.find(excerpt); pos != std::string::npos) message.erase(pos, excerpt.size());
    return message;
}

}  // namespace qel::protocol
