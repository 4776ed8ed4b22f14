#pragma once
// The password digest the Rails login takes in place of the password.

#include <string>
#include <string_view>

namespace qel::cli {

// SHA-1 of the text as 40 lower-case hexadecimal characters.
std::string sha1_hex(std::string_view text);

}  // namespace qel::cli
