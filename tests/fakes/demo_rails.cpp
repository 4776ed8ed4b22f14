/*
 * Registers canned JSON answers for the read-only Rails endpoints on a FakeRails server. Some
 * answers are fixed replies built once (route), and others are handlers that read the query string
 * on each request (handle). Every reply goes through ok, which puts status 0 first and then the
 * body's members, or through refused, which carries a nonzero status and an error_message. The
 * source-code listing is never stored: listing_page generates it record by record from an index
 * and pages it by page and page_size after applying the catalogue's name glob. Handlers that need
 * the DemoRailsData capture it through a shared_ptr, so it outlives the registering call.
 */
#include "fakes/demo_rails.hpp"

#include "fakes/fake_backtest_catalog.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel::fakes {

namespace {

using Json = nlohmann::ordered_json;

// Compact output (indent -1) with ensure_ascii off, so non-ASCII text stays UTF-8; invalid UTF-8
// is replaced rather than thrown on, so a bad byte echoed from a query parameter cannot abort a
// handler.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// An ordered object makes "status" the first key, and the body's members follow in their own
// order; passing Json::object() yields a reply holding only status 0.
FakeReply ok(Json body) {
    Json out = Json::object();
    out["status"] = 0;
    for (auto& [k, v] : body.items()) out[k] = std::move(v);
    return FakeReply::json(dump(out));
}

// The error shape is the given status plus error_message, with no other members.
FakeReply refused(int status, std::string message) {
    Json out = {{"status", status}, {"error_message", std::move(message)}};
    return FakeReply::json(dump(out));
}

// Parses the whole parameter as an unsigned 32-bit decimal. An absent or empty parameter, a sign,
// trailing characters or a value above UINT32_MAX all give nullopt: "12" gives 12, while "12a" and
// "-1" give nothing.
std::optional<std::uint32_t> number_param(const RecordedRequest& req, std::string_view key) {
    auto text = req.query_param(key);
    if (!text) return std::nullopt;
    std::uint32_t v = 0;
    auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec != std::errc() || ptr != text->data() + text->size()) return std::nullopt;
    return v;
}

// ASCII-only case-insensitive substring test by brute force: each start position where the part
// still fits is compared character by character after lowering. An empty part matches any text,
// including an empty one.
bool contains_ci(std::string_view text, std::string_view part) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (part.empty()) return true;
    for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < part.size() && lower(text[i + k]) == lower(part[k])) ++k;
        if (k == part.size()) return true;
    }
    return false;
}

// One page of a listing whose records are made on demand: the records record(i) for i in
// [0, total) whose name matches the filter (the catalogue's glob), paged as the server pages them.
template <class MakeRecord, class NameOf>
FakeReply listing_page(const RecordedRequest& req, std::size_t total, const char* member, MakeRecord make,
                       NameOf name_of) {
    // Both paging parameters are mandatory, and a missing or non-numeric one is refused with
    // status 1 before any record is made.
    const auto page = number_param(req, "page");
    const auto page_size = number_param(req, "page_size");
    if (!page || !page_size) return refused(1, "page and page_size are required");
    const auto filter = req.query_param("name");
    Json records = Json::array();
    // Matching records to pass over, with a zero-based page: page 2 at size 500 skips 1000. Both
    // factors are widened to size_t before multiplying.
    const std::size_t skip = static_cast<std::size_t>(*page) * *page_size;
    // Only filtered matches are counted, so the name filter applies before paging and skip counts
    // matches, not indexes.
    std::size_t seen = 0;
    // Stops at page_size records or at total. With 1234 source codes and size 500, page 2 yields
    // the last 234 records and page 3 an empty array; a page_size of 0 always yields an empty
    // array.
    for (std::size_t i = 0; i < total && records.size() < *page_size; ++i) {
        if (filter && !FakeBacktestCatalog::name_matches(*filter, name_of(i))) continue;
        if (seen++ < skip) continue;
        records.push_back(make(i));
    }
    Json body = Json::object();
    // The records go under the caller's member name, so each listing endpoint keeps its own key.
    body[member] = std::move(records);
    return ok(std::move(body));
}

// Categories cycle by index: record i gets kCategories[i % 3].
const char* const kCategories[] = {"futures", "stock", "crypto"};

// Names are one-based and zero-padded to five digits, so index 0 is strategy_00001. The same
// function feeds the name filter and the code query, which keeps the two consistent.
std::string source_code_name(std::size_t i) { return fmt::format("strategy_{:05}", i + 1); }

// Record i depends only on i. Its id is i + 1, and every seventh index (0, 7, 14, ...) is deployed
// with deployed_backtest_id 5000 + i, while the rest carry null. For example, i = 7 gives id 8,
// category stock and deployed_backtest_id 5007.
Json source_code(std::size_t i) {
    Json r = Json::object();
    r["id"] = i + 1;
    r["name"] = source_code_name(i);
    r["category"] = kCategories[i % 3];
    r["deployed"] = i % 7 == 0;
    r["deployed_backtest_id"] = i % 7 == 0 ? Json(5000 + i) : Json(nullptr);
    r["updated_at"] = fmt::format("2024-03-{:02} 09:{:02}:00", 1 + i % 28, i % 60);
    return r;
}

// Zips each row with the column names into an object in column order. Each row must hold at least
// as many values as there are columns, and any extra values are ignored.
Json table(std::initializer_list<std::initializer_list<Json>> rows, std::initializer_list<const char*> columns) {
    Json out = Json::array();
    for (const auto& row : rows) {
        Json r = Json::object();
        auto value = row.begin();
        for (const char* c : columns) r[c] = *value++;
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

// Static answers are serialised once here; handlers capture what they need by value or through d.
void serve_demo_rails_endpoints(FakeRails& rails, DemoRailsData data) {
    // Shared so that every handler lambda capturing d keeps the data alive after this function
    // returns.
    const auto d = std::make_shared<const DemoRailsData>(std::move(data));

    Json user = {{"id", d->user_id},
                 {"user_id", d->user_id},
                 {"account", d->username},
                 {"mobile", "13800000000"},
                 {"uuid", "7d6f0c1e-demo-4e0a-9b1f-000000001001"},
                 {"language", "en"},
                 {"last_login_time", "2024-03-01 09:30:00"},
                 {"permissions", {"read", "backtest", "deploy"}},
                 {"server_identity", "demo-cluster"}};
    // The /api/cmd_ar_me answer below builds its own object, with names and email in place of
    // permissions.
    rails.route("GET", "/user/me", ok({{"user", user}}));
    rails.route("GET", "/api/cmd_ar_me",
                ok({{"me",
                     {{"id", d->user_id},
                      {"account", d->username},
                      {"mobile", "13800000000"},
                      {"uuid", "7d6f0c1e-demo-4e0a-9b1f-000000001001"},
                      {"firstname", "Demo"},
                      {"lastname", "Operator"},
                      {"email", "demo@example.com"}}}}));

    // Markets here are code/name pairs only; /api/query_markets lists a different set that adds
    // ids, countries and currencies.
    const Json markets = table({{"NYMEX", "New York Mercantile Exchange"}, {"SSE", "Shanghai Stock Exchange"},
                                {"CME", "Chicago Mercantile Exchange"}, {"SHFE", "Shanghai Futures Exchange"}},
                               {"code", "name"});
    Json quote_fields = Json::array({"open", "high", "low", "close", "volume", "open_interest"});
    rails.route("GET", "/market_info/market_infos",
                ok({{"data",
                     {{"markets", markets},
                      {"models", Json::array({{{"model_name", "SampleQuote"}, {"fields", quote_fields}},
                                              {{"model_name", "SampleTick"}, {"fields", Json::array({"price"})}}})}}}}));
    // The first broker's two leaves have ids 11 and 12, matching the rows of
    // /api/cmd_ar_account_query; the second broker has no children member at all.
    rails.route("GET", "/account/account_tree",
                ok({{"children",
                     Json::array({{{"text", "Demo Broker"},
                                   {"children", table({{"A-001", "Main account", 11}, {"A-002", "Hedge account", 12}},
                                                      {"code", "text", "id"})}},
                                  {{"text", "Paper Broker"}}})}}));
    // broker_company_id 3 is the id of Demo Broker in /api/query_broker_companies.
    rails.route("GET", "/api/query_trade_accounts",
                ok({{"accounts", table({{1, 3, "Demo Broker", "A-001"}, {2, 3, "Demo Broker", "A-002"}},
                                       {"id", "broker_company_id", "broker_name", "account"})}}));
    rails.route("GET", "/api/query_markets",
                ok({{"markets", table({{1, "NYMEX", "New York Mercantile Exchange", "US", "USD"},
                                       {2, "SSE", "Shanghai Stock Exchange", "CN", "CNY"},
                                       {3, "SHFE", "Shanghai Futures Exchange", "CN", "CNY"}},
                                      {"id", "code", "name", "country", "default_currency"})}}));
    rails.route("GET", "/api/query_broker_companies",
                ok({{"brokers", table({{3, "Demo Broker"}, {4, "Paper Broker"}}, {"id", "name"})}}));
    rails.route("GET", "/api/cmd_ar_account_query",
                ok({{"accounts", table({{11, "b-3", "A-001", "Main account"}, {12, "b-3", "A-002", "Hedge account"}},
                                       {"id", "broker_uuid", "code", "name"})}}));
    rails.route("GET", "/api/cmd_ar_universe_rev",
                ok({{"cmd", "universe_rev"},
                    {"seq", 42},
                    {"rev",
                     {{"Market", 12}, {"Tradeday", 30}, {"Security", 118}, {"Dividend", 7}, {"Stock", 95},
                      {"Commodity", 21}, {"Futures", 64}}}}));

    // The first user's account is the configured username, but its id stays 1001 whatever user_id
    // is set.
    const Json users = table({{1001, d->username, "7d6f0c1e-demo", "Demo", "Operator", "demo@example.com"},
                              {1002, "alice", "a11ce000-demo", "Alice", "Liu", "alice@example.com"},
                              {1003, "bob", "b0b00000-demo", "Bob", "Chen", "bob@example.com"}},
                             {"id", "account", "uuid", "firstname", "lastname", "email"});
    // With no pattern parameter every user is returned.
    rails.handle("GET", "/api/cmd_ar_query_users", [users](const RecordedRequest& req) {
        const auto pattern = req.query_param("pattern");
        Json matched = Json::array();
        for (const auto& u : users) {
            const std::string name = u["firstname"].get<std::string>() + " " + u["lastname"].get<std::string>();
            // A pattern matches case-insensitively inside the account or inside "first last":
            // "liu" finds alice, and "CHEN" finds bob.
            if (!pattern || contains_ci(u["account"].get<std::string>(), *pattern) || contains_ci(name, *pattern)) {
                matched.push_back(u);
            }
        }
        return ok({{"users", matched}});
    });

    // The source codes are generated and paged on each request under the member source_codes.
    rails.handle("GET", "/api/cmd_ar_source_code_query2", [d](const RecordedRequest& req) {
        return listing_page(req, d->source_codes, "source_codes", source_code, source_code_name);
    });
    rails.handle("GET", "/api/cmd_ar_source_code_code_query", [d](const RecordedRequest& req) {
        const auto id = number_param(req, "id");
        // Ids are one-based. Zero, a non-number or anything above the source-code count is
        // refused, so with 1234 codes the last valid id is 1234.
        if (!id || *id == 0 || *id > d->source_codes) return refused(1, "source code not found");
        // The script's first line names the strategy, derived from id - 1 so that it matches the
        // listing's name for that id.
        return ok({{"code", fmt::format("# {}\ndef on_bar(ctx, bar):\n    ctx.log(bar.close)", source_code_name(*id - 1))},
                   {"ui", nullptr},
                   {"uo", {{"outputs", Json::array({"signal"})}}}});
    });
    rails.handle("GET", "/api/cmd_ar_query_backtest_log", [](const RecordedRequest& req) {
        // A missing session_id leaves the brackets empty, and n falls back to 5 when it is absent
        // or not a number.
        const std::string session = req.query_param("session_id").value_or("");
        const std::uint32_t n = number_param(req, "n").value_or(5);
        Json log = Json::array();
        // At most 50 lines are produced, whatever n asks for.
        for (std::uint32_t i = 0; i < n && i < 50; ++i) {
            log.push_back(fmt::format("2024-03-01 09:{:02}:00 [{}] bar {} processed", i % 60, session, i + 1));
        }
        return ok({{"log", log}});
    });

    rails.route("GET", "/api/cmd_ar_query_formula",
                ok({{"formulas", table({{1, "ma_cross", 1, false}, {2, "rsi_band", 2, true}},
                                       {"id", "name", "language_id", "private"})}}));
    rails.route("GET", "/api/cmd_ar_query_app",
                ok({{"apps", table({{1, "Monitor", "https://apps.example/monitor", "https://apps.example/m.png"}},
                                   {"id", "name", "url", "icon_url"})}}));
    rails.route("GET", "/api/cmd_ar_query_app_details",
                ok({{"res", table({{1, 1, "refresh_secs", "integer"}, {2, 1, "theme", "text"}},
                                  {"id", "app_id", "name", "field_type"})}}));
    rails.route("GET", "/api/cmd_ar_query_orgnizations",
                ok({{"res", table({{1, "Demo Capital"}, {2, "Research Desk"}}, {"id", "name"})}}));
    // Parsed without exceptions, so malformed or absent text gives a discarded value, which
    // is_array then rejects.
    rails.handle("GET", "/api/cmd_dr_query_market_history_info", [](const RecordedRequest& req) {
        const auto codes = Json::parse(req.query_param("markets").value_or(""), nullptr, false);
        if (!codes.is_array()) return refused(1, "markets must be a JSON array");
        const std::string day = req.query_param("trade_day").value_or("");
        Json out = Json::array();
        for (const auto& code : codes) {
            // One entry per element, in the given order, echoing each element as given.
            out.push_back({{"market", code}, {"trade_day", day}, {"sessions", 2}, {"holiday", false}});
        }
        return ok({{"markets", out}});
    });
    rails.handle("GET", "/api/cmd_dr_query_market_version", [](const RecordedRequest& req) {
        Json out = table({{"NYMEX", "quote", 3}, {"SSE", "quote", 5}, {"SSE", "tick", 2}}, {"market", "version", "revision"});
        // An optional pellan keeps only the rows whose version equals it: "tick" leaves the single
        // SSE row, and an unknown value leaves an empty array.
        if (auto pellan = req.query_param("pellan")) {
            Json kept = Json::array();
            for (auto& m : out) {
                if (m["version"] == *pellan) kept.push_back(m);
            }
            out = std::move(kept);
        }
        return ok({{"markets", out}});
    });
    rails.route("GET", "/settings/query",
                ok({{"data", {{"cluster", "demo"}, {"max_backtests", 8}, {"maintenance", false}}}}));
    rails.route("GET", "/market_info/timezones",
                ok({{"records", table({{"+08:00", "Asia/Shanghai"}, {"-05:00", "America/New_York"}}, {"offset", "name"})}}));
    rails.handle("GET", "/market_info/list_commodities", [](const RecordedRequest& req) {
        const std::string market = req.query_param("market").value_or("");
        // An empty or missing market gets just an empty commodities list. Any market other than
        // SHFE also gets an empty markets member, and only SHFE lists commodities.
        if (market.empty()) return ok({{"commodities", Json::array()}});
        if (market != "SHFE") return ok({{"commodities", Json::array()}, {"markets", Json::array()}});
        return ok({{"commodities", table({{"cu", "Copper"}, {"al", "Aluminium"}, {"au", "Gold"}}, {"code", "name"})}});
    });
    rails.handle("GET", "/market_info/list_futures", [](const RecordedRequest& req) {
        // commodity defaults to cu, and query is a case-insensitive substring of the code. An
        // empty query keeps all three months, while "05" keeps only the middle one.
        const std::string commodity = req.query_param("commodity").value_or("cu");
        const std::string query = req.query_param("query").value_or("");
        Json out = Json::array();
        for (const char* month : {"2404", "2405", "2406"}) {
            const std::string code = commodity + month;
            if (contains_ci(code, query)) out.push_back({{"code", code}, {"name", commodity + " " + month}});
        }
        return ok({{"records", out}});
    });
    rails.handle("GET", "/api/cmd_ar_read_config", [](const RecordedRequest& req) {
        const std::string section = req.query_param("section").value_or("");
        // Any section other than vantrel gets status 0 alone.
        if (section != "vantrel") return ok(Json::object());
        return ok({{"property", {{"host", "127.0.0.1"}, {"push_budget", 256}}}});
    });
    rails.route("GET", "/indicator/query_indicator_tree",
                ok({{"categories",
                     Json::array({{{"level", 1}, {"total", 12}, {"has_more", false}, {"page", 0}, {"page_size", 50},
                                   {"indicators", Json::array({"ma", "ema", "rsi"})}},
                                  {{"level", 2}, {"total", 80}, {"has_more", true}, {"page", 0}, {"page_size", 50},
                                   {"indicators", Json::array()}}})}}));
    rails.route("GET", "/subscription/cmd_er_query_balance", ok({{"balance", {{"credits", 1200}, {"currency", "CNY"}}}}));
    rails.handle("GET", "/master/structures", [](const RecordedRequest& req) {
        // seq is echoed back as a string, or "1" when absent.
        return ok({{"seq", req.query_param("seq").value_or("1")},
                   {"masters", Json::array({"SampleQuote"})},
                   {"pellans", Json::array({"quote", "tick"})}});
    });
}

}  // namespace qel::fakes
