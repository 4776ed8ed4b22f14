/*
 * Hashes the text's bytes with OpenSSL SHA-1 and spells the 20-byte digest as 40 lower-case hex
 * characters.
 */
#include "cli/session/credentials.hpp"

#include <openssl/sha.h>

namespace qel::cli {

std::string sha1_hex(std::string_view text) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * SHA_DIGEST_LENGTH);
    for (unsigned char b : digest) {
        // High nibble first, so byte 0xA7 becomes "a7".
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

}  // namespace qel::cli
