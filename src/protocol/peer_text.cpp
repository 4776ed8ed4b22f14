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

namespace {

// Calls on_value(begin, end) for the value of every "token" member, in order.
template <class OnValue>
void for_each_token_value(std::string_view s, OnValue on_value) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t next = s.find('"', i);
        if (next == std::string_view::npos) return;
        const std::size_t end = json_string_end(s, next);
        const std::string_view literal = s.substr(next, end - next);
        i = end;
        if (literal != "\"token\"") continue;
        const std::size_t colon = skip_json_space(s, i);
        if (colon >= s.size() || s[colon] != ':') continue;
        const std::size_t value = skip_json_space(s, colon + 1);
        if (value >= s.size()) continue;
        i = json_value_end(s, value);
        on_value(value, i);
    }
}

}  // namespace

std::string redact_token_members(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    for_each_token_value(s, [&](std::size_t value, std::size_t end) {
        out.append(s.substr(copied, value - copied));
        out += '"';
        out += kRedacted;
        out += '"';
        copied = end;
    });
    out.append(s.substr(copied));
    return out;
}

std::string redact_token_members(std::string&& json_text) {
    bool any = false;
    for_each_token_value(json_text, [&any](std::size_t, std::size_t) { any = true; });
    if (!any) return std::move(json_text);
    return redact_token_members(std::string_view(json_text));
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
