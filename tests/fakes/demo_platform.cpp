#include "fakes/demo_platform.hpp"

#include "fakes/vantrel_encode.hpp"
#include "protocol/codec.hpp"
#include "protocol/messages.hpp"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cctype>
#include <cmath>
#include <optional>

namespace qel::fakes {

namespace {

constexpr std::uint16_t kNamespace = 1;
constexpr std::uint32_t kQuoteMeta = 100;
constexpr std::uint64_t kDayMs = 86'400'000;
constexpr std::uint64_t kFirstDayMs = 1'704'153'600'000;  // 2024-01-02 00:00 UTC, a Tuesday
constexpr int kDays = 366;

std::string hex(const unsigned char* data, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
    }
    return out;
}

std::string sha1_of(const std::string& text) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    return hex(d, sizeof d);
}

std::string random_hex(const char* fallback) {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) return fallback;
    return hex(b, sizeof b);
}

std::string url_encode(const std::string& text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    return out;
}

struct ByCode {
    std::string qualified_name;
    std::string market;
    std::string code;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::uint32_t granularity = 0;
    std::vector<std::string> fields;
};

std::optional<ByCode> read_by_code(const protocol::Bytes& body) {
    protocol::WireReader r(body);
    ByCode q;
    auto seq = r.read_u32();
    auto token = r.read_string();
    auto ns = r.read_string();
    if (!seq || !token || !ns) return std::nullopt;
    auto name = r.read_string();
    auto revision = r.read_u32();
    auto market = r.read_string();
    auto code = r.read_string();
    auto from = r.read_u64();
    auto to = r.read_u64();
    auto granularity = r.read_u32();
    auto fields = r.read_string_list();
    if (!name || !revision || !market || !code || !from || !to || !granularity || !fields) return std::nullopt;
    q.qualified_name = ns->empty() ? *name : *ns + "::" + *name;
    q.market = std::move(*market);
    q.code = std::move(*code);
    q.from = *from;
    q.to = *to;
    q.granularity = *granularity;
    q.fields = std::move(*fields);
    return q;
}

// Deterministic prices: a slow wave per series around its base.
RowSpec daily_bar(std::uint64_t time, const std::string& market, const std::string& code, double base, int day) {
    double mid = base * (1.0 + 0.05 * std::sin(day / 9.0) + 0.0004 * day);
    auto cents = [](double v) { return static_cast<std::int64_t>(std::llround(v * 100.0)); };
    double open = mid * 0.998, close = mid * 1.002;
    double high = std::max(open, close) * 1.006, low = std::min(open, close) * 0.994;
    std::int64_t volume = 100000 + (day * 7919) % 50000;
    std::int32_t oi = 20000 + (day * 31) % 3000;
    return row(time, market, code,
               {cell::Double{cents(open)}, cell::Double{cents(high)}, cell::Double{cents(low)},
                cell::Double{cents(close)}, cell::Int64{volume}, cell::Int{oi}});
}

struct Series {
    const char* market;
    const char* code;
    double base;
};
constexpr Series kSeries[] = {{"NYMEX", "CL<00>", 72.5}, {"SSE", "600000", 7.2}, {"CME", "ES<00>", 4750.0}};

}  // namespace

std::vector<std::string> DemoPlatform::series() {
    std::vector<std::string> out;
    for (const auto& s : kSeries) out.push_back(std::string(s.market) + "/" + s.code);
    return out;
}

std::string DemoPlatform::demo_pool_records(const DemoDatabase& db) {
    auto record = [&db](int kind, std::vector<std::string> tables) {
        nlohmann::json tables_json = nlohmann::json::object();
        for (const auto& t : tables) tables_json[t] = nlohmann::json::object();
        return nlohmann::json{{"schema_type", kind}, {"storage_format", 1},     {"index_name", "default"},
                              {"host", db.host},     {"port", db.port},         {"user", db.user},
                              {"password", db.password}, {"schema", db.schema}, {"tables", tables_json}};
    };
    // The relation pool names a table that does not exist: profile never reads relation pools.
    return nlohmann::json::array({record(0, {"sv_daily_2024", "sv_daily_live"}), record(1, {"dns_bands"}),
                                  record(2, {"relations"})})
        .dump();
}

std::vector<std::string> DemoPlatform::quote_fields() { return {"open", "high", "low", "close", "volume", "open_interest"}; }

std::string DemoPlatform::share_link() const {
    return rails_->base_url() + "/#/share_logon?share_code=" + share_code_ + "&server_base_url=" +
           url_encode(rails_->base_url()) + "&ws_host=" + url_encode(vantrel_->url()) + "&code_type=activated";
}

std::string DemoPlatform::short_link() const { return rails_->base_url() + "/private-api/s/" + share_code_; }

DemoPlatform::DemoPlatform(DemoOptions options)
    : options_(std::move(options)), token_(random_hex("demo-token")), share_code_(random_hex("0123456789abcdef")) {
    rails_ = std::make_unique<FakeRails>(FakeRails::Options{.tls = options_.tls});
    vantrel_ = std::make_unique<FakeVantrel>(FakeVantrel::Options{.tls = options_.tls});

    const std::string digest = sha1_of(options_.password);
    rails_->handle("POST", "/api/login", [this, digest](const RecordedRequest& req) {
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_object() || body.value("mobile", "") != options_.username || body.value("password", "") != digest) {
            return FakeReply::json(R"({"status":1,"error_message":"invalid mobile or password"})");
        }
        nlohmann::json reply = {{"status", 0}, {"token", token_}, {"user_id", options_.user_id}, {"expired", 0}};
        return FakeReply::json(reply.dump());
    });
    rails_->require_token(token_);
    // The bare root is public, as a web server's front page: `diagnose` checks reachability there.
    rails_->route("GET", "/", FakeReply::json(R"({"status":0,"service":"qel-fake-platform"})"));
    rails_->exempt_from_token("/");

    std::optional<std::string> records = options_.pool_records;
    if (!records && options_.database) records = demo_pool_records(*options_.database);
    if (records) {
        // The token travels in the JSON body; an Authorization header has no place here.
        std::string body = R"({"status":0,"records":)" + *records + "}";
        rails_->handle("POST", "/database_pool/query", [this, body](const RecordedRequest& req) {
            auto sent = nlohmann::json::parse(req.body, nullptr, false);
            auto token = sent.is_object() ? sent.find("token") : sent.end();
            if (token == sent.end() || !token->is_string() || *token != token_ || req.header("Authorization")) {
                return FakeReply::json(R"({"status":401,"error_message":"invalid token"})", 401);
            }
            return FakeReply::json(body);
        });
    }
    for (std::string prefix : {"", "/private-api"}) {
        rails_->route("GET", prefix + "/user/me",
                      FakeReply::json(nlohmann::json({{"status", 0}, {"user", {{"id", options_.user_id}}}}).dump()));
        rails_->route("GET", prefix + "/api/cmd_ar_me",
                      FakeReply::json(nlohmann::json({{"status", 0}, {"me", {{"id", options_.user_id}}}}).dump()));
        rails_->handle("POST", prefix + "/share_login/login_with_share_code", [this](const RecordedRequest& req) {
            if (req.form_param("share_code") != share_code_) {
                return FakeReply::json(R"({"status":1,"error":"share code not found or expired"})");
            }
            return FakeReply::json(nlohmann::json({{"status", 0}, {"token", token_}}).dump());
        });
        rails_->handle("POST", prefix + "/share_login/shorten", [this](const RecordedRequest& req) {
            auto url = req.form_param("url");
            if (!url || url->find("share_code=" + share_code_) == std::string::npos) {
                return FakeReply::json(R"({"status":1,"error_msg":"not a share-logon link of this platform"})");
            }
            return FakeReply::json(nlohmann::json({{"status", 0}, {"short_url", short_link()}}).dump());
        });
    }

    std::vector<FieldSpec> fields;
    for (const auto& name : quote_fields()) {
        std::uint8_t type = name == "volume" ? 7 : name == "open_interest" ? 1 : 2;
        fields.push_back(field(name, type, type == 2 ? 2 : 0));
        fields.back().pos = static_cast<std::uint32_t>(fields.size() - 1);
    }
    Bytes catalog = catalog_body({schema(kNamespace, kQuoteMeta, "global::SampleQuote", fields)});
    vantrel_->on_auth([this, catalog](const FakeAuth& auth) {
        if (auth.text.find("\"" + token_ + "\"") == std::string::npos) {
            return FakeScript{FakeAction::text("INVALID_TOKEN_ERROR"), FakeAction::close(1008)};
        }
        protocol::WsFrame datadef{4, 0, 0, 0x6668, catalog};
        return FakeScript{FakeAction::frame(datadef)};
    });

    const std::uint64_t bench_rows = options_.bench_rows;
    vantrel_->on_request(protocol::CMD_QUERY_BY_CODE, [bench_rows](const FakeRequest& req) {
        auto reply = [&](HeaderSpec h, const std::vector<std::string>& list, const std::vector<RowSpec>& rows) {
            Bytes payload = snappy_block(index_payload({batch(kNamespace, kQuoteMeta, quote_fields().size(), rows)}));
            Bytes body = query_reply_body(h, "", list, payload);
            return FakeScript{FakeAction::frame(
                protocol::WsFrame{4, req.frame.seq, 0, protocol::CMD_QUERY_BY_CODE, std::move(body)})};
        };
        auto q = read_by_code(req.frame.body);
        if (!q) return reply({req.frame.seq, 1, 400, "malformed request"}, {}, {});
        if (q->qualified_name != "global::SampleQuote") {
            return reply({req.frame.seq, 2, 1001, "unknown qualified name " + q->qualified_name}, {}, {});
        }
        std::vector<RowSpec> rows;
        if (q->market == "BENCH" && q->code == "ROWS") {
            for (std::uint64_t i = 0; i < bench_rows; ++i) {
                std::uint64_t t = kFirstDayMs + i * 1000;
                if (t >= q->from && t <= q->to) rows.push_back(daily_bar(t, q->market, q->code, 100.0, static_cast<int>(i % 4096)));
            }
        } else if (q->granularity == 86400) {
            for (const auto& s : kSeries) {
                if (q->market != s.market || q->code != s.code) continue;
                for (int day = 0; day < kDays; ++day) {
                    std::uint64_t t = kFirstDayMs + static_cast<std::uint64_t>(day) * kDayMs;
                    int weekday = (day + 2) % 7;  // 0 = Sunday; day 0 is a Tuesday
                    if (weekday == 0 || weekday == 6 || t < q->from || t > q->to) continue;
                    rows.push_back(daily_bar(t, q->market, q->code, s.base, day));
                }
            }
        }
        return reply({req.frame.seq, 0, 0, ""}, q->fields, rows);
    });

    // The current universe revision: one namespace whose blob is an empty row payload.
    vantrel_->on_request(protocol::CMD_QUERY_UNIVERSE_REV, [](const FakeRequest& req) {
        WireWriter body;
        body.raw(reply_header({req.frame.seq, 0, 0, ""})).u32(1).str("global").bytes(snappy_block(index_payload({})));
        return FakeScript{FakeAction::frame(
            protocol::WsFrame{4, req.frame.seq, 0, protocol::CMD_QUERY_UNIVERSE_REV, body.take()})};
    });

    install_demo_backtests(*rails_, *vantrel_, options_.backtests);
}

DemoPlatform::~DemoPlatform() = default;

}  // namespace qel::fakes
