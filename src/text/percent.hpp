#pragma once
// Percent-encoded text (URLs, form values) read back.

#include <string>
#include <string_view>

namespace qel::text {

// '%' and two hexadecimal digits become that byte; anything else, '+' and a '%' without two digits
// after it included, stays as it is. The result is bytes: not checked as UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace qel::text
