#pragma once
// A URL's user part ("user:password@") as shown to the user: never, whatever layer quotes the URL.

#include <string>
#include <string_view>

namespace qel::text {

// The user part of `url`'s authority (or of a host written without a scheme): what stands before
// the last '@' ahead of the first '/', '?' or '#', without that '@'. Empty when there is none.
std::string_view url_userinfo(std::string_view url);

// `url` with its user part shown as "***"; unchanged without one.
std::string mask_url_userinfo(std::string_view url);

}  // namespace qel::text
