/*
 * Builds the healthy baseline that each `diagnose` case starts from, and the expected report text
 * it is compared against. SetUp wires a fake Rails that answers the root ping, a login that checks
 * the SHA-1 of "pw", and the user lookup. It also wires a fake vantrel that serves a two-schema
 * catalog and a two-namespace universe reply. accept_token, called last in SetUp with "tok", can
 * be called again from a test body to switch the token both fakes take. Cases run the sandbox,
 * pass its output through masked, and compare it with report built from Row lists such as
 * all_pass_rows.
 */
#pragma once
// The fixture of the `diagnose` cases, in process and through the binary: healthy fake Rails
// and vantrel servers, the step rows and the report they make.

#include "e2e/listener.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/vantrel_encode.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <sstream>

namespace qel::e2e::diagnose_cases {

using namespace qel::fakes;
using UnorderedJson = nlohmann::json;

constexpr std::uint16_t kUniverseRev = 0x5003;
// SHA-1 of "pw".
constexpr const char* kPwSha1 = "1a91d62f7ca67399625a4368a6ab5d4a3baa6073";

// The hosts are spliced in as given, and insecure becomes a bare JSON true or false literal.
inline std::string session_json(const std::string& rails_host, const std::string& ws_host, bool insecure = false) {
    return R"({"version":2,"user_id":1,"token":"tok","rails_host":")" + rails_host + R"(","ws_host":")" + ws_host +
           R"(","minted_at_unix_seconds":1,"insecure":)" + (insecure ? "true" : "false") + "}";
}

// Step lines carry wall times: their duration column becomes "#".
inline std::string masked(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Only step rows qualify: a digit 1 to 6 followed by ". ". Requiring more than 35
        // characters keeps the 5-character replace at column 30 inside the line.
        if (line.size() > 35 && line[0] >= '1' && line[0] <= '6' && line.compare(1, 2, ". ") == 0) {
            // Columns 30 to 34 hold the right-aligned duration, so "  123ms" becomes "    #ms",
            // matching the "#" that report writes.
            line.replace(30, 5, "    #");
        }
        out += line + "\n";
    }
    return out;
}

struct Row {
    const char* name;
    const char* status;
    std::string detail;
};

inline std::string report(const std::vector<Row>& rows, const std::string& summary, const std::string& rails,
                   const std::string& ws) {
    std::string out = "Step                  Status   Duration   Detail\n";
    int n = 0;
    // The padding places the duration column at 30 to 34: "1. " is 3 characters, then name 17, a
    // space, status 7, and six spaces, putting "#" at column 34.
    for (const auto& r : rows) out += fmt::format("{}. {:<17} {:<7}      #ms    {}\n", ++n, r.name, r.status, r.detail);
    return out + "\nSummary: " + summary + "\nCluster: rails=" + rails + " ws=" + ws + "\n";
}

inline const std::string kNoAuthLogin = "skipped: no auth — pass --username + --password or `qel-cli login` first";

// Over either runner: the in-process one or the one that starts the binary.
template <class Sandbox>
struct DiagnoseFixtureOf : ::testing::Test {
    FakeRails rails;
    FakeVantrel vantrel;
    Sandbox box;

    void SetUp() override {
        rails.route("GET", "/", FakeReply::json(R"({"status":0})"));
        rails.exempt_from_token("/");
        rails.handle("POST", "/api/login", [](const RecordedRequest& req) {
            auto body = UnorderedJson::parse(req.body, nullptr, false);
            // The body is parsed without throwing, so a malformed body is not an object and gets
            // the status-1 reply. The password must already be the hex SHA-1.
            if (body.is_object() && body.value("mobile", "") == "ops" && body.value("password", "") == kPwSha1) {
                return FakeReply::json(R"({"status":0,"token":"fresh","user_id":42,"expired":0})");
            }
            return FakeReply::json(R"({"status":1,"error_message":"invalid mobile or password"})");
        });
        rails.route("GET", "/user/me", FakeReply::json(R"({"status":0,"user":{"id":7,"name":"ops"}})"));
        // Two schemas, which is what makes ws-schema-init report meta_count 2.
        vantrel.set_catalog_body(catalog_body({schema(1, 100, "global::SampleQuote", {field("close", 2, 2)}),
                                               schema(2, 5, "private::Signal", {field("v", 1)})}));
        vantrel.on_request(kUniverseRev, [](const FakeRequest& req) {
            WireWriter body;
            // The count 2 followed by two namespace entries gives ws-universe-rev its
            // namespaces:2.
            body.raw(reply_header({req.frame.seq, 0, 0, ""})).u32(2).str("global").bytes(view("g")).str("private").bytes(view(""));
            return FakeScript{FakeAction::frame(qel::protocol::WsFrame{4, req.frame.seq, 0, kUniverseRev, body.take()})};
        });
        accept_token("tok");
    }

    // Rails and vantrel accept only this token.
    void accept_token(const std::string& token) {
        rails.require_token(token);
        // The lambda captures this catalog by value, so it outlives this call.
        const Bytes catalog_frame_body = catalog_body({schema(1, 100, "global::SampleQuote", {field("close", 2, 2)}),
                                                       schema(2, 5, "private::Signal", {field("v", 1)})});
        vantrel.on_auth([token, catalog_frame_body](const FakeAuth& auth) {
            // The token must appear quoted in the auth text. Otherwise the fake sends the error
            // text and closes with 1008.
            if (auth.text.find("\"" + token + "\"") == std::string::npos) {
                return FakeScript{FakeAction::text("INVALID_TOKEN_ERROR"), FakeAction::close(1008)};
            }
            return FakeScript{FakeAction::frame(qel::protocol::WsFrame{4, 0, 0, 0x6668, catalog_frame_body})};
        });
    }

    void write_session(bool insecure = false) { box.write_session(session_json(rails.base_url(), vantrel.host(), insecure)); }
    std::vector<std::string> host_options() const {
        // These options stand in for a session's hosts when no session is written.
        return {"--rails-host", rails.base_url(), "--ws-host", vantrel.host()};
    }
    std::string ws() const { return vantrel.url(); }

    std::vector<Row> all_pass_rows(const std::string& login_detail) const {
        return {{"rails-ping", "PASS", R"({"http_status":200})"},
                {"rails-login", "PASS", login_detail},
                {"rails-me", "PASS", R"({"user_id":7})"},
                {"ws-handshake", "PASS", R"({"ws_url":")" + ws() + R"("})"},
                {"ws-schema-init", "PASS", R"({"meta_count":2})"},
                {"ws-universe-rev", "PASS", R"({"namespaces":2})"}};
    }
    // The login row reads "session" because these runs authenticate from a written session.
    std::string healthy() const {
        return report(all_pass_rows(R"({"source":"session"})"), "6 PASS / 0 FAIL / 0 SKIP   →  exit 0 (cluster healthy)",
                      rails.base_url(), ws());
    }
};

}  // namespace qel::e2e::diagnose_cases
