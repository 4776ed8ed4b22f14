#pragma once
// Links for the `share-login` cases, in process and through the binary: percent-encoding and a
// hash-route link that names the fake Rails server.

#include "fakes/fake_rails.hpp"

#include <cctype>
#include <filesystem>
#include <string>

namespace qel::e2e::share_login_cases {

inline std::string pct(const std::string& s) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    return out;
}

// A hash-route link to the fake Rails, naming it as server_base_url and a feed host.
inline std::string hash_link(const qel::fakes::FakeRails& rails, const std::string& code,
                             const std::string& extra = "") {
    return rails.base_url() + "/app/#/share_logon?share_code=" + code + "&server_base_url=" + pct(rails.base_url()) +
           "&ws_host=feed%3A3101" + extra;
}

template <class Sandbox>
std::filesystem::path profiles_dir(const Sandbox& box) {
    return box.session_file().parent_path() / "sessions";
}

}  // namespace qel::e2e::share_login_cases
