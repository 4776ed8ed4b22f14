#include "text/url_userinfo.hpp"

#include <algorithm>

namespace qel::text {

std::string mask_url_userinfo(std::string_view url) {
    std::size_t start = 0;
    if (auto sep = url.find("://"); sep != std::string_view::npos) start = sep + 3;
    const std::size_t authority_end = std::min(url.find_first_of("/?#", start), url.size());
    const auto at = url.substr(0, authority_end).rfind('@');
    if (at == std::string_view::npos || at <= start) return std::string(url);
    std::string out(url.substr(0, start));
    out += "***";
    out += url.substr(at);
    return out;
}

}  // namespace qel::text
