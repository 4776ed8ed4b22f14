/*
 * Assembles a demo platform from a fake Rails HTTP server and a fake vantrel websocket server,
 * with the constructor registering every handler. On the Rails side, login checks a SHA-1 digest
 * of the password and returns a per-instance random token, which require_token then expects;
 * share-code login, link shortening and database pool records are served too. On the websocket
 * side it serves the authentication catalogue, series reads by code and by time range, orders and
 * fills from fixed tables, subscriptions and their cancellation, the universe, the demo backtests
 * and the fleet. The handlers share the token, the share code, the moving run, a cache of
 * benchmark payloads and a map of subscription stop flags. The fleet is installed last, so its
 * handlers come after the demo's.
 */
#include "fakes/demo_platform.hpp"

#include "fakes/demo_fleet.hpp"
#include "fakes/demo_quotes.hpp"
#include "fakes/demo_rails.hpp"
#include "fakes/demo_universe.hpp"
#include "fakes/vantrel_encode.hpp"
#include "protocol/codec.hpp"
#include "protocol/messages.hpp"
#include "text/ascii.hpp"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace qel::fakes {

namespace {

constexpr std::uint16_t kNamespace = DEMO_NAMESPACE;
constexpr std::uint32_t kQuoteMeta = DEMO_QUOTE_META;
constexpr std::uint32_t kOrderMeta = 200;
constexpr std::uint32_t kTransactionMeta = 201;
constexpr std::uint64_t kDayMs = 86'400'000;
constexpr std::uint64_t kFirstDayMs = 1'704'153'600'000;  // 2024-01-02 00:00 UTC, a Tuesday
// One year of days counted from the first day; weekends are skipped when rows are built.
constexpr int kDays = 366;

// Two lowercase digits per byte, high nibble first: 0xAB becomes "ab".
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
    // The 20-byte digest becomes 40 hex characters. Login compares the password field to this
    // value, so clients send the digest, not the plain password.
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    return hex(d, sizeof d);
}

std::string random_hex(const char* fallback) {
    unsigned char b[16];
    // 16 random bytes give 32 hex characters. If OpenSSL cannot supply them, the fallback is
    // returned as is, so the token or share code becomes a fixed string.
    if (RAND_bytes(b, sizeof b) != 1) return fallback;
    return hex(b, sizeof b);
}

std::string url_encode(const std::string& text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Letters, digits and - . _ ~ pass through. Every other byte, including each byte of a
        // multi-byte UTF-8 character, becomes %XX in uppercase hex: ':' gives "%3A" and '/' gives
        // "%2F".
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

// What the data reads ask for; by-code reads name one series, time-range reads lists of them.
struct SeriesRead {
    std::string qualified_name;
    std::vector<std::pair<std::string, std::string>> series;  // (market, code)
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::uint32_t granularity = 0;
    std::vector<std::string> fields;
};

// For example, "global" and "SampleQuote" give "global::SampleQuote"; an empty namespace leaves
// the bare name.
std::string full_name(const std::string& ns, const std::string& name) { return ns.empty() ? name : ns + "::" + name; }

// The wire order is seq, token, namespace, name, revision, market, code, from, to, granularity and
// the field list. Any missing field yields nullopt, which the caller answers as malformed. seq,
// token and revision are read only to move past them.
std::optional<SeriesRead> read_by_code(const protocol::Bytes& body) {
    protocol::WireReader r(body);
    SeriesRead q;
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
    q.qualified_name = full_name(*ns, *name);
    q.series.emplace_back(std::move(*market), std::move(*code));
    q.from = *from;
    q.to = *to;
    q.granularity = *granularity;
    q.fields = std::move(*fields);
    return q;
}

std::optional<SeriesRead> read_by_time_range(const protocol::Bytes& body) {
    protocol::WireReader r(body);
    SeriesRead q;
    auto seq = r.read_u32();
    auto token = r.read_string();
    auto ns = r.read_string();
    if (!seq || !token || !ns) return std::nullopt;
    auto name = r.read_string();
    auto revision = r.read_u32();
    auto markets = r.read_string_list();
    auto codes = r.read_string_list();
    auto from = r.read_u64();
    auto to = r.read_u64();
    auto granularity = r.read_u32();
    auto fields = r.read_string_list();
    if (!name || !revision || !markets || !codes || !from || !to || !granularity || !fields) return std::nullopt;
    q.qualified_name = full_name(*ns, *name);
    // Markets and codes are paired by position, and the longer list's extra entries are dropped:
    // three markets with two codes make two series.
    for (std::size_t i = 0; i < std::min(markets->size(), codes->size()); ++i) {
        q.series.emplace_back((*markets)[i], (*codes)[i]);
    }
    q.from = *from;
    q.to = *to;
    q.granularity = *granularity;
    q.fields = std::move(*fields);
    return q;
}

struct OrdersRead {
    std::uint8_t fetch_type = 0;
    std::string account_uuid;
    std::string secondary_uuid;
    std::uint8_t category = 0;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::vector<std::string> fields;
};

// The wire order is seq, token, fetch type, account, secondary account, category, from, to and
// fields. The range checks on fetch type and category are left to the handler.
std::optional<OrdersRead> read_orders(const protocol::Bytes& body) {
    protocol::WireReader r(body);
    OrdersRead q;
    auto seq = r.read_u32();
    auto token = r.read_string();
    auto fetch_type = r.read_u8();
    auto account = r.read_string();
    auto secondary = r.read_string();
    auto category = r.read_u8();
    auto from = r.read_u64();
    auto to = r.read_u64();
    auto fields = r.read_string_list();
    if (!seq || !token || !fetch_type || !account || !secondary || !category || !from || !to || !fields) {
        return std::nullopt;
    }
    q.fetch_type = *fetch_type;
    q.account_uuid = std::move(*account);
    q.secondary_uuid = std::move(*secondary);
    q.category = *category;
    q.from = *from;
    q.to = *to;
    q.fields = std::move(*fields);
    return q;
}

struct SubscribeRead {
    std::string qualified_name;
    std::string market;
    std::string code;
    std::vector<std::string> fields;
};

std::optional<SubscribeRead> read_subscribe(const protocol::Bytes& body) {
    protocol::WireReader r(body);
    auto seq = r.read_u32();
    auto token = r.read_string();
    auto reserved = r.read_string();
    auto markets = r.read_string_list();
    auto codes = r.read_string_list();
    if (!seq || !token || !reserved || !markets || !codes) return std::nullopt;
    auto granularities = r.read_u32();
    if (!granularities) return std::nullopt;
    // The granularities are read only to move past them; their values are discarded.
    for (std::uint32_t i = 0; i < *granularities; ++i) {
        if (!r.read_u32()) return std::nullopt;
    }
    auto names = r.read_string_list();
    auto lists = r.read_u32();
    if (!names || !lists) return std::nullopt;
    std::vector<std::vector<std::string>> field_lists;
    for (std::uint32_t i = 0; i < *lists; ++i) {
        auto list = r.read_string_list();
        if (!list) return std::nullopt;
        field_lists.push_back(std::move(*list));
    }
    // Exactly one market, code and name are accepted, and anything else counts as malformed. Only
    // the first field list is kept, and the name is taken whole rather than joined from a
    // namespace.
    if (markets->size() != 1 || codes->size() != 1 || names->size() != 1) return std::nullopt;
    SubscribeRead q{names->front(), markets->front(), codes->front(), {}};
    if (!field_lists.empty()) q.fields = std::move(field_lists.front());
    return q;
}

std::optional<std::string> read_unsubscribe(const protocol::Bytes& body) {
    protocol::WireReader r(body);
    auto seq = r.read_u32();
    auto token = r.read_string();
    auto id = r.read_string();
    if (!seq || !token || !id) return std::nullopt;
    return std::move(*id);
}

struct Series {
    const char* market;
    const char* code;
    double base;
};
// The series served both as daily bars and as realtime ticks. base is the price level handed to
// daily_bar and quote_tick.
constexpr Series kSeries[] = {{"NYMEX", "CL<00>", 72.5}, {"SSE", "600000", 7.2}, {"CME", "ES<00>", 4750.0}};

// Rows of one series inside [from, to]: daily bars of the listed series (daily reads only), and
// BENCH/ROWS, one row per second, at any granularity.
void append_series_rows(std::vector<RowSpec>& rows, const std::string& market, const std::string& code,
                        std::uint32_t granularity, std::uint64_t from, std::uint64_t to, std::uint64_t bench_rows) {
    if (market == "BENCH" && code == "ROWS") {
        // Index of the first per-second row at or after from. For example, from = first + 1,500
        // gives (1,500 + 999) / 1,000 = 2, which is the row at first + 2,000. A from at or before
        // the first row starts at index 0. Granularity is ignored for this series.
        const std::uint64_t first = from > BENCH_ROWS_FIRST_MS ? (from - BENCH_ROWS_FIRST_MS + 999) / 1000 : 0;
        for (std::uint64_t i = first; i < bench_rows; ++i) {
            // Rows stop at bench_rows or past to, whichever comes first.
            if (BENCH_ROWS_FIRST_MS + i * 1000 > to) break;
            rows.push_back(bench_row(i));
        }
        return;
    }
    // The listed series answer daily reads only; any other granularity gives no rows, and so does
    // a series not in kSeries.
    if (granularity != 86400) return;
    for (const auto& s : kSeries) {
        if (market != s.market || code != s.code) continue;
        for (int day = 0; day < kDays; ++day) {
            std::uint64_t t = kFirstDayMs + static_cast<std::uint64_t>(day) * kDayMs;
            // Day 0 has weekday 2. Day 4 gives 6 and day 5 gives 0, so every Saturday and Sunday
            // is skipped, as is any day outside [from, to].
            int weekday = (day + 2) % 7;  // 0 = Sunday; day 0 is a Tuesday
            if (weekday == 0 || weekday == 6 || t < from || t > to) continue;
            rows.push_back(daily_bar(t, market, code, s.base, day));
        }
    }
}

const Series* find_series(const std::string& market, const std::string& code) {
    for (const auto& s : kSeries) {
        if (market == s.market && code == s.code) return &s;
    }
    return nullptr;
}

// Orders and their fills on three accounts of different categories.
struct DemoOrder {
    std::uint64_t time;
    const char* market;
    const char* code;
    const char* order_id;
    int account;  // index in kAccounts
    const char* side;
    std::int64_t price_cents;
    std::int64_t quantity;
    const char* status;
};

struct DemoFill {
    std::uint64_t time;
    const char* trade_id;
    int order;  // index in kOrders
    std::int64_t price_cents;
    std::int64_t quantity;
    std::int64_t fee_cents;
};

struct DemoAccount {
    const char* uuid;
    std::uint8_t category;  // 0 strategy, 1 physical, 2 virtual, 3 basket
    const char* category_name;
};

// No account has category 2, so a read naming a uuid with that category finds nothing.
constexpr DemoAccount kAccounts[] = {
    {"5b0c1c9e-2f4d-4e51-9a57-3f1d2c7a0001", 0, "strategy"},
    {"8d7e6f50-1a2b-4c3d-8e9f-a0b1c2d3e4f5", 1, "physical"},
    {"c3a1e7d2-5f60-4b8e-9d21-7e4f0a9b6c13", 3, "basket"},
};

constexpr DemoOrder kOrders[] = {
    {1709562605000, "NYMEX", "CL<00>", "ord-1001", 0, "buy", 7842, 2, "filled"},
    {1709564531000, "CME", "ES<00>", "ord-1002", 0, "sell", 513025, 1, "filled"},
    {1709603100000, "SSE", "600000", "ord-1003", 1, "buy", 721, 1000, "cancelled"},
    {1709604630000, "SSE", "600000", "ord-1004", 2, "buy", 719, 500, "partially_filled"},
};

// Each fill points into kOrders by index. The third fills 300 of ord-1004's 500, matching its
// partially_filled status; the cancelled ord-1003 has no fill.
constexpr DemoFill kFills[] = {
    {1709562605800, "trd-5001", 0, 7841, 2, 250},
    {1709564531400, "trd-5002", 1, 513025, 1, 212},
    {1709604631200, "trd-5003", 3, 719, 300, 108},
};

std::vector<FieldSpec> order_fields() {
    return {field("order_id", 3), field("account_uuid", 3), field("side", 3), field("price", 2, 2),
            field("quantity", 7), field("status", 3)};
}

std::vector<FieldSpec> transaction_fields() {
    return {field("trade_id", 3), field("order_id", 3), field("account_uuid", 3), field("side", 3),
            field("price", 2, 2), field("quantity", 7), field("fee", 2, 2)};
}

// Any secondary account gives no rows. An empty account selects every account whatever the
// category. Otherwise both uuid and category must match, so the physical account's uuid asked with
// category 0 returns nothing.
bool account_matches(const OrdersRead& q, int account) {
    if (!q.secondary_uuid.empty()) return false;  // no demo account has sub-accounts
    if (q.account_uuid.empty()) return true;
    return q.account_uuid == kAccounts[account].uuid && q.category == kAccounts[account].category;
}

bool time_matches(const OrdersRead& q, std::uint64_t t) {
    // A to of 0 leaves the range open-ended. For example, from 1,709,600,000,000 with to 0 matches
    // ord-1003 and ord-1004 but not the two earlier orders.
    if (q.from == 0 && q.to == 0) return true;  // recent orders
    return t >= q.from && (q.to == 0 || t <= q.to);
}

std::vector<RowSpec> order_rows(const OrdersRead& q) {
    std::vector<RowSpec> rows;
    // fetch_type 0 reads orders; any other value reaching here reads fills. A fill is filtered by
    // its own time but by its order's account, and takes market, code and side from that order.
    if (q.fetch_type == 0) {
        for (const auto& o : kOrders) {
            if (!account_matches(q, o.account) || !time_matches(q, o.time)) continue;
            rows.push_back(row(o.time, o.market, o.code,
                               {cell::String{o.order_id}, cell::String{kAccounts[o.account].uuid},
                                cell::String{o.side}, cell::Double{o.price_cents}, cell::Int64{o.quantity},
                                cell::String{o.status}}));
        }
        return rows;
    }
    for (const auto& f : kFills) {
        const auto& o = kOrders[f.order];
        if (!account_matches(q, o.account) || !time_matches(q, f.time)) continue;
        rows.push_back(row(f.time, o.market, o.code,
                           {cell::String{f.trade_id}, cell::String{o.order_id}, cell::String{kAccounts[o.account].uuid},
                            cell::String{o.side}, cell::Double{f.price_cents}, cell::Int64{f.quantity},
                            cell::Double{f.fee_cents}}));
    }
    return rows;
}

std::vector<std::string> field_names(const std::vector<FieldSpec>& fields) {
    std::vector<std::string> out;
    for (const auto& f : fields) out.push_back(f.name);
    return out;
}

// A request naming a field its schema lacks (in any case) is refused, as the service does, with the
// first such name: answering it would put another field's values under that name.
std::optional<HeaderSpec> unknown_field(std::uint32_t seq, const std::vector<std::string>& asked,
                                        const std::vector<std::string>& known) {
    // Names are compared case-insensitively. On orders, "ORDER_ID" passes, while {"order_id",
    // "price_usd"} is refused with "unknown field price_usd".
    for (const auto& f : asked) {
        const auto same = [&f](const std::string& k) { return text::equals_ignore_ascii_case(f, k); };
        if (std::none_of(known.begin(), known.end(), same)) return HeaderSpec{seq, 2, 1003, "unknown field " + f};
    }
    return std::nullopt;
}

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

std::vector<std::string> DemoPlatform::series() {
    std::vector<std::string> out;
    // Each series is listed as "market/code".
    for (const auto& s : kSeries) out.push_back(std::string(s.market) + "/" + s.code);
    return out;
}

std::string DemoPlatform::demo_pool_records(const DemoDatabase& db) {
    // One pool record per schema type, all with the same connection details. The table names
    // become keys that map to empty objects.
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

std::vector<std::pair<std::string, std::string>> DemoPlatform::accounts() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& a : kAccounts) out.emplace_back(a.uuid, a.category_name);
    return out;
}

std::vector<std::string> DemoPlatform::quote_fields() { return demo_quote_field_names(); }

// The Rails base URL and the websocket URL are percent-encoded as query values because they
// contain ':' and '/'. The share code goes in unencoded, being hex.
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
        // Three cases are refused with status 1: a body that is not a JSON object, a mobile other
        // than the configured username, and a password other than the digest.
        if (!body.is_object() || body.value("mobile", "") != options_.username || body.value("password", "") != digest) {
            return FakeReply::json(R"({"status":1,"error_message":"invalid mobile or password"})");
        }
        nlohmann::json reply = {{"status", 0}, {"token", token_}, {"user_id", options_.user_id}, {"expired", 0}};
        return FakeReply::json(reply.dump());
    });
    // From here on the Rails routes expect this token; the root is exempted just below.
    rails_->require_token(token_);
    // The bare root is public, as a web server's front page: `diagnose` checks reachability there.
    rails_->route("GET", "/", FakeReply::json(R"({"status":0,"service":"qel-fake-platform"})"));
    rails_->exempt_from_token("/");

    // Explicit pool records win over records built from the database options. With neither set,
    // the pool route is never registered.
    std::optional<std::string> records = options_.pool_records;
    if (!records && options_.database) records = demo_pool_records(*options_.database);
    if (records) {
        // The token travels in the JSON body; an Authorization header has no place here.
        std::string body = R"({"status":0,"records":)" + *records + "}";
        rails_->handle("POST", "/database_pool/query", [this, body](const RecordedRequest& req) {
            auto sent = nlohmann::json::parse(req.body, nullptr, false);
            auto token = sent.is_object() ? sent.find("token") : sent.end();
            // Refused with 401 when the body is not an object, when it lacks a string token equal
            // to token_, or when the request carries any Authorization header.
            if (token == sent.end() || !token->is_string() || *token != token_ || req.header("Authorization")) {
                return FakeReply::json(R"({"status":401,"error_message":"invalid token"})", 401);
            }
            return FakeReply::json(body);
        });
    }
    DemoRailsData rails_data;
    rails_data.user_id = options_.user_id;
    rails_data.username = options_.username;
    rails_data.source_codes = options_.source_codes;
    serve_demo_rails_endpoints(*rails_, rails_data);
    rails_->handle("POST", "/share_login/login_with_share_code", [this](const RecordedRequest& req) {
        // The share code must match exactly. A correct code returns the same token as password
        // login.
        if (req.form_param("share_code") != share_code_) {
            return FakeReply::json(R"({"status":1,"error":"share code not found or expired"})");
        }
        return FakeReply::json(nlohmann::json({{"status", 0}, {"token", token_}}).dump());
    });
    rails_->handle("POST", "/share_login/shorten", [this](const RecordedRequest& req) {
        auto url = req.form_param("url");
        // Only a URL containing "share_code=" followed by this platform's code is shortened. The
        // reply is always the fixed short link, whatever else the URL holds.
        if (!url || url->find("share_code=" + share_code_) == std::string::npos) {
            return FakeReply::json(R"({"status":1,"error_msg":"not a share-logon link of this platform"})");
        }
        return FakeReply::json(nlohmann::json({{"status", 0}, {"short_url", short_link()}}).dump());
    });
    // A short link names "<origin>/private-api" as the Rails base: every route answers there too.
    rails_->serve_under("/private-api");

    // The moving backtest, shared by the backtest handlers and by the series and subscription
    // handlers below.
    run_ = std::make_shared<DemoRun>(options_.backtests.run_step);
    std::vector<SchemaSpec> schemas = {demo_quote_schema(), DemoRun::output_schema(), demo_output_schema(),
                                       schema(kNamespace, kOrderMeta, "global::Order", order_fields()),
                                       schema(kNamespace, kTransactionMeta, "global::Transaction", transaction_fields())};
    for (auto& s : universe_schemas()) schemas.push_back(std::move(s));
    for (auto& s : fleet_schemas()) schemas.push_back(std::move(s));
    // The catalogue bytes are built once from every schema, universe and fleet ones included, and
    // sent to each connection that authenticates.
    Bytes catalog = catalog_body(schemas);
    vantrel_->on_auth([this, catalog](const FakeAuth& auth) {
        // Authentication passes only if the token appears in the auth text as a quoted string.
        // Otherwise the client gets an error text and a close with code 1008.
        if (auth.text.find("\"" + token_ + "\"") == std::string::npos) {
            return FakeScript{FakeAction::text("INVALID_TOKEN_ERROR"), FakeAction::close(1008)};
        }
        protocol::WsFrame datadef{4, 0, 0, 0x6668, catalog};
        return FakeScript{FakeAction::frame(datadef)};
    });

    const std::uint64_t bench_rows = options_.bench_rows;
    // The benchmark reads the same large windows more than once: their payloads are kept (up to a
    // budget, then all forgotten at once) and sent again.
    constexpr std::size_t kBenchPayloadBudget = std::size_t{512} << 20;
    struct BenchPayloads {
        std::mutex mu;
        std::map<std::string, Bytes> by_key;
        std::size_t bytes = 0;
    };
    auto bench_payloads = std::make_shared<BenchPayloads>();
    const DemoBacktestOptions listing = options_.backtests;
    // Shared by both read commands. cmd only sets the reply frame's command, so each read is
    // answered on the command it arrived on.
    auto series_reply = [bench_rows, bench_payloads, listing, run = run_](const FakeRequest& req, std::uint16_t cmd,
                                                                          const std::optional<SeriesRead>& q) {
        auto encode = [](std::vector<RowSpec> rows, std::uint32_t meta, std::size_t field_count) {
            std::vector<BatchSpec> batches;
            batches.push_back(batch(kNamespace, meta, field_count, std::move(rows)));
            return snappy_block(index_payload(batches));
        };
        auto send = [&](HeaderSpec h, const std::vector<std::string>& list, const Bytes& payload) {
            Bytes body = query_reply_body(h, "", list, payload);
            return frame_messages(protocol::WsFrame{4, req.frame.seq, 0, cmd, std::move(body)});
        };
        auto reply = [&](HeaderSpec h, const std::vector<std::string>& list, std::vector<RowSpec> rows,
                         std::uint32_t meta = kQuoteMeta, std::size_t field_count = quote_fields().size()) {
            return send(std::move(h), list, encode(std::move(rows), meta, field_count));
        };
        // Checks run in this order: malformed request, then unknown fields for the known names,
        // then the run output, the catalogued outputs and the quote. Any other name is refused as
        // unknown.
        if (!q) return reply({req.frame.seq, 1, 400, "malformed request"}, {}, {});
        const bool run_output = q->qualified_name == DEMO_RUN_OUTPUT;
        const auto output = demo_output_series(listing, q->qualified_name);
        if (run_output || output || q->qualified_name == "global::SampleQuote") {
            // The run output and the catalogued outputs share DemoRun's field set.
            const auto known = run_output || output ? DemoRun::output_fields() : quote_fields();
            if (auto refusal = unknown_field(req.frame.seq, q->fields, known)) return reply(*refusal, {}, {});
        }
        if (run_output) {
            std::vector<RowSpec> rows;
            for (const auto& [market, code] : q->series) {
                auto some = run->output_rows(market, code, q->from, q->to);
                rows.insert(rows.end(), some.begin(), some.end());
            }
            return reply({req.frame.seq, 0, 0, ""}, q->fields, std::move(rows), DEMO_RUN_OUTPUT_META,
                         DemoRun::output_fields().size());
        }
        if (output) {
            std::vector<RowSpec> rows;
            for (const auto& [market, code] : q->series) {
                auto some = demo_output_rows(*output, market, code, q->from, q->to);
                rows.insert(rows.end(), some.begin(), some.end());
            }
            // Catalogued outputs use their own meta but DemoRun's field count, which is the schema
            // they share.
            return reply({req.frame.seq, 0, 0, ""}, q->fields, std::move(rows), DEMO_OUTPUT_META,
                         DemoRun::output_fields().size());
        }
        if (q->qualified_name != "global::SampleQuote") {
            return reply({req.frame.seq, 2, 1001, "unknown qualified name " + q->qualified_name}, {}, {});
        }
        std::string key;
        if (bench_rows > 0) {
            // The key is built from granularity, range and each series in request order. The asked
            // fields are not part of it, so a kept payload is reused for any field list.
            key = std::to_string(q->granularity) + "/" + std::to_string(q->from) + "/" + std::to_string(q->to);
            for (const auto& [market, code] : q->series) key += "/" + market + "/" + code;
            std::lock_guard lock(bench_payloads->mu);
            auto kept = bench_payloads->by_key.find(key);
            if (kept != bench_payloads->by_key.end()) return send({req.frame.seq, 0, 0, ""}, q->fields, kept->second);
        }
        std::vector<RowSpec> rows;
        for (const auto& [market, code] : q->series) {
            append_series_rows(rows, market, code, q->granularity, q->from, q->to, bench_rows);
        }
        // Rows are built outside the lock.
        Bytes payload = quote_rows_payload(std::move(rows));
        if (bench_rows > 0) {
            std::lock_guard lock(bench_payloads->mu);
            // If the new payload would pass the budget, the whole cache is dropped and counting
            // restarts with this payload. A payload larger than the budget on its own is still
            // stored.
            if (bench_payloads->bytes + payload.size() > kBenchPayloadBudget) {
                bench_payloads->by_key.clear();
                bench_payloads->bytes = 0;
            }
            bench_payloads->bytes += payload.size();
            bench_payloads->by_key[key] = payload;
        }
        return send({req.frame.seq, 0, 0, ""}, q->fields, payload);
    };
    vantrel_->on_request(protocol::CMD_QUERY_BY_CODE, [series_reply](const FakeRequest& req) {
        return series_reply(req, protocol::CMD_QUERY_BY_CODE, read_by_code(req.frame.body));
    });
    vantrel_->on_request(protocol::CMD_QUERY_BY_TIME_RANGE, [series_reply](const FakeRequest& req) {
        return series_reply(req, protocol::CMD_QUERY_BY_TIME_RANGE, read_by_time_range(req.frame.body));
    });

    vantrel_->on_request(protocol::CMD_QUERY_ORDERS, [](const FakeRequest& req) {
        auto reply = [&](HeaderSpec h, std::uint32_t meta, std::size_t field_count, const std::vector<std::string>& list,
                         const std::vector<RowSpec>& rows) {
            Bytes payload = snappy_block(index_payload({batch(kNamespace, meta, field_count, rows)}));
            Bytes body = query_reply_body(h, "", list, payload);
            return FakeScript{FakeAction::frame(
                protocol::WsFrame{4, req.frame.seq, 0, protocol::CMD_QUERY_ORDERS, std::move(body)})};
        };
        auto q = read_orders(req.frame.body);
        if (!q) return reply({req.frame.seq, 1, 400, "malformed request"}, kOrderMeta, 0, {}, {});
        // fetch_type must be 0 or 1 and category 0 to 3; anything else is status 1, code 401.
        if (q->fetch_type > 1 || q->category > 3) {
            return reply({req.frame.seq, 1, 401, "invalid fetch type or category"}, kOrderMeta, 0, {}, {});
        }
        const auto known = field_names(q->fetch_type == 0 ? order_fields() : transaction_fields());
        if (auto refusal = unknown_field(req.frame.seq, q->fields, known)) return reply(*refusal, kOrderMeta, 0, {}, {});
        // Both fetch types call order_rows, which picks orders or fills from fetch_type; only the
        // meta and the field count differ here.
        if (q->fetch_type == 0) return reply({req.frame.seq, 0, 0, ""}, kOrderMeta, order_fields().size(), q->fields, order_rows(*q));
        return reply({req.frame.seq, 0, 0, ""}, kTransactionMeta, transaction_fields().size(), q->fields,
                     order_rows(*q));
    });

    // Subscriptions: an acknowledgement with an id, one status push, then a quote push per tick until
    // the client unsubscribes or leaves. With bench_pushes, pre-built pushes back to back, then a close.
    const std::uint64_t bench_pushes = options_.bench_pushes;
    std::vector<FakeAction> bench_messages;
    // At most BENCH_PUSH_PERIOD distinct pushes are built. The stream cycles through them, so push
    // i sends bench_messages[i mod size].
    for (std::uint64_t i = 0; i < std::min(bench_pushes, BENCH_PUSH_PERIOD); ++i) {
        bench_messages.push_back(FakeAction::frame(bench_push(i)));
    }
    // Stop flags keyed by subscription id, shared by every subscribe and unsubscribe call. next_id
    // numbers subscriptions across all connections: "sub-1", "sub-2" and so on.
    auto stops = std::make_shared<std::map<std::string, std::shared_ptr<std::atomic<bool>>>>();
    auto next_id = std::make_shared<std::uint64_t>(0);
    const auto tick = options_.tick;
    vantrel_->on_request(protocol::CMD_SUBSCRIBE, [=, run = run_](const FakeRequest& req) {
        auto ack = [&](HeaderSpec h, const std::string& id) {
            WireWriter body;
            body.raw(reply_header(h));
            // An id is written only on success; refusals carry the header alone.
            if (!id.empty()) body.str(id);
            return FakeAction::frame(protocol::WsFrame{4, req.frame.seq, 0, protocol::CMD_SUBSCRIBE, body.take()});
        };
        auto q = read_subscribe(req.frame.body);
        if (!q) return FakeScript{ack({req.frame.seq, 1, 400, "malformed request"}, "")};
        const bool output = q->qualified_name == DEMO_RUN_OUTPUT || demo_output_series(listing, q->qualified_name);
        if (output || q->qualified_name == "global::SampleQuote") {
            const auto known = output ? DemoRun::output_fields() : quote_fields();
            if (auto refusal = unknown_field(req.frame.seq, q->fields, known)) return FakeScript{ack(*refusal, "")};
        }
        // Only this one market and code of the run output get live pushes from the run, and only
        // they register a stop flag for unsubscribe.
        if (q->qualified_name == DEMO_RUN_OUTPUT && q->market == "CME" && q->code == "ES<00>") {
            const std::string id = "sub-" + std::to_string(++*next_id);
            auto stop = std::make_shared<std::atomic<bool>>(false);
            (*stops)[id] = stop;
            return FakeScript{ack({req.frame.seq, 0, 0, ""}, id), run->pushes(q->fields, stop)};
        }
        // The other backtests' outputs are histories that no longer grow: acknowledged, then quiet.
        if (demo_output_series(listing, q->qualified_name)) {
            // No stop flag is registered here, so unsubscribing this id finds nothing to stop.
            return FakeScript{ack({req.frame.seq, 0, 0, ""}, "sub-" + std::to_string(++*next_id))};
        }
        if (q->qualified_name != "global::SampleQuote") {
            return FakeScript{ack({req.frame.seq, 2, 1001, "unknown qualified name " + q->qualified_name}, "")};
        }
        const std::string id = "sub-" + std::to_string(++*next_id);
        if (bench_pushes > 0) {
            auto sent = std::make_shared<std::uint64_t>(0);
            // Each call hands out up to 256 pushes, and the call after the last push returns a
            // close. For example, bench_pushes = 600 gives 256, 256 and 88 pushes, then a close.
            // These subscriptions register no stop flag.
            auto pushes = FakeAction::stream([=]() -> FakeScript {
                if (*sent >= bench_pushes) return {FakeAction::close()};  // a close ends the stream
                FakeScript some;
                for (int i = 0; i < 256 && *sent < bench_pushes; ++i, ++*sent) {
                    some.push_back(bench_messages[*sent % bench_messages.size()]);
                }
                return some;
            });
            return FakeScript{ack({req.frame.seq, 0, 0, ""}, id), std::move(pushes)};
        }
        const Series* series = find_series(q->market, q->code);
        if (series == nullptr) {
            // Only the series in kSeries tick; any other market or code is refused with status 2,
            // code 1002.
            return FakeScript{ack({req.frame.seq, 2, 1002, "no realtime series " + q->market + "/" + q->code}, "")};
        }
        auto stop = std::make_shared<std::atomic<bool>>(false);
        (*stops)[id] = stop;
        auto n = std::make_shared<std::uint64_t>(0);
        const std::string market = q->market, code = q->code;
        // No fields asked: the pushes name the default set, the whole quote.
        const std::vector<std::string> list = q->fields.empty() ? quote_fields() : q->fields;
        const double base = series->base;
        WireWriter status;
        // The status push is unsolicited, so it carries seq 0 in both its header and its frame.
        status.raw(reply_header({0, 0, 0, "subscribed " + id}));
        return FakeScript{ack({req.frame.seq, 0, 0, ""}, id),
                          FakeAction::frame(protocol::WsFrame{4, 0, 0, 0x5024, status.take()}),
                          FakeAction::stream([=]() -> FakeScript {
                              // Once unsubscribed, the stream returns nothing more.
                              if (stop->load()) return {};
                              const std::uint64_t i = (*n)++;
                              // Each call sends one tick stamped with the current wall time and
                              // numbered by n, then pauses for tick.
                              return {FakeAction::frame(quote_push(list, {quote_tick(now_ms(), market, code, base, i)})),
                                      FakeAction::pause(tick)};
                          })};
    });
    vantrel_->on_request(protocol::CMD_UNSUBSCRIBE, [stops](const FakeRequest& req) {
        // Malformed requests and unknown ids are ignored, and no reply frame is sent in any case.
        if (auto id = read_unsubscribe(req.frame.body)) {
            if (auto it = stops->find(*id); it != stops->end()) {
                it->second->store(true);
                stops->erase(it);
            }
        }
        return FakeScript{};
    });

    serve_universe(*vantrel_);

    // A non-zero bench_fleet replaces the demo fleet entirely.
    FleetDescription fleet = options_.bench_fleet > 0 ? bench_fleet(options_.bench_fleet, options_.bench_fleet_shape) : demo_fleet();
    DemoBacktestOptions backtests = options_.backtests;
    // The fleet's records join the deployed catalogue through install_demo_backtests. That is why
    // FakeFleet below is told not to serve its own deployed list or catalogue.
    for (const auto& d : fleet.deployments) backtests.extra_deployed.push_back(d.record);
    install_demo_backtests(*rails_, *vantrel_, backtests, run_);
    // After the demo's handlers, which serve whatever the fleet does not.
    fleet_ = std::make_unique<FakeFleet>(*rails_, *vantrel_, std::move(fleet),
                                         FakeFleet::Options{.deployed_list = false, .catalog = false});
}

DemoPlatform::~DemoPlatform() = default;

}  // namespace qel::fakes
