#include "protocol/peer_text.hpp"

#include "protocol/json_scan.hpp"

#include <fmt/format.h>

namespace qel::protocol {

std::string cut_peer_text(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t cut = limit;
    // Back off continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("{}\u2026 ({} bytes)", text.substr(0, cut), text.size());
}

std::string redact_token_members(std::string_view s) {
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
        if (literal != "\"token\"") continue;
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
