#include "text/url_userinfo.hpp"

#include "text/ascii.hpp"

#include <algorithm>

namespace qel::text {

namespace {

// Whether `text` is a URL scheme: a letter, then letters, digits, '+', '-' or '.'.
bool is_scheme(std::string_view text) {
    auto letter = [](char c) { return ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z'; };
    if (text.empty() || !letter(text.front())) return false;
    return std::ranges::all_of(
        text, [&](char c) { return letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; });
}

}  // namespace

std::optional<std::string_view> url_userinfo(std::string_view url) {
    // A "://" further on ("u:pw@h/x://y") is part of a path, not the end of a scheme.
    if (auto sep = url.find("://"); sep != std::string_view::npos && is_scheme(url.substr(0, sep))) {
        url.remove_prefix(sep + 3);
    }
    const std::string_view authority = url.substr(0, url.find_first_of("/?#"));
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    return authority.substr(0, at);
}

std::string mask_url_userinfo(std::string_view url) {
    const auto userinfo = url_userinfo(url);
    if (!userinfo || userinfo->empty()) return std::string(url);
    const auto start = static_cast<std::size_t>(userinfo->data() - url.data());
    std::string out(url.substr(0, start));
    out += "***";
    out += url.substr(start + userinfo->size());
    return out;
}

}  // namespace qel::text
