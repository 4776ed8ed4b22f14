/*
 * Each function asks find_user_part where the user part lies, then slices the URL by its begin,
 * end and after offsets.
 */
#include "text/url_userinfo.hpp"

#include "text/host_url.hpp"

namespace qel::text {

std::optional<std::string_view> url_userinfo(std::string_view url) {
    const auto part = find_user_part(url);
    if (!part) return std::nullopt;
    return url.substr(part->begin, part->end - part->begin);
}

std::string mask_url_userinfo(std::string_view url) {
    const auto part = find_user_part(url);
    if (!part || part->begin == part->end) return std::string(url);
    std::string out(url.substr(0, part->begin));
    out += "***";
    out += url.substr(part->end);
    return out;
}

std::string strip_url_userinfo(std::string_view url) {
    const auto part = find_user_part(url);
    if (!part) return std::string(url);
    return std::string(url.substr(0, part->begin)) + std::string(url.substr(part->after));
}

}  // namespace qel::text
