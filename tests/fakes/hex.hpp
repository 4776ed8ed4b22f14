#pragma once
// Byte vectors written as hex text in tests: "00 0a FF" (spaces optional).

#include "protocol/codec.hpp"

#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qel::test {

inline protocol::Bytes hex(std::string_view text) {
    protocol::Bytes out;
    int hi = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else throw std::invalid_argument("bad hex digit");
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    if (hi >= 0) throw std::invalid_argument("odd hex length");
    return out;
}

// Lower-case hex of bytes, two digits each; comparing these shows where two byte strings part.
inline std::string to_hex(const protocol::Bytes& b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t x : b) {
        s += kDigits[x >> 4];
        s += kDigits[x & 15];
    }
    return s;
}

inline protocol::Bytes concat(std::initializer_list<protocol::Bytes> parts) {
    protocol::Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace qel::test
