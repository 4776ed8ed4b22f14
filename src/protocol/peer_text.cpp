#include "protocol/peer_text.hpp"

#include "protocol/json_scan.hpp"
#include "text/ascii.hpp"

#include <fmt/format.h>

#include <utility>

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

// Calls on_value(begin, end) for the value of every member whose name is_secret_member_name, in
// order. Only a literal followed by ':' is read as a name, so values cost no decoding.
template <class OnValue>
void for_each_secret_value(std::string_view s, OnValue on_value) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t next = s.find('"', i);
        if (next == std::string_view::npos) return;
        const std::size_t end = json_string_end(s, next);
        const std::string_view literal = s.substr(next, end - next);
        i = end;
        const std::size_t colon = skip_json_space(s, i);
        if (colon >= s.size() || s[colon] != ':') continue;
        if (!is_secret_member_name(literal_text(literal))) continue;
        const std::size_t value = skip_json_space(s, colon + 1);
        if (value >= s.size()) continue;
        i = json_value_end(s, value);
        on_value(value, i);
    }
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
    std::size_t copied = 0;
    for_each_secret_value(s, [&](std::size_t value, std::size_t end) {
        out.append(s.substr(copied, value - copied));
        out += '"';
        out += kRedacted;
        out += '"';
        copied = end;
    });
    out.append(s.substr(copied));
    return out;
}

std::string redact_secret_members(std::string&& json_text) {
    bool any = false;
    for_each_secret_value(json_text, [&any](std::size_t, std::size_t) { any = true; });
    if (!any) return std::move(json_text);
    return redact_secret_members(std::string_view(json_text));
}

void redact_secret(std::string& text, std::string_view secret) {
    if (secret.size() < kMinRedactedSecret) return;
    std::size_t pos = text.find(secret);
    if (pos == std::string::npos) return;
    // Built anew in one pass: replacing in place moves the rest of the text at every occurrence,
    // and a peer can echo the secret a million times.
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (; pos != std::string::npos; pos = text.find(secret, copied)) {
        out.append(text, copied, pos - copied);
        out += kRedacted;
        copied = pos + secret.size();
    }
    out.append(text, copied);
    text = std::move(out);
}

std::string without_json_excerpt(std::string message, std::string_view last_token) {
    const std::string excerpt = fmt::format("; last read: '{}'", last_token);
    if (auto pos = message.find(excerpt); pos != std::string::npos) message.erase(pos, excerpt.size());
    return message;
}

}  // namespace qel::protocol
