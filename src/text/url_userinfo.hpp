#pragma once
// A URL's user part ("user:password@") as shown to the user: never, whatever layer quotes the URL.
// The user part is the one the host reader finds (text/host_url.hpp), so what is hidden is what the
// clients would send as credentials; a text it cannot read hides all up to its last '@'.

#include <optional>
#include <string>
#include <string_view>

namespace qel::text {

// The user part of `url`, or of a host written without a scheme, possibly empty; none without an
// '@'. A view into `url`.
std::optional<std::string_view> url_userinfo(std::string_view url);

// `url` with its user part, when it has a non-empty one, shown as "***"; unchanged otherwise.
std::string mask_url_userinfo(std::string_view url);

// `url` without its user part and the '@' after it: the host and what follows, for a label.
std::string strip_url_userinfo(std::string_view url);

}  // namespace qel::text
