#pragma once
// A URL's user part ("user:password@") as shown to the user: never, whatever layer quotes the URL.

#include <string>
#include <string_view>

namespace qel::text {

// `url` (or a host written without a scheme) with the user part of its authority, what stands
// before the last '@' ahead of the first '/', '?' or '#', shown as "***"; unchanged without one.
std::string mask_url_userinfo(std::string_view url);

}  // namespace qel::text
