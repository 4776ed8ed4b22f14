#include "text/url_userinfo.hpp"

#include <algorithm>

namespace qel::text {

std::string_view url_userinfo(std::string_view url) {
    std::size_t start = 0;
    if (auto sep = url.find("://"); sep != std::string_view::npos) start = sep + 3;
    const std::size_t authority_end = std::min(url.find_first_of("/?#", start), url.size());
    const auto at = url.substr(0, authority_end).rfind('@');
    if (at == std::string_view::npos || at <= start) return {};
    return url.substr(start, at - start);
}

std::string mask_url_userinfo(std::string_view url) {
    const std::string_view user = url_userinfo(url);
    if (user.empty()) return std::string(url);
    const std::size_t start = static_cast<std::size_t>(user.data() - url.data());
    std::string out(url.substr(0, start));
    out += "***";
    out += url.substr(start + user.size());
    return out;
}

}  // namespace qel::text
