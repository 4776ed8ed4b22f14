// `rails WORD` run in process against the fake Rails server.

#include "cli_sandbox.hpp"
#include "fakes/fake_rails.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace qel::fakes;
using qel::cli::test::CliResult;
using qel::cli::test::CliSandbox;
using Json = nlohmann::ordered_json;

namespace rails_cmd {

namespace {

// A token that percent-encoding changes, so both of its forms can be looked for.
constexpr const char* kToken = "sek/ret+1";
// The encoded form uses upper-case hex, the form the query carries.
constexpr const char* kEncodedToken = "sek%2Fret%2B1";

// Session file text for the sandbox: the raw token and the given rails_host, with the other
// members fixed.
std::string rails_session_for(const std::string& rails_host) {
    Json s = Json::object();
    s["version"] = 2;
    s["user_id"] = 1;
    s["token"] = kToken;
    s["rails_host"] = rails_host;
    s["ws_host"] = "127.0.0.1:1";
    s["minted_at_unix_seconds"] = 1;
    s["insecure"] = false;
    return s.dump(2);
}

// Copies the literals into strings, so the tables can list words briefly.
std::vector<std::string> words(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

// Joins with single spaces, for failure messages and printed test parameters.
std::string join(const std::vector<std::string>& w) {
    std::string out;
    for (const auto& x : w) out += (out.empty() ? "" : " ") + x;
    return out;
}

// Each test gets a fresh fake server and sandbox, so routes, recorded requests and the session do
// not carry over.
struct RailsFixture : ::testing::Test {
    FakeRails rails;
    CliSandbox box;

    void SetUp() override {
        // The fake is given the token the session holds.
        rails.require_token(std::string(kToken));
        // The host ends in a slash, yet the recorded targets start with a single slash, so the
        // client joins the two without doubling it.
        box.write_session(rails_session_for(rails.base_url() + "/"));
    }

    // Every call runs a `rails` word, so tables list only what follows it.
    CliResult run(std::vector<std::string> w) {
        w.insert(w.begin(), "rails");
        return box.run(w);
    }
};

// Serves a paged listing: sizes[page] records under `member`, after failures[page] failed answers.
struct PageScript {
    std::string member;
    std::vector<int> sizes;
    std::map<int, std::vector<FakeReply>> failures;

    void install(FakeRails& rails, const std::string& path) const {
        // The handler gets its own copy on the heap: install is called on temporaries, and the
        // failure queues must shrink across requests.
        auto state = std::make_shared<PageScript>(*this);
        rails.handle("GET", path, [state](const RecordedRequest& req) {
            const int page = std::stoi(req.query_param("page").value_or("-1"));
            // operator[] makes an empty queue for pages with no scripted failures.
            auto& fails = state->failures[page];
            // Scripted failures are answered first, one per request and in order, so a page fails
            // that many times before it succeeds.
            if (!fails.empty()) {
                FakeReply reply = fails.front();
                fails.erase(fails.begin());
                return reply;
            }
            // Ids continue across pages: the first id of a page is the sum of the earlier sizes,
            // so with sizes {3, 3, 1} page 2 serves id 6 alone.
            int first = 0;
            for (int p = 0; p < page && p < static_cast<int>(state->sizes.size()); ++p) first += state->sizes[p];
            // Pages past the script are empty, which ends any sweep.
            const int n = page < static_cast<int>(state->sizes.size()) ? state->sizes[page] : 0;
            Json body = Json::object();
            body["status"] = 0;
            body[state->member] = Json::array();
            for (int i = 0; i < n; ++i) body[state->member].push_back({{"id", first + i}, {"name", "r"}});
            return FakeReply::json(body.dump());
        });
    }
};

// The page parameter of each recorded request in order, or "-" when a request has none.
std::vector<std::string> pages_requested(const FakeRails& rails) {
    std::vector<std::string> out;
    for (const auto& r : rails.requests()) out.push_back(r.query_param("page").value_or("-"));
    return out;
}

}  // namespace

namespace {

// Test names from an index and words: the index is padded to two digits, every non-alphanumeric
// byte becomes '_', and the result is cut to 60 characters. Index 3 with {"users", "--pattern",
// "li u"} gives "03_users___pattern_li_u"; the leading index keeps names distinct where words
// alone would clash.
std::string test_name(std::size_t index, const std::vector<std::string>& parts) {
    std::string name = (index < 10 ? "0" : "") + std::to_string(index);
    for (const auto& w : parts) {
        name += '_';
        for (char c : w) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name.substr(0, 60);
}

// The name of a table row's test: its index and its words.
template <class Row>
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
    return test_name(info.index, info.param.args);
}

// One request and the line its rendering falls back to when the member it reads is absent.
struct SentRequest {
    std::vector<std::string> args;
    // The target as the fake recorded it: path and query, with the token first.
    std::string target;
    // The whole standard output for an answer of {"status":0}; empty for words that print nothing
    // then.
    std::string out;
};

// Every request carries the token first, percent-encoded.
const std::string kTokenQuery = std::string("?token=") + kEncodedToken;

// Every word, then the "when given" pairs present (and empty), in the order of the endpoint table.
const SentRequest kRequests[] = {
    {words({"me"}), "/user/me" + kTokenQuery, "# raw response (no 'user' object)\n{\"status\":0}\n"},
    {words({"markets"}), "/market_info/market_infos" + kTokenQuery, "(no markets in response)\n"},
    {words({"accounts"}), "/account/account_tree" + kTokenQuery, "(no children in response)\n"},
    {words({"trade-accounts"}), "/api/query_trade_accounts" + kTokenQuery, "(no accounts in response)\n"},
    {words({"markets-list"}), "/api/query_markets" + kTokenQuery, "(no markets in response)\n"},
    {words({"brokers"}), "/api/query_broker_companies" + kTokenQuery, "(no brokers in response)\n"},
    {words({"accounts-query"}), "/api/cmd_ar_account_query" + kTokenQuery, "(no accounts in response)\n"},
    {words({"universe-rev"}), "/api/cmd_ar_universe_rev" + kTokenQuery, "cmd\tnull\nseq\tnull\n"},
    {words({"users"}), "/api/cmd_ar_query_users" + kTokenQuery, "(no users in response)\n"},
    {words({"me-rails"}), "/api/cmd_ar_me" + kTokenQuery, "# raw response (no 'me' object)\n{\"status\":0}\n"},
    {words({"formulas"}), "/api/cmd_ar_query_formula" + kTokenQuery, "(no formulas in response)\n"},
    {words({"apps"}), "/api/cmd_ar_query_app" + kTokenQuery, "(no apps in response)\n"},
    {words({"app-details"}), "/api/cmd_ar_query_app_details" + kTokenQuery, "(no res in response)\n"},
    {words({"orgs"}), "/api/cmd_ar_query_orgnizations" + kTokenQuery, "(no res in response)\n"},
    {words({"market-version"}), "/api/cmd_dr_query_market_version" + kTokenQuery, "(no markets in response)\n"},
    {words({"settings"}), "/settings/query" + kTokenQuery, "(no data object)\n"},
    {words({"timezones"}), "/market_info/timezones" + kTokenQuery, "(no records in response)\n"},
    {words({"commodities"}), "/market_info/list_commodities" + kTokenQuery, "(no commodities — try --market=SHFE etc.)\n"},
    {words({"indicator-tree"}), "/indicator/query_indicator_tree" + kTokenQuery, "(no categories in response)\n"},
    {words({"subscription-balance"}), "/subscription/cmd_er_query_balance" + kTokenQuery, "(no balance in response)\n"},
    {words({"master-structures"}), "/master/structures" + kTokenQuery, ""},
    {words({"users", "--pattern", ""}), "/api/cmd_ar_query_users" + kTokenQuery + "&pattern=", "(no users in response)\n"},
    {words({"users", "--pattern", "li u"}), "/api/cmd_ar_query_users" + kTokenQuery + "&pattern=li%20u",
     "(no users in response)\n"},
    {words({"source-codes", "--page", "2"}), "/api/cmd_ar_source_code_query2" + kTokenQuery + "&page=2&page_size=500",
     "(no source_codes in response)\n"},
    {words({"source-codes", "--page", "0", "--page-size", "10", "--name", "mom*"}),
     "/api/cmd_ar_source_code_query2" + kTokenQuery + "&page=0&page_size=10&name=mom%2A", "(no source_codes in response)\n"},
    {words({"source-code-get", "--id", "17"}), "/api/cmd_ar_source_code_code_query" + kTokenQuery + "&id=17", ""},
    {words({"backtests-list", "--page", "3"}), "/api/cmd_ar_query_backtest" + kTokenQuery + "&page=3&page_size=200",
     "(no backtests in response)\n"},
    {words({"deployed-backtests", "--page", "4294967295", "--name", ""}),
     "/api/cmd_ar_query_deployed_backtest" + kTokenQuery + "&page=4294967295&page_size=200&name=",
     "(no backtests in response)\n"},
    {words({"backtest-log", "--session-id", "S123"}), "/api/cmd_ar_query_backtest_log" + kTokenQuery + "&session_id=S123",
     "(no log lines)\n"},
    {words({"backtest-log", "--n", "5", "--session-id", "S 1"}),
     "/api/cmd_ar_query_backtest_log" + kTokenQuery + "&session_id=S%201&n=5", "(no log lines)\n"},
    {words({"market-history-info", "--markets", " SHFE, ,SSE", "--trade-day", "2024-03-01"}),
     "/api/cmd_dr_query_market_history_info" + kTokenQuery + "&markets=%5B%22SHFE%22%2C%22SSE%22%5D&trade_day=2024-03-01",
     "(no markets in response)\n"},
    {words({"market-version", "--pellan", "quote"}), "/api/cmd_dr_query_market_version" + kTokenQuery + "&pellan=quote",
     "(no markets in response)\n"},
    {words({"commodities", "--market", "SHFE"}), "/market_info/list_commodities" + kTokenQuery + "&market=SHFE",
     "(no commodities — try --market=SHFE etc.)\n"},
    {words({"futures", "--market", "SHFE"}), "/market_info/list_futures" + kTokenQuery + "&market=SHFE",
     "(no records in response)\n"},
    {words({"futures", "--query", "24", "--commodity", "cu", "--market", "SHFE"}),
     "/market_info/list_futures" + kTokenQuery + "&market=SHFE&commodity=cu&query=24", "(no records in response)\n"},
    {words({"read-config", "--section", "vantrel"}), "/api/cmd_ar_read_config" + kTokenQuery + "&section=vantrel",
     "(no property in response)\n"},
    {words({"indicator-tree", "--backtest-page-size", "20", "--name", "ma", "--indicator-page-size", "x",
            "--display-name", "Moving avg"}),
     "/indicator/query_indicator_tree" + kTokenQuery +
         "&name=ma&display_name=Moving%20avg&indicator_page_size=x&backtest_page_size=20",
     "(no categories in response)\n"},
    {words({"master-structures", "--seq", "7"}), "/master/structures" + kTokenQuery + "&seq=7", ""},
};

// gtest prints a case as its words.
void PrintTo(const SentRequest& c, std::ostream* os) { *os << join(c.args); }

struct RailsRequestTable : RailsFixture, ::testing::WithParamInterface<SentRequest> {};

}  // namespace

// Against an answer holding nothing but "status" 0.
TEST_P(RailsRequestTable, SendsItsPathAndPairsWithTheTokenAndFallsBackOnAnEmptyAnswer) {
    const SentRequest& c = GetParam();
    // Every path answers status 0 with nothing else, so each word prints its fallback.
    rails.fallback([](const RecordedRequest&) { return FakeReply::json(R"({"status":0})"); });
    auto r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    const auto seen = rails.requests();
    // Exactly one request per word: no retry and no second page.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, c.target);
    // The header carries the raw token while the query carries its encoded form.
    EXPECT_EQ(seen[0].header("Authorization"), std::string("bearer ") + kToken);
}

// Names come from row_name, so a failing case shows its words.
INSTANTIATE_TEST_SUITE_P(Words, RailsRequestTable, ::testing::ValuesIn(kRequests), row_name<SentRequest>);

namespace {

struct Rendering {
    std::vector<std::string> args;
    // The path the fake routes, without its query.
    std::string path;
    // The body served for that path.
    std::string answer;
    // The whole expected standard output.
    std::string out;
};

// The golden table of the renderings: record tables, then listings and sections.
const Rendering kRenderings[] = {
    // A tab inside a name shifts the row; a number as a record gives empty cells.
    {words({"markets-list"}), "/api/query_markets",
     R"({"status":0,"markets":[{"id":1,"code":"A","name":"x\ty","default_currency":"CNY"},5]})",
     "# id\tcode\tname\tcountry\tdefault_currency\n1\tA\tx\ty\t\tCNY\n\t\t\t\t\n"},
    {words({"brokers"}), "/api/query_broker_companies", R"({"status":0,"brokers":[]})", "# id\tname\n"},
    {words({"brokers"}), "/api/query_broker_companies", R"({"status":0,"brokers":{"id":1}})",
     "(no brokers in response)\n"},
    {words({"brokers"}), "/api/query_broker_companies", R"({"status":0,"brokers":null})",
     "(no brokers in response)\n"},
    {words({"accounts-query"}), "/api/cmd_ar_account_query",
     R"({"status":0,"accounts":[{"name":"n","code":"c","broker_uuid":"b","id":1}]})",
     "# id\tbroker_uuid\tcode\tname\n1\tb\tc\tn\n"},
    {words({"users"}), "/api/cmd_ar_query_users",
     R"({"status":0,"users":[{"id":2,"account":"bob","uuid":"u","firstname":"B","lastname":"C","email":"e","x":1}]})",
     "# id\taccount\tuuid\tfirstname\tlastname\temail\n2\tbob\tu\tB\tC\te\n"},
    {words({"source-codes", "--page", "0"}), "/api/cmd_ar_source_code_query2",
     R"({"status":0,"source_codes":[{"id":1,"name":"s","category":"c","deployed":true,"deployed_backtest_id":null}]})",
     "# id\tname\tcategory\tdeployed\tdeployed_backtest_id\n1\ts\tc\ttrue\tnull\n"},
    {words({"backtests-list", "--page", "0"}), "/api/cmd_ar_query_backtest",
     R"({"status":0,"backtests":[{"id":5,"name":"b","category":"c","back_test_state":1,"source_code_id":9}]})",
     "# id\tname\tcategory\tback_test_state\tsource_code_id\n5\tb\tc\t1\t9\n"},
    {words({"deployed-backtests", "--page", "0"}), "/api/cmd_ar_query_deployed_backtest",
     R"({"status":0,"backtests":[{"id":5,"name":"d","category":"c","back_test_state":1,"source_code_id":9}]})",
     "# id\tname\tcategory\tsource_code_id\n5\td\tc\t9\n"},
    {words({"formulas"}), "/api/cmd_ar_query_formula",
     R"({"status":0,"formulas":[{"id":1,"name":"ma","language_id":2,"private":true}]})",
     "# id\tname\tlanguage_id\tprivate\n1\tma\t2\ttrue\n"},
    {words({"apps"}), "/api/cmd_ar_query_app",
     R"({"status":0,"apps":[{"id":1,"name":"m","url":"https://a/","icon_url":"https://a/i.png"}]})",
     "# id\tname\turl\ticon_url\n1\tm\thttps://a/\thttps://a/i.png\n"},
    {words({"app-details"}), "/api/cmd_ar_query_app_details",
     R"({"status":0,"res":[{"id":1,"app_id":2,"name":"n","field_type":"t"}]})",
     "# id\tapp_id\tname\tfield_type\n1\t2\tn\tt\n"},
    {words({"orgs"}), "/api/cmd_ar_query_orgnizations", R"({"status":0,"res":[{"id":1,"name":"Org"}]})",
     "# id\tname\n1\tOrg\n"},
    {words({"market-version"}), "/api/cmd_dr_query_market_version",
     R"({"status":0,"markets":[{"market":"SSE","version":"quote","revision":5}]})",
     "# market\tversion\trevision\nSSE\tquote\t5\n"},
    {words({"timezones"}), "/market_info/timezones", R"({"status":0,"records":[{"offset":"+08:00","name":"CST"}]})",
     "# offset\tname\n+08:00\tCST\n"},
    {words({"futures", "--market", "SHFE"}), "/market_info/list_futures",
     R"({"status":0,"records":[{"code":"cu2404","name":"Copper Apr"}]})", "# code\tname\ncu2404\tCopper Apr\n"},
    {words({"trade-accounts"}), "/api/query_trade_accounts",
     R"({"status":0,"accounts":[{"id":1,"broker_id":9,"broker_company_id":3,"broker_name":"B","account":"A-1"}]})",
     "# id\tbroker_id\tbroker_name\taccount\n1\t3\tB\tA-1\n"},
    {words({"commodities"}), "/market_info/list_commodities",
     R"({"status":0,"commodities":[],"markets":[{"code":"SHFE","name":"Shanghai Futures"}]})",
     "# code\tname\nSHFE\tShanghai Futures\n"},
    {words({"commodities"}), "/market_info/list_commodities",
     R"({"status":0,"commodities":[{"code":"cu","name":"Copper"}],"markets":[{"code":"SHFE"}]})",
     "# code\tname\ncu\tCopper\n"},
    {words({"commodities"}), "/market_info/list_commodities", R"({"status":0,"commodities":[],"markets":{}})",
     "(no commodities — try --market=SHFE etc.)\n"},
    {words({"me"}), "/user/me",
     R"({"status":0,"user":{"uuid":"u-1","id":7,"user_id":null,"account":"op","extra":1,"permissions":["a","b"],"server_identity":{"region":"cn"}}})",
     "id\t7\nuser_id\tnull\naccount\top\nuuid\tu-1\npermissions\t2 entries\nserver_identity\t{\"region\":\"cn\"}\n"},
    {words({"me"}), "/user/me", R"({"status":0,"user":{"permissions":"all"}})", "permissions\t0 entries\n"},
    {words({"me"}), "/user/me", R"({"status":0,"user":[1],"n":1.5})",
     "# raw response (no 'user' object)\n{\"status\":0,\"user\":[1],\"n\":1.5}\n"},
    {words({"me-rails"}), "/api/cmd_ar_me",
     R"({"status":0,"me":{"email":"a@b","id":1,"user_id":2,"lastname":"L"}})", "id\t1\nlastname\tL\nemail\ta@b\n"},
    {words({"me-rails"}), "/api/cmd_ar_me", "", "# raw response (no 'me' object)\n{\"status\":0}\n"},
    {words({"markets"}), "/market_info/market_infos",
     R"({"status":0,"data":{"markets":[{"code":"SSE","name":"Shanghai"},{"code":1}],"models":[{"model_name":"Q","fields":["a","b"]},{"model_name":"T","fields":{}},7]}})",
     "# code\tname\nSSE\tShanghai\n1\t\n\n# model_name\tfield_count\nQ\t2\nT\t0\n\t0\n"},
    {words({"markets"}), "/market_info/market_infos", R"({"status":0,"data":{"markets":{},"models":[]}})",
     "(no markets in response)\n\n# model_name\tfield_count\n"},
    {words({"accounts"}), "/account/account_tree",
     R"({"status":0,"children":[{"text":"B1","children":[{"code":"A1","text":"Main","id":11},{"id":12}]},{"text":"B2","children":[]},{"text":"B3"}]})",
     "# broker\taccount_code\taccount_text\tid\nB1\tA1\tMain\t11\nB1\t\t\t12\nB3\t-\t(no accounts)\t-\n"},
    {words({"universe-rev"}), "/api/cmd_ar_universe_rev", R"({"status":0,"cmd":"rev","seq":3,"rev":{"Market":12}})",
     "cmd\trev\nseq\t3\nMarket\t12\nTradeday\tnull\nSecurity\tnull\nDividend\tnull\nStock\tnull\nCommodity\tnull\n"
     "Futures\tnull\n"},
    {words({"universe-rev"}), "/api/cmd_ar_universe_rev", R"({"status":0,"seq":[1,2],"rev":[1]})",
     "cmd\tnull\nseq\t[1,2]\nMarket\tnull\nTradeday\tnull\nSecurity\tnull\nDividend\tnull\nStock\tnull\n"
     "Commodity\tnull\nFutures\tnull\n"},
    {words({"source-code-get", "--id", "1"}), "/api/cmd_ar_source_code_code_query",
     R"({"status":0,"uo":{"a":1},"ui":null,"code":"def f():\n\treturn 1"})",
     "# --- code ---\ndef f():\n\treturn 1\n# --- uo ---\n{\"a\":1}\n"},
    {words({"backtest-log", "--session-id", "S1"}), "/api/cmd_ar_query_backtest_log",
     R"({"status":0,"log":["line one",2,null,{"k":"v"}]})", "line one\n2\nnull\n{\"k\":\"v\"}\n"},
    {words({"market-history-info", "--markets", "A", "--trade-day", "d"}), "/api/cmd_dr_query_market_history_info",
     R"({"status":0,"markets":[{"market":"A"},"B"]})",
     "# 2 markets returned\n# --- market 0 ---\n{\"market\":\"A\"}\n# --- market 1 ---\nB\n"},
    {words({"settings"}), "/settings/query", R"({"status":0,"data":{"z":1,"a":"two","n":null}})",
     "z\t1\na\ttwo\nn\tnull\n"},
    {words({"settings"}), "/settings/query", R"({"status":0,"data":{}})", "(no settings)\n"},
    {words({"read-config", "--section", "s"}), "/api/cmd_ar_read_config", R"({"status":0,"property":null})",
     "property\tnull\n"},
    {words({"indicator-tree"}), "/indicator/query_indicator_tree",
     R"({"status":0,"categories":[{"level":1,"total":12,"has_more":false,"page":0,"page_size":50,"indicators":[1,2,3]},{"level":2,"indicators":"x"}]})",
     "# level\ttotal\thas_more\tpage\tpage_size\tindicator_count\n1\t12\tfalse\t0\t50\t3\n2\t\t\t\t\t0\n"},
    {words({"subscription-balance"}), "/subscription/cmd_er_query_balance", R"({"status":0,"balance":12.5})",
     "balance\t12.5\n"},
    {words({"master-structures"}), "/master/structures", R"({"pellans":["quote"],"seq":"9","other":1})",
     "seq\t9\npellans\t[\"quote\"]\n"},
};

void PrintTo(const Rendering& c, std::ostream* os) { *os << join(c.args) << " <- " << c.answer; }

struct RailsRenderingTable : RailsFixture, ::testing::WithParamInterface<Rendering> {};

}  // namespace

TEST_P(RailsRenderingTable, PrintsWhatTheAnswerHas) {
    const Rendering& c = GetParam();
    rails.route("GET", c.path, FakeReply::json(c.answer));
    auto r = run(c.args);
    // The answer is printed with the failure.
    EXPECT_EQ(r.status, 0) << c.answer << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.answer;
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Answers, RailsRenderingTable, ::testing::ValuesIn(kRenderings), row_name<Rendering>);

// JSON mode puts the answer under data as parsed, member order and values unchanged, whatever the
// word would print as text.
TEST_F(RailsFixture, JsonCarriesTheAnswerAsReceived) {
    const Rendering cases[] = {
        {words({"me", "--json"}), "/user/me", R"({"status":0,"user":[1],"n":1.5})", ""},
        {words({"settings", "--json"}), "/settings/query", R"({"data":[],"status":0,"z":"\u00e9\t"})", ""},
        {words({"commodities", "--json"}), "/market_info/list_commodities", R"({"status":0,"commodities":[]})", ""},
        {words({"me-rails", "--json"}), "/api/cmd_ar_me", "  \n", ""},
    };
    for (const auto& c : cases) {
        rails.route("GET", c.path, FakeReply::json(c.answer));
        auto r = run(c.args);
        EXPECT_EQ(r.status, 0) << join(c.args);
        // A body without '{', here blank, is expected as {"status":0}; Json is ordered_json, so
        // the expected dump keeps members in the order received, "data" before "status" for
        // settings.
        const Json answer = c.answer.find('{') == std::string::npos ? Json{{"status", 0}} : Json::parse(c.answer);
        // The envelope is one line: status, exit_code, then data.
        EXPECT_EQ(r.out, R"({"status":"ok","exit_code":0,"data":)" + answer.dump() + "}\n") << join(c.args);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(RailsFixture, EachErrorKindInTextAndJson) {
    struct Case {
        std::string name;
        FakeReply reply;
        std::string message;
        std::string details;
    };
    // Three ways a reply fails: a 500 whose body is kept in details, a status -3 whose errmsg
    // becomes the message, and a 201 with an empty body, which fails as a Rails status 0 with its
    // body read as {"status":0}.
    const Case cases[] = {
        {"http status", FakeReply::json("oops", 500), "http 500: see body in details",
         R"({"variant":"unexpected_status","http_status":500,"body":"oops"})"},
        {"rails status", FakeReply::json(R"({"status":-3,"errmsg":"expired"})"), "rails status=-3: expired",
         R"({"variant":"rails_status","status":-3,"message":"expired","body":"{\"status\":-3,\"errmsg\":\"expired\"}"})"},
        {"not exactly 200", FakeReply::json("", 201), "rails status=0: (no error message)",
         R"J({"variant":"rails_status","status":0,"message":"(no error message)","body":"{\"status\":0}"})J"},
    };
    for (const auto& c : cases) {
        rails.route("GET", "/api/query_broker_companies", c.reply);
        auto text = run({"brokers"});
        // Text mode: exit 1, nothing on standard output, one line on standard error prefixed with
        // the program and word.
        EXPECT_EQ(text.status, 1) << c.name;
        EXPECT_EQ(text.out, "") << c.name;
        EXPECT_EQ(text.err, "qel-cli rails brokers: " + c.message + "\n") << c.name;
        auto json = run({"brokers", "--json"});
        EXPECT_EQ(json.status, 1) << c.name;
        // JSON mode: the error envelope goes to standard output with message and details, and
        // standard error stays empty.
        EXPECT_EQ(json.out, R"({"status":"error","exit_code":1,"error":{"message":")" + c.message +
                                R"(","details":)" + c.details + "}}\n")
            << c.name;
        EXPECT_EQ(json.err, "") << c.name;
    }

    // The reader's own message varies; the body goes to the details only.
    rails.route("GET", "/settings/query", FakeReply::json("<html>down</html>"));
    auto parse = run({"settings", "--json"});
    EXPECT_EQ(parse.status, 1);
    const auto env = Json::parse(parse.out);
    // The message begins "json parse: " and leaves the body out; the body appears only in details.
    EXPECT_TRUE(env["error"]["message"].get<std::string>().starts_with("json parse: ")) << parse.out;
    EXPECT_EQ(env["error"]["message"].get<std::string>().find("<html>"), std::string::npos);
    EXPECT_EQ(env["error"]["details"], Json::parse(R"({"variant":"json_parse","body":"<html>down</html>"})"));

    // A separate sandbox whose session points at loopback port 1, where the connection is expected
    // to fail.
    CliSandbox down;
    down.write_session(rails_session_for("http://127.0.0.1:1"));
    auto transport = down.run({"rails", "me", "--json"});
    EXPECT_EQ(transport.status, 1);
    const auto t = Json::parse(transport.out);
    EXPECT_TRUE(t["error"]["message"].get<std::string>().starts_with("transport: ")) << transport.out;
    // A transport failure carries no details beyond its variant.
    EXPECT_EQ(t["error"]["details"], Json::parse(R"({"variant":"transport"})"));
    auto transport_text = down.run({"rails", "me"});
    EXPECT_TRUE(transport_text.err.starts_with("qel-cli rails me: transport: ")) << transport_text.err;
    // The failing URL holds the token, yet the message shows no encoded token.
    EXPECT_EQ(transport_text.err.find(kEncodedToken), std::string::npos);
}

TEST_F(RailsFixture, OnlyMasterStructuresSkipsTheStatusCheck) {
    // A refusal with status 1, served to both paths.
    const auto refused = FakeReply::json(R"({"status":1,"msg":"not ready","seq":"4"})");
    rails.route("GET", "/master/structures", refused);
    rails.route("GET", "/settings/query", refused);
    auto master = run({"master-structures"});
    // master-structures prints what the answer holds despite the non-zero status.
    EXPECT_EQ(master.status, 0) << master.err;
    EXPECT_EQ(master.out, "seq\t4\n");
    auto settings = run({"settings"});
    EXPECT_EQ(settings.status, 1);
    // The refusal message comes from "msg" here.
    EXPECT_EQ(settings.err, "qel-cli rails settings: rails status=1: not ready\n");

    // The client's own HTTP rules still hold.
    rails.route("GET", "/master/structures", FakeReply::json("gone", 404));
    // A 404 fails master-structures too: the check it skips is the Rails status, not the HTTP one.
    auto gone = run({"master-structures"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "qel-cli rails master-structures: http 404: see body in details\n");
}

TEST_F(RailsFixture, SessionProblems) {
    CliSandbox nobody;
    auto none = nobody.run({"rails", "me"});
    // No session is a usage failure: exit 2.
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "qel-cli rails me: no session — run `qel-cli login` first\n");
    auto none_json = nobody.run({"rails", "market-version", "--json"});
    EXPECT_EQ(none_json.status, 2);
    // JSON mode gives the same message with null details.
    EXPECT_EQ(none_json.out,
              R"({"status":"error","exit_code":2,"error":{"message":"no session — run `qel-cli login` first","details":null}})"
              "\n");

    CliSandbox broken;
    // A session file that is not JSON fails with exit 1 before any request.
    broken.write_session("{not json");
    auto bad = broken.run({"rails", "me"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(bad.err.starts_with("qel-cli rails me: ")) << bad.err;
    // The fixture's server sees nothing: the run stops before sending.
    EXPECT_TRUE(rails.requests().empty());
}

TEST_F(RailsFixture, TheTokenNeverAppearsInAnError) {
    // The echo holds the token raw, percent-encoded in upper case and in lower case, as a server
    // might repeat it.
    const std::string echo = std::string("bad token ") + kToken + " in ?token=" + kEncodedToken + " and " +
                             "sek%2fret%2b1";
    struct Case {
        FakeReply reply;
        std::string redacted_message;
    };
    Json refused_body = {{"status", 5}, {"msg", echo}};
    // A 500 whose body echoes the token, a 200 body that is not JSON, and a refusal whose msg
    // echoes it; only the refusal's message quotes the echo, redacted in all three forms.
    const Case cases[] = {
        {FakeReply::json(echo, 500), "http 500: see body in details"},
        {FakeReply::json(echo), "json parse: "},
        {FakeReply::json(refused_body.dump()),
         "rails status=5: bad token <redacted> in ?token=<redacted> and <redacted>"},
    };
    for (const auto& c : cases) {
        rails.route("GET", "/user/me", c.reply);
        for (bool json : {false, true}) {
            auto r = json ? run({"me", "--json"}) : run({"me"});
            EXPECT_EQ(r.status, 1);
            // "sek%2f" catches the lower-case encoding as well.
            for (const std::string& secret : {std::string(kToken), std::string(kEncodedToken), std::string("sek%2f")}) {
                EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
                EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
            }
            // Text errors go to standard error, JSON ones to standard output.
            const std::string& shown = json ? r.out : r.err;
            EXPECT_NE(shown.find(c.redacted_message), std::string::npos) << shown;
            // In JSON the redacted echo shows up in the details for every case.
            if (json) {
                EXPECT_NE(r.out.find("bad token <redacted> in ?token=<redacted> and <redacted>"), std::string::npos)
                    << r.out;
            }
        }
    }

    // A sweep's last error, too; a successful answer stays as received.
    PageScript{"source_codes", {2, 2, 1}, {{1, {FakeReply::json(echo, 502), FakeReply::json(echo, 502)}}}}.install(
        rails, "/api/cmd_ar_source_code_query2");
    auto partial = run({"source-codes", "--page-size", "2", "--json"});
    EXPECT_EQ(partial.status, 0);
    EXPECT_EQ(Json::parse(partial.out)["data"]["last_error"],
              "http status 502: bad token <redacted> in ?token=<redacted> and <redacted>");
    // A successful answer holding the token is carried in the JSON envelope unchanged.
    rails.route("GET", "/api/cmd_ar_me", FakeReply::json(Json{{"status", 0}, {"token", kToken}}.dump()));
    auto ok = run({"me-rails", "--json"});
    EXPECT_NE(ok.out.find(kToken), std::string::npos);
}

// Text renderings redact token members at any depth, a numeric one included, while the JSON data
// stays the answer as received.
TEST_F(RailsFixture, TextRenderingsShowNoTokenMember) {
    struct Case {
        std::vector<std::string> words;
        std::string path;
        Json answer;
        std::string out;
    };
    // The token as a quoted JSON string, to splice into bodies.
    const std::string token = std::string(R"(")") + kToken + R"(")";
    const std::vector<Case> cases = {
        {words({"me-rails"}), "/api/cmd_ar_me", Json::parse(R"({"status":0,"token":)" + token + "}"),
         "# raw response (no 'me' object)\n{\"status\":0,\"token\":\"<redacted>\"}\n"},
        {words({"me"}), "/user/me",
         Json::parse(R"({"status":0,"user":{"id":1,"server_identity":{"name":"a","token":)" + token + "}}}"),
         "id\t1\nserver_identity\t{\"name\":\"a\",\"token\":\"<redacted>\"}\n"},
        {words({"settings"}), "/settings/query",
         Json::parse(R"({"status":0,"data":{"token":)" + token + R"(,"nested":{"list":[{"token":5}]}}})"),
         "token\t<redacted>\nnested\t{\"list\":[{\"token\":\"<redacted>\"}]}\n"},
        {words({"market-history-info", "--markets", "SSE", "--trade-day", "2024-01-02"}),
         "/api/cmd_dr_query_market_history_info", Json::parse(R"({"status":0,"markets":[{"token":)" + token + "}]}"),
         "# 1 markets returned\n# --- market 0 ---\n{\"token\":\"<redacted>\"}\n"},
    };
    for (const auto& c : cases) {
        rails.route("GET", c.path, FakeReply::json(c.answer.dump()));
        auto text = run(c.words);
        EXPECT_EQ(text.status, 0) << join(c.words) << text.err;
        EXPECT_EQ(text.out, c.out) << join(c.words);
        // The envelope's data is the answer as received.
        std::vector<std::string> with_json = c.words;
        with_json.push_back("--json");
        auto json = run(with_json);
        // Compared as parsed JSON, not as bytes.
        EXPECT_EQ(Json::parse(json.out)["data"], c.answer) << join(c.words);
    }
}

TEST_F(RailsFixture, LongOrHostilePeerTextIsCutAndInert) {
    // 2 MB of body and of Rails message: 1 KiB of each in either mode, with the size after it.
    const std::string huge(2'000'000, 'x');
    // What any long text becomes: its first 1,024 bytes, an ellipsis and its full size in bytes.
    const std::string cut = std::string(1024, 'x') + "\u2026 (2000000 bytes)";
    rails.route("GET", "/api/cmd_ar_query_formula", FakeReply::json(huge, 500));
    auto status_json = run({"formulas", "--json"});
    EXPECT_EQ(status_json.status, 1);
    // The 500 body is cut in details as well, so the whole envelope stays under 2,000 bytes.
    EXPECT_EQ(Json::parse(status_json.out)["error"]["details"]["body"], cut);
    EXPECT_LT(status_json.out.size(), 2000u);

    // A refusal whose msg is the 2 MB text: the message is cut in text and JSON alike.
    rails.route("GET", "/api/cmd_ar_query_formula", FakeReply::json(Json{{"status", 2}, {"msg", huge}}.dump()));
    auto refused_text = run({"formulas"});
    EXPECT_EQ(refused_text.status, 1);
    EXPECT_EQ(refused_text.err, "qel-cli rails formulas: rails status=2: " + cut + "\n");
    auto refused_json = run({"formulas", "--json"});
    const Json details = Json::parse(refused_json.out)["error"]["details"];
    EXPECT_EQ(details["message"], cut);
    // The body is the whole refusal: 19 bytes of {"status":2,"msg":" before the text and 2 after
    // it, 2,000,021 bytes in all, cut to 1,024 bytes with that size after them.
    const std::string body = details["body"].get<std::string>();
    EXPECT_TRUE(body.starts_with(R"({"status":2,"msg":"xxx)")) << body.substr(0, 40);
    EXPECT_TRUE(body.ends_with("x\u2026 (2000021 bytes)")) << body.substr(1000);
    // Both keep 1,024 bytes and both sizes have seven digits, so the cut body and the cut message
    // are the same length.
    EXPECT_EQ(body.size(), cut.size());
    EXPECT_LT(refused_json.out.size(), 5000u);

    // Terminal control sequences in a Rails message are escaped on standard error, kept in JSON.
    rails.route("GET", "/api/cmd_ar_query_formula",
                FakeReply::json(Json{{"status", 2}, {"msg", "\x1b]0;owned\x07\x1b[2J"}}.dump()));
    auto escaped = run({"formulas"});
    EXPECT_EQ(escaped.err.find('\x1b'), std::string::npos) << escaped.err;
    EXPECT_TRUE(escaped.err.starts_with("qel-cli rails formulas: rails status=2: \\u{1b}]0;owned")) << escaped.err;
}

namespace {

// What a hostile listing answers for one page of `size` records under `member`.
using ListingPeer = std::function<std::string(long page, long size, const std::string& member)>;

// Body text built by concatenation, so records go in exactly as given, unparsed.
std::string listing_page(const std::string& member, long size, const std::function<std::string(long)>& record) {
    std::string body = R"({"status":0,")" + member + R"(":[)";
    for (long i = 0; i < size; ++i) body += (i > 0 ? "," : "") + record(i);
    return body + "]}";
}

// Every page full of page 0's records again.
std::string same_page(long, long size, const std::string& member) {
    return listing_page(member, size, [](long i) { return R"({"id":)" + std::to_string(i) + R"(,"name":"r"})"; });
}

// 7.5 MB of empty texts, a quarter of the body cap, whose values would take about 220 MiB.
std::string dense_page(long, long, const std::string& member) {
    // 2,500,000 empty strings of three bytes each with their commas, built once and reused for
    // every page.
    static const std::string texts = [] {
        std::string out;
        out.reserve(7'500'000);
        for (int i = 0; i < 2'500'000; ++i) out.append(i > 0 ? R"(,"")" : R"("")");
        return out;
    }();
    return R"({"status":0,")" + member + R"(":[)" + texts + "]}";
}

// Full pages of tiny records without ids, or of page 0's ids but one: they end only at the
// memory bound, where each counts two kilobytes: 65,000 records in pages of 5,000.
std::string tiny_without_ids(long, long size, const std::string& member) {
    // Records of "{}" carry no id at all.
    return listing_page(member, size, [](long) { return std::string("{}"); });
}
// Page p's first record has id 1,000,000 + p and the rest repeat ids 1 to size-1, so every page
// adds one new id and the no-new-records check never fires.
std::string one_new_id(long page, long size, const std::string& member) {
    return listing_page(member, size, [page](long i) {
        return R"({"id":)" + std::to_string(i == 0 ? 1000000 + page : i) + "}";
    });
}

void serve_listing(FakeRails& rails, const std::string& path, const std::string& member, ListingPeer peer) {
    // The handler captures by value, so member and peer outlive this call.
    rails.handle("GET", path, [=](const RecordedRequest& req) {
        // A missing page reads as 0.
        const long page = std::stol(req.query_param("page").value_or("0"));
        // The page size is at least 1, whatever the query says.
        const long size = std::max(1L, std::stol(req.query_param("page_size").value_or("1")));
        return FakeReply::json(peer(page, size, member));
    });
}

}  // namespace

// Listings a server never lets end, or whose pages would take too much memory: every command that
// sweeps one stops with a partial result (or its catalogue failure when the records it needs are
// not there) and names why. (Fat records and the bound's arithmetic: tests/protocol; peaks: the
// bench.)
TEST_F(RailsFixture, HostileListingsStopAndSayWhy) {
    constexpr const char* kSources = "/api/cmd_ar_source_code_query2";
    constexpr const char* kRegular = "/api/cmd_ar_query_backtest";
    constexpr const char* kDeployed = "/api/cmd_ar_query_deployed_backtest";
    struct Row {
        std::string what;
        std::vector<std::string> words;
        ListingPeer peer;
        std::vector<std::pair<std::string, std::string>> listings;  // path, member
        int status;
        std::string out_prefix;
        std::string err;
        // Environment set only around this row's run.
        std::map<std::string, std::string> env = {};
    };
    // Page size 3 with same_page: page 0 gives 3 records, page 1 repeats them, and the sweep stops
    // at page 1.
    const std::string repeat_warning = "# WARNING: sweep stopped at page 1 after 3 records: no new records on page 1\n";
    // The failure of a single reply whose values pass the bound.
    const std::string too_large = "json parse: reply holds more than 128 MiB of JSON values";
    // The failure of a whole sweep past the bound.
    const std::string full = "listing holds more than 128 MiB of records";
    // Repeated pages, then a dense first page, then pages only the memory bound stops, each across
    // rails listings, backtest list, the monitor's name lookup and its picker.
    const Row rows[] = {
        {"rails source-codes, the same page again", {"rails", "source-codes", "--page-size", "3"}, same_page,
         {{kSources, "source_codes"}}, 0, "# id\tname\tcategory\tdeployed\tdeployed_backtest_id\n0\tr\t",
         repeat_warning},
        {"rails backtests-list --json", {"rails", "backtests-list", "--page-size", "3", "--json"}, same_page,
         {{kRegular, "backtests"}}, 0,
         R"({"status":"ok","exit_code":0,"data":{"status":0,"backtests":[{"id":0,"name":"r"},)", ""},
        {"rails deployed-backtests", {"rails", "deployed-backtests", "--page-size", "3"}, same_page,
         {{kDeployed, "backtests"}}, 0, "# id\tname\tcategory\tsource_code_id\n0\tr\t", repeat_warning},
        {"backtest list --all", {"backtest", "list", "--all", "--page-size", "3"}, same_page,
         {{kRegular, "backtests"}, {kDeployed, "backtests"}}, 0,
         "# WARNING: catalogue scan stopped early at page 1 (no new records on page 1); results may be INCOMPLETE",
         ""},
        {"backtest monitor looking a name up", {"backtest", "monitor", "nowhere", "--plan-only"}, same_page,
         {{kRegular, "backtests"}, {kDeployed, "backtests"}}, 1, "",
         "qel-cli backtest monitor: backtest catalogue lookup failed: no new records on page 1\n"},
        {"the picker's deployed catalogue", {"backtest", "monitor"}, same_page,
         {{kRegular, "backtests"}, {kDeployed, "backtests"}}, 0, "===== FRAME: BACKTEST PICKER (", "",
         {{"QEL_MONITOR_PICKER_CAPTURE", "1"}}},

        // A first page whose values would take more than a reply may: the command's catalogue failure.
        {"rails backtests-list --json, a dense page", {"rails", "backtests-list", "--json"}, dense_page,
         {{kRegular, "backtests"}}, 1, R"({"status":"error","exit_code":1,"error":{"message":")" + too_large, ""},
        {"backtest list --all, a dense page", {"backtest", "list", "--all"}, dense_page,
         {{kRegular, "backtests"}, {kDeployed, "backtests"}}, 1, "",
         "qel-cli backtest list: cmd_ar_query_backtest failed: " + too_large +
             " (body={\"status\":0,\"backtests\":[\"\""},
        {"backtest monitor looking a name up, a dense page", {"backtest", "monitor", "nowhere", "--plan-only"},
         dense_page, {{kRegular, "backtests"}, {kDeployed, "backtests"}}, 1, "",
         "qel-cli backtest monitor: backtest catalogue lookup failed: " + too_large},
        {"the picker, dense pages", {"backtest", "monitor"}, dense_page,
         {{kRegular, "backtests"}, {kDeployed, "backtests"}}, 1, "",
         "qel-cli backtest monitor: backtest catalogue lookup failed: " + too_large,
         {{"QEL_MONITOR_PICKER_CAPTURE", "1"}}},

        // Pages that never end by themselves stop at the memory bound.
        {"rails deployed-backtests, tiny records without ids", {"rails", "deployed-backtests", "--page-size", "5000"},
         tiny_without_ids, {{kDeployed, "backtests"}}, 0, "# id\tname\tcategory\tsource_code_id\n\t\t\t\n",
         "# WARNING: sweep stopped at page 13 after 65000 records: " + full + "\n"},
        {"rails source-codes --json, one new id a page", {"rails", "source-codes", "--page-size", "5000", "--json"},
         one_new_id, {{kSources, "source_codes"}}, 0,
         R"({"status":"ok","exit_code":0,"data":{"status":0,"source_codes":[)", ""},
        {"backtest list --deployed, one new id a page", {"backtest", "list", "--deployed", "--page-size", "5000"},
         one_new_id, {{kDeployed, "backtests"}}, 0,
         "# WARNING: catalogue scan stopped early at page 13 (" + full + "); results may be INCOMPLETE", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row serves its peer on every listing it names.
        for (const auto& [path, member] : row.listings) serve_listing(rails, path, member, row.peer);
        // Environment values apply to this run only and are removed right after, so later rows run
        // without them.
        for (const auto& [k, v] : row.env) box.set(k, v);
        auto r = box.run(row.words);
        for (const auto& [k, v] : row.env) box.unset(k);
        EXPECT_EQ(r.status, row.status) << r.err.substr(0, 400);
        // Outputs can be large, so only their beginnings are compared and failure messages print
        // at most 400 bytes.
        EXPECT_TRUE(r.out.starts_with(row.out_prefix)) << r.out.substr(0, 400);
        EXPECT_TRUE(r.err.starts_with(row.err)) << r.err.substr(0, 400);
        // When no standard error is expected, any text there fails the row.
        if (row.err.empty()) {
            EXPECT_EQ(r.err, "");
        }
        // The repeated-page JSON row: page 0's three records, incomplete, stopped at page 1 with
        // the reason as last_error.
        if (row.words[1] == "backtests-list" && row.status == 0) {
            const Json data = Json::parse(r.out)["data"];
            EXPECT_EQ(data["backtests"].size(), 3u);
            EXPECT_EQ(data["complete"], false);
            EXPECT_EQ(data["stopped_at_page"], 1);
            EXPECT_EQ(data["last_error"], "no new records on page 1");
        }
        // 13 pages of 5,000 make 65,000 records; the next page would pass the bound, so the sweep
        // stops at page 13.
        if (row.words[1] == "source-codes" && row.words.back() == "--json") {
            const Json data = Json::parse(r.out)["data"];
            EXPECT_EQ(data["source_codes"].size(), 65000u);
            EXPECT_EQ(data["stopped_at_page"], 13);
            EXPECT_EQ(data["last_error"], full);
        }
        // The picker still opens when only the deployed catalogue fails, and names that failure.
        if (row.env.contains("QEL_MONITOR_PICKER_CAPTURE") && row.status == 0) {
            EXPECT_NE(r.out.find("; deployed catalogue failed: no new records on page 1"), std::string::npos) << r.out;
        }
    }
}

namespace {

// `count` members "<prefix>0000000":0, "<prefix>0000001":0 … each after a comma.
std::string many_members(const std::string& prefix, int count) {
    // Each member gets a leading comma and a seven-digit index, so prefix "k" and index 42 give
    // ,"k0000042":0; the text can follow any first member.
    std::string out;
    for (int i = 0; i < count; ++i) fmt::format_to(std::back_inserter(out), R"(,"{}{:07}":0)", prefix, i);
    return out;
}

}  // namespace

// Replies holding objects of 100,000 distinct keys (about 1.4 MB) are read whole and in the order
// received, and each command that reads one answers as it would without the extra members: the
// text renderings, --json, the listings, the picker, and an error reply whose keys hold the token.
TEST_F(RailsFixture, ManyKeyRepliesAreReadInTheOrderReceived) {
    // 100,000 keys of 14 bytes each with their commas.
    constexpr int kKeys = 100000;
    const std::string keys = many_members("k", kKeys);
    // A backtest record with id 5 first, the extra keys, then the members the listings and the
    // picker read.
    const std::string record = R"({"id":5)" + keys +
                               R"(,"name":"wide","back_test_state":1,"granularity":300,"strategy":{"name":"wide"},)"
                               R"("universe_in":{"n":{"markets":["SSE"],"securities":[["600000"]]}}})";
    std::string settings_lines;
    // The expected settings lines, one per key in order.
    for (int i = 0; i < kKeys; ++i) settings_lines += fmt::format("k{:07}\t0\n", i);
    struct Row {
        std::string what;
        std::vector<std::string> words;
        std::vector<std::pair<std::string, std::string>> answers;  // path, body
        int status;
        std::string out;  // the whole output, or how it starts when `prefix`
        bool prefix = false;
        std::map<std::string, std::string> env = {};
    };
    // The text rendering of this user holds just id and account.
    const std::string me = R"({"status":0,"user":{"id":1)" + keys + R"(,"account":"ada"}})";
    std::string rule;
    // 105 box-drawing characters; with the 13 of "backtests (1)" they fill the 118 columns of a
    // picker line.
    for (int i = 0; i < 105; ++i) rule += "─";
    // Cells left-aligned in widths 9, 64, 11, 11, 13 and 10, 118 columns between the borders.
    auto picker_line = [](auto... cells) { return fmt::format("│{:<9}{:<64}{:<11}{:<11}{:<13}{:<10}│\n", cells...); };
    // The deployed listing is empty, so only the regular record shows.
    const std::string empty_listing = R"({"status":0,"backtests":[]})";
    // Each row is a command, the bodies it gets, and its expected exit status and output.
    const Row rows[] = {
        {"rails me", {"rails", "me"}, {{"/user/me", me}}, 0, "id\t1\naccount\tada\n"},
        {"rails me --json", {"rails", "me", "--json"}, {{"/user/me", me}}, 0,
         R"({"status":"ok","exit_code":0,"data":)" + me + "}\n"},
        {"rails users",
         {"rails", "users"},
         {{"/api/cmd_ar_query_users", R"({"status":0,"users":[{"id":7)" + keys + R"(,"account":"ada"}]})"}},
         0,
         "# id\taccount\tuuid\tfirstname\tlastname\temail\n7\tada\t\t\t\t\n"},
        // The first key comes again among the others: it keeps its place and takes the later value.
        {"rails settings", {"rails", "settings"}, {{"/settings/query", R"({"status":0,"data":{"k0000000":1)" + keys + "}}"}},
         0, settings_lines},
        {"rails source-codes --json",
         {"rails", "source-codes", "--json"},
         {{"/api/cmd_ar_source_code_query2", R"({"status":0,"source_codes":[)" + record + "]}"}},
         0,
         R"({"status":"ok","exit_code":0,"data":{"status":0,"source_codes":[)" + record + R"(],"complete":true}})" "\n"},
        {"backtest list --all",
         {"backtest", "list", "--all"},
         {{"/api/cmd_ar_query_backtest", R"({"status":0,"backtests":[)" + record + "]}"},
          {"/api/cmd_ar_query_deployed_backtest", empty_listing}},
         0,
         "# id\tname\tdeployed\tmarket\tcode\tgranularity\tstate\n5\twide\tno\tSSE\t600000\t300\tFINISHED\n"},
        {"the picker",
         {"backtest", "monitor"},
         {{"/api/cmd_ar_query_backtest", R"({"status":0,"backtests":[)" + record + "]}"},
          {"/api/cmd_ar_query_deployed_backtest", empty_listing}},
         0,
         "===== FRAME: BACKTEST PICKER (1 rows) =====\n┌backtests (1)" + rule + "┐\n" +
             picker_line("id", "name", "state", "market", "source", "deployed?") +
             picker_line("5", "wide", "FINISHED", "SSE", "", "no"),
         true,
         {{"QEL_MONITOR_PICKER_CAPTURE", "1"}}},
        // Every key holds the token: the quoted body shows none of them, and the redaction is one pass.
        {"an error reply whose keys hold the token",
         {"rails", "me-rails", "--json"},
         {{"/api/cmd_ar_me", R"({"status":1)" + many_members(kToken, kKeys) + "}"}},
         1,
         R"x({"status":"error","exit_code":1,"error":{"message":"rails status=1: (no error message)","details":{)x"
         R"x("variant":"rails_status","status":1,"message":"(no error message)",)x"
         R"x("body":"{\"status\":1,\"<redacted>0000000\":0,\"<redacted>0000001\":0,)x",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row routes its own bodies before running.
        for (const auto& [path, body] : row.answers) rails.route("GET", path, FakeReply::json(body));
        for (const auto& [k, v] : row.env) box.set(k, v);
        auto r = box.run(row.words);
        for (const auto& [k, v] : row.env) box.unset(k);
        EXPECT_EQ(r.status, row.status) << r.err.substr(0, 400);
        // A full comparison unless the row gives only a prefix.
        EXPECT_TRUE(row.prefix ? r.out.starts_with(row.out) : r.out == row.out) << r.out.substr(0, 400);
        EXPECT_EQ(r.err, "");
        // No row's output carries the raw token, the error reply included, where every key held
        // it.
        EXPECT_EQ(r.out.find(kToken), std::string::npos);
    }
}

namespace {

struct SweepCase {
    std::string name;
    std::vector<std::string> args;
    std::vector<int> sizes;
    std::map<int, std::vector<FakeReply>> failures;
    int status;
    // The page parameters requested, in order.
    std::vector<std::string> pages;
    std::string data;  // the envelope's data, or the error message
    // Standard error in text mode.
    std::string warning;
};

// A 500 reply with the given body, one scripted failure.
FakeReply fail(std::string body) { return FakeReply::json(std::move(body), 500); }

// The records PageScript serves from `from` up to `to`, as JSON text.
std::string ids(int from, int to) {
    Json a = Json::array();
    for (int i = from; i < to; ++i) a.push_back({{"id", i}, {"name", "r"}});
    return a.dump();
}

// Sweeps of source-codes: a short or empty page ends one, page size 0 ends only on an empty page,
// each page is tried at most twice, and a later page failing twice keeps what came before while
// page 0 failing twice fails the command with the last error.
const SweepCase kSweeps[] = {
    {"short last page", words({"--page-size", "3"}), {3, 3, 1}, {}, 0, {"0", "1", "2"},
     R"({"status":0,"source_codes":)" + ids(0, 7) + R"(,"complete":true})", ""},
    {"empty last page", words({"--page-size", "3"}), {3, 0}, {}, 0, {"0", "1"},
     R"({"status":0,"source_codes":)" + ids(0, 3) + R"(,"complete":true})", ""},
    {"page size 0 goes on while pages hold records", words({"--page-size", "0"}), {1, 2, 0}, {}, 0, {"0", "1", "2"},
     R"({"status":0,"source_codes":)" + ids(0, 3) + R"(,"complete":true})", ""},
    {"a retry that succeeds", words({"--page-size", "3"}), {3, 1}, {{1, {fail("x")}}}, 0, {"0", "1", "1"},
     R"({"status":0,"source_codes":)" + ids(0, 4) + R"(,"complete":true})", ""},
    {"a later page failing twice", words({"--page-size", "3"}), {3, 3, 1}, {{1, {fail("first"), fail("second")}}}, 0,
     {"0", "1", "1"},
     R"({"status":0,"source_codes":)" + ids(0, 3) +
         R"(,"complete":false,"stopped_at_page":1,"last_error":"http status 500: second"})",
     "# WARNING: sweep stopped at page 1 after 3 records: http status 500\n"},
    {"page 0 failing twice", words({"--page-size", "3"}), {3},
     {{0, {fail("first"), FakeReply::json(R"({"status":4,"msg":"busy"})")}}}, 1, {"0", "0"}, "rails status=4: busy",
     ""},
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

struct RailsSweepTable : RailsFixture, ::testing::WithParamInterface<SweepCase> {};

}  // namespace

// Each case runs in both modes.
TEST_P(RailsSweepTable, WalksThePagesAndReportsAPartialResult) {
    const SweepCase& c = GetParam();
    for (bool json : {true, false}) {
        // Requests are cleared and the script reinstalled on each pass, so the pages requested and
        // the failure queues start afresh.
        rails.clear_requests();
        PageScript{"source_codes", c.sizes, c.failures}.install(rails, "/api/cmd_ar_source_code_query2");
        std::vector<std::string> args{"source-codes"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (json) args.push_back("--json");
        auto r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(pages_requested(rails), c.pages);
        // Every request carries the page size given, 0 included.
        for (const auto& req : rails.requests()) EXPECT_EQ(req.query_param("page_size"), c.args[1]);
        if (c.status != 0) {
            if (json) {
                EXPECT_EQ(Json::parse(r.out)["error"]["message"], c.data);
            } else {
                EXPECT_EQ(r.err, "qel-cli rails source-codes: " + c.data + "\n");
            }
            // A failed sweep has no table or envelope data to check.
            continue;
        }
        if (json) {
            EXPECT_EQ(r.out, R"({"status":"ok","exit_code":0,"data":)" + c.data + "}\n");
            EXPECT_EQ(r.err, "");
        } else {
            // The text table has five columns, only id and name filled by these records.
            std::string table = "# id\tname\tcategory\tdeployed\tdeployed_backtest_id\n";
            const Json data = Json::parse(c.data);
            for (const auto& rec : data["source_codes"]) table += std::to_string(rec["id"].get<int>()) + "\tr\t\t\t\n";
            EXPECT_EQ(r.out, table);
            EXPECT_EQ(r.err, c.warning);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, RailsSweepTable, ::testing::ValuesIn(kSweeps),
                         [](const ::testing::TestParamInfo<SweepCase>& info) {
                             return test_name(info.index, {info.param.name});
                         });

TEST_F(RailsFixture, BacktestListingsSweepTheirCataloguesUnlessAPageIsGiven) {
    // 200 regular records then 5, and 2 deployed ones.
    PageScript{"backtests", {200, 5}, {}}.install(rails, "/api/cmd_ar_query_backtest");
    PageScript{"backtests", {2}, {}}.install(rails, "/api/cmd_ar_query_deployed_backtest");
    // Without --page the listing sweeps; the default page size 200 makes page 0 full and page 1
    // short, so 205 records come in two requests.
    auto all = run({"backtests-list", "--name", "bt_*", "--json"});
    ASSERT_EQ(all.status, 0) << all.err;
    auto data = Json::parse(all.out)["data"];
    EXPECT_EQ(data["backtests"].size(), 205u);
    EXPECT_EQ(data["complete"], true);
    EXPECT_EQ(pages_requested(rails), (std::vector<std::string>{"0", "1"}));
    // The name filter goes out on every page.
    for (const auto& req : rails.requests()) EXPECT_EQ(req.query_param("name"), "bt_*");

    rails.clear_requests();
    auto deployed = run({"deployed-backtests"});
    EXPECT_EQ(deployed.status, 0);
    // The deployed listing's two records in its four columns.
    EXPECT_EQ(deployed.out, "# id\tname\tcategory\tsource_code_id\n0\tr\t\t\n1\tr\t\t\n");

    // One page: one request, no retry, the raw answer.
    rails.clear_requests();
    // Two replies queued for the path: a 503, then a success holding an extra "total".
    rails.route("GET", "/api/cmd_ar_query_backtest", {FakeReply::json("x", 503), FakeReply::json(R"({"status":0,"backtests":[],"total":9})")});
    auto failed = run({"backtests-list", "--page", "3"});
    EXPECT_EQ(failed.status, 1);
    // With --page there is a single request and no retry, so the 503 ends the run with exit 1.
    EXPECT_EQ(rails.requests().size(), 1u);
    auto one = run({"backtests-list", "--page", "3", "--json"});
    // The next run gets the second reply, printed as received, with no complete or stopped_at_page
    // members added.
    EXPECT_EQ(one.out, R"({"status":"ok","exit_code":0,"data":{"status":0,"backtests":[],"total":9}})" "\n");
    // Page 3 with the default page size 200.
    EXPECT_EQ(rails.requests().back().target,
              std::string("/api/cmd_ar_query_backtest?token=") + kEncodedToken + "&page=3&page_size=200");
}

TEST_F(RailsFixture, MarketListIsTrimmedOfUnicodeWhiteSpace) {
    rails.route("GET", "/api/cmd_dr_query_market_history_info", FakeReply::json(R"({"status":0,"markets":[]})"));
    struct Case {
        std::string markets;
        std::string sent;
    };
    // Commas split; white space, no-break, em and ideographic spaces included, is trimmed; empty
    // entries drop; duplicates and inner spaces stay; quotes are escaped in the JSON array; and a
    // zero-width space stays.
    const Case cases[] = {
        {" SHFE, ,SSE", R"(["SHFE","SSE"])"},
        {",,", "[]"},
        {" \t ", "[]"},
        {"\u00a0SHFE\u3000,\u2003SSE\u00a0", R"(["SHFE","SSE"])"},
        {"SSE,SSE", R"(["SSE","SSE"])"},
        {"a b, c", R"(["a b","c"])"},
        {"上海,\"q\"", R"(["上海","\"q\""])"},
        {"\u200bX", "[\"\u200bX\"]"},  // a zero-width space is not white space
    };
    for (const auto& c : cases) {
        rails.clear_requests();
        auto r = run({"market-history-info", "--markets", c.markets, "--trade-day", "2024-03-01"});
        EXPECT_EQ(r.status, 0) << c.markets;
        ASSERT_EQ(rails.requests().size(), 1u);
        // The markets go out as a JSON array in the query, compared here decoded.
        EXPECT_EQ(rails.requests()[0].query_param("markets"), c.sent) << c.markets;
        EXPECT_EQ(rails.requests()[0].query_param("trade_day"), "2024-03-01");
    }
}

namespace {

struct BadWords {
    std::vector<std::string> args;
};

// Missing required options, pages that are negative, hex, 2^32 or fractional, a negative count, an
// option the word does not take, and an unknown word; 4,294,967,295 passes in the request table.
const BadWords kBadWords[] = {
    {words({"source-code-get"})},
    {words({"futures", "--commodity", "cu"})},
    {words({"market-history-info", "--markets", "A"})},
    {words({"backtest-log"})},
    {words({"read-config"})},
    {words({"source-codes", "--page", "-1"})},
    {words({"source-codes", "--page", "0x10"})},
    {words({"backtests-list", "--page", "4294967296"})},
    {words({"deployed-backtests", "--page-size", "1.5"})},
    {words({"backtest-log", "--session-id", "S", "--n", "-2"})},
    {words({"brokers", "--page", "1"})},
    {words({"no-such-word"})},
};

void PrintTo(const BadWords& c, std::ostream* os) { *os << join(c.args); }

struct RailsParseErrors : RailsFixture, ::testing::WithParamInterface<BadWords> {};

}  // namespace

TEST_P(RailsParseErrors, NeverReachTheServer) {
    auto r = run(GetParam().args);
    // Usage failures exit 2, write nothing to standard output and something to standard error.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
    // Nothing reaches the server.
    EXPECT_TRUE(rails.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Words, RailsParseErrors, ::testing::ValuesIn(kBadWords), row_name<BadWords>);

TEST_F(RailsFixture, HelpNamesEveryWordAndItsEndpoint) {
    // With no word the usage, naming words and endpoints, goes to standard error with exit 2.
    auto alone = run({});
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.out, "");
    EXPECT_NE(alone.err.find("master-structures"), std::string::npos) << alone.err;
    EXPECT_NE(alone.err.find("/api/cmd_ar_source_code_query2"), std::string::npos) << alone.err;

    // Asking for help succeeds and prints to standard output.
    auto me_help = run({"me", "--help"});
    EXPECT_EQ(me_help.status, 0);
    EXPECT_NE(me_help.out.find("Emit `--json` envelope on stdout instead of human-readable text"), std::string::npos);
    auto brokers_help = run({"brokers", "--help"});
    EXPECT_NE(brokers_help.out.find("--json"), std::string::npos);
    // Both words offer --json, but brokers' help describes it in other words.
    EXPECT_EQ(brokers_help.out.find("Emit `--json`"), std::string::npos) << brokers_help.out;
}

}  // namespace rails_cmd
