#pragma once
// A URL's user part ("user:password@") as shown to the user: never, whatever layer quotes the URL.

#include <optional>
#include <string>
#include <string_view>

namespace qel::text {

// The user part of `url`'s authority (or of a host written without a scheme, as when the text
// before its first "://" is no scheme): what stands before
// the last '@' ahead of the first '/', '?' or '#', possibly empty; none without such an '@'. A view
// into `url`.
std::optional<std::string_view> url_userinfo(std::string_view url);

// `url` with its user part, when it has a non-empty one, shown as "***"; unchanged otherwise.
std::string mask_url_userinfo(std::string_view url);

}  // namespace qel::text
