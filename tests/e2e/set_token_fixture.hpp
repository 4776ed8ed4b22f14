#pragma once
// The table of `set-token` cases, in process and through the binary: the fake Rails hosts a row
// names by placeholder, and the checks made on every row's output and stored session.

#include "e2e/session_bytes.hpp"
#include "fakes/fake_rails.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qel::e2e::set_token_cases {

inline std::string session_bytes(std::uint64_t user, const std::string& token, const std::string& rails,
                                 const std::string& ws, bool insecure) {
    nlohmann::ordered_json j = {{"version", 2},        {"user_id", user}, {"token", token},
                                {"rails_host", rails}, {"ws_host", ws},   {"minted_at_unix_seconds", 1000},
                                {"insecure", insecure}};
    return j.dump(2);
}

inline void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
        s.replace(pos, from.size(), to);
    }
}

struct SetTokenRow {
    const char* what;
    std::optional<std::string> existing;  // session file before the run
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
    std::string err;
    // Stored session after a success.
    std::string token = {};
    std::uint64_t user = 0;
    bool insecure = false;
    std::string stored_rails = {};
    std::size_t requests = 0;  // to {rails} and {fb}
};

// Runs `set-token` once per row, each in a fresh sandbox. In a row's texts "{rails}" is the fake
// Rails base (whose /user/me says 7), "{bare}" the same host without scheme and with a trailing
// slash, "{fb}" a Rails whose /user/me has no id and whose /api/cmd_ar_me says 9, "{down}" a Rails
// that refuses connections, "{r401}" and "{r403}" Rails hosts that refuse every token with that
// HTTP status, "{half}" one whose /user/me refuses (401) while /api/cmd_ar_me says 9, "{path}" the
// session path.
template <class Sandbox>
void run_rows(std::span<const SetTokenRow> rows) {
    using qel::fakes::FakeRails;
    using qel::fakes::FakeReply;
    FakeRails rails;
    rails.route("GET", "/user/me", FakeReply::json(R"({"status":0,"user":{"id":7}})"));
    FakeRails fallback;
    fallback.route("GET", "/user/me", FakeReply::json(R"({"status":0,"user":{}})"));
    fallback.route("GET", "/api/cmd_ar_me", FakeReply::json(R"({"status":0,"me":{"id":9}})"));
    const std::string down = "http://127.0.0.1:1";
    FakeRails refusing;
    refusing.require_token("another-token");
    FakeRails forbidding;
    forbidding.route("GET", "/user/me", FakeReply::json(R"({"status":403,"error_message":"forbidden"})", 403));
    forbidding.route("GET", "/api/cmd_ar_me", FakeReply::json(R"({"status":403,"error_message":"forbidden"})", 403));
    FakeRails half;
    half.route("GET", "/user/me", FakeReply::json(R"({"status":401,"error_message":"invalid token"})", 401));
    half.route("GET", "/api/cmd_ar_me", FakeReply::json(R"({"status":0,"me":{"id":9}})"));

    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Sandbox box;
        auto fill = [&](std::string s) {
            replace_all(s, "{bare}", "127.0.0.1:" + std::to_string(rails.port()) + "/");
            replace_all(s, "{rails}", rails.base_url());
            replace_all(s, "{fb}", fallback.base_url());
            replace_all(s, "{down}", down);
            replace_all(s, "{r401}", refusing.base_url());
            replace_all(s, "{r403}", forbidding.base_url());
            replace_all(s, "{half}", half.base_url());
            replace_all(s, "{path}", box.session_file().string());
            return s;
        };
        if (row.existing) box.write_session(fill(*row.existing));
        const std::string before = row.existing ? fill(*row.existing) : std::string();
        for (const auto& [k, v] : row.env) box.set(k, v);
        std::vector<std::string> args{"set-token"};
        for (const auto& a : row.args) args.push_back(fill(a));
        rails.clear_requests();
        fallback.clear_requests();

        auto r = box.run(args, row.input);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, fill(row.out));
        EXPECT_EQ(r.err, fill(row.err));
        EXPECT_EQ(rails.requests().size() + fallback.requests().size(), row.requests);
        if (row.status != 0) {
            // Nothing written on a refusal.
            if (row.existing) {
                EXPECT_EQ(read_file(box.session_file()), before);
            } else {
                EXPECT_FALSE(std::filesystem::exists(box.session_file()));
            }
            continue;
        }
        const nlohmann::json stored = nlohmann::json::parse(read_file(box.session_file()));
        EXPECT_EQ(stored["version"], 2);
        EXPECT_EQ(stored["token"], row.token);
        EXPECT_EQ(stored["user_id"], row.user);
        EXPECT_EQ(stored["insecure"], row.insecure);
        EXPECT_EQ(stored["rails_host"], fill(row.stored_rails));
        EXPECT_GT(stored["minted_at_unix_seconds"].get<std::uint64_t>(), 1000u);
        struct stat st {};
        ASSERT_EQ(::stat(box.session_file().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        for (const auto& seen : rails.requests()) {
            EXPECT_EQ(seen.query_param("token"), row.token);
            EXPECT_EQ(seen.header("Authorization"), "bearer " + row.token);
        }
    }
}

}  // namespace qel::e2e::set_token_cases
