#pragma once
// Session files and whole files for the tests of both runners, in process and through the binary.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qel::e2e {

// A session file's bytes for a fake vantrel at `ws_host` (token "tok", no reachable Rails host).
inline std::string session_for(const std::string& ws_host) {
    return R"({"version":2,"user_id":1,"token":"tok","rails_host":"http://127.0.0.1:1","ws_host":")" + ws_host +
           R"(","minted_at_unix_seconds":1,"insecure":false})";
}

// A whole file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace qel::e2e
