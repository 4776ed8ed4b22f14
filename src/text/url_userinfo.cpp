#include "text/url_userinfo.hpp"

namespace qel::text {

std::optional<std::string_view> url_userinfo(std::string_view url) {
    if (auto sep = url.find("://"); sep != std::string_view::npos) url.remove_prefix(sep + 3);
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
