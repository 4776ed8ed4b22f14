// Catalogue wrappers and paged sweeps against the fake Rails server.

#include "fakes/fake_rails.hpp"
#include "protocol/rails.hpp"
#include "protocol/rails_test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

using namespace qel::protocol;
using qel::fakes::FakeRails;
using qel::fakes::FakeReply;
using qel::fakes::RecordedRequest;
using qel::protocol::test::direct_client;
using qel::protocol::test::run_sync;

namespace {

std::vector<std::string> targets(const FakeRails& rails) {
    std::vector<std::string> out;
    for (const auto& r : rails.requests()) out.push_back(r.target);
    return out;
}

// A catalogue page of n records whose ids are first, first+1, …
std::string page_of(int first, int n) {
    Json page = Json::object();
    page["status"] = 0;
    page["backtests"] = Json::array();
    for (int i = 0; i < n; ++i) page["backtests"].push_back(Json{{"id", first + i}});
    return page.dump();
}

// Serves the catalogue page by page: sizes[page] records, after failures[page] failed answers.
struct CatalogueScript {
    std::vector<int> sizes;
    std::map<int, std::vector<FakeReply>> failures;

    void install(FakeRails& rails, const std::string& path) {
        auto state = std::make_shared<CatalogueScript>(*this);
        rails.handle("GET", path, [state](const RecordedRequest& req) {
            const int page = std::stoi(req.query_param("page").value_or("-1"));
            auto& fails = state->failures[page];
            if (!fails.empty()) {
                FakeReply reply = fails.front();
                fails.erase(fails.begin());
                return reply;
            }
            int first = 0;
            for (int p = 0; p < page && p < static_cast<int>(state->sizes.size()); ++p) first += state->sizes[p];
            const int n = page < static_cast<int>(state->sizes.size()) ? state->sizes[page] : 0;
            return FakeReply::json(page_of(first, n));
        });
    }
};

std::string describe(const std::expected<BacktestSweep, RailsError>& r) {
    if (!r) return r.error().message();
    std::string s = fmt::format("records={} complete={}", r->records.size(), r->complete);
    if (r->stopped_at_page) s += fmt::format(" stopped_at_page={}", *r->stopped_at_page);
    if (r->last_error) s += fmt::format(" last_error={}", *r->last_error);
    return s;
}

}  // namespace

TEST(RailsCatalogue, WrappersSendTheirPathsAndPairs) {
    FakeRails rails;
    const std::string ok = R"({"status":0,"backtests":[{"id":42}]})";
    for (const char* path : {"/user/me", "/api/cmd_ar_me", "/api/cmd_ar_query_users", "/api/cmd_ar_source_code_query2",
                             "/api/cmd_ar_query_backtest", "/api/cmd_ar_query_deployed_backtest"}) {
        rails.route("GET", path, FakeReply::json(ok));
    }
    auto client = direct_client(rails.base_url() + "/");
    ASSERT_TRUE(run_sync(client.user_me()));
    ASSERT_TRUE(run_sync(client.cmd_ar_me()));
    ASSERT_TRUE(run_sync(client.query_users(std::nullopt)));
    ASSERT_TRUE(run_sync(client.query_users("")));
    ASSERT_TRUE(run_sync(client.query_users("li*")));
    ASSERT_TRUE(run_sync(client.source_code_query(3, 500, std::nullopt)));
    ASSERT_TRUE(run_sync(client.source_code_query(0, 10, "mom entum")));
    ASSERT_TRUE(run_sync(client.query_backtest_page(BacktestPageQuery("bt_?", 2, 200))));
    ASSERT_TRUE(run_sync(client.query_deployed_backtest_page(BacktestPageQuery(std::nullopt, 0, 0))));
    auto by_id = run_sync(client.query_backtest_by_id("42"));
    ASSERT_TRUE(by_id);
    ASSERT_EQ(by_id->size(), 1u);
    EXPECT_EQ((*by_id)[0]["id"], 42);
    ASSERT_TRUE(run_sync(client.query_deployed_backtest_by_id(std::uint32_t{7})));

    const std::vector<std::string> expected = {
        "/user/me?token=t",
        "/api/cmd_ar_me?token=t",
        "/api/cmd_ar_query_users?token=t",
        "/api/cmd_ar_query_users?token=t&pattern=",
        "/api/cmd_ar_query_users?token=t&pattern=li%2A",
        "/api/cmd_ar_source_code_query2?token=t&page=3&page_size=500",
        "/api/cmd_ar_source_code_query2?token=t&page=0&page_size=10&name=mom%20entum",
        "/api/cmd_ar_query_backtest?token=t&page=2&page_size=200&name=bt_%3F",
        "/api/cmd_ar_query_deployed_backtest?token=t&page=0&page_size=0",
        "/api/cmd_ar_query_backtest?token=t&id=42&page_size=1",
        "/api/cmd_ar_query_deployed_backtest?token=t&id=7&page_size=1",
    };
    EXPECT_EQ(targets(rails), expected);
    for (const auto& r : rails.requests()) EXPECT_EQ(r.header("Authorization"), "bearer t");
}

TEST(RailsCatalogue, WrappersApplyTheStatusCheck) {
    FakeRails rails;
    auto client = direct_client(rails.base_url());
    rails.route("GET", "/user/me", FakeReply::json(R"({"status":2,"errmsg":"expired token"})"));
    EXPECT_EQ(run_sync(client.user_me()).error().message(),
              R"(rails status=2: expired token (body={"status":2,"errmsg":"expired token"}))");
    rails.route("GET", "/api/cmd_ar_query_backtest", FakeReply::json(R"({"status":0,"backtests":{"id":1}})"));
    auto none = run_sync(client.query_backtest_by_id("1"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    rails.route("GET", "/api/cmd_ar_query_backtest", FakeReply::json("", 204));
    EXPECT_EQ(run_sync(client.query_backtest_by_id("1")).error().message(),
              R"(rails status=0: (no error message) (body={"status":0}))");
}

TEST(RailsSweep, WalksPagesUntilAShortOne) {
    struct Case {
        std::uint32_t page_size;
        std::vector<int> sizes;
        std::string expected;
        std::size_t requests;
    };
    const Case cases[] = {
        {200, {200, 200, 17}, "records=417 complete=true", 3},
        {200, {200, 0}, "records=200 complete=true", 2},
        {200, {0}, "records=0 complete=true", 1},
        {3, {5, 3, 3, 2}, "records=13 complete=true", 4},  // a page above page_size still continues
        {0, {1, 2, 0}, "records=3 complete=true", 3},
    };
    for (const auto& c : cases) {
        FakeRails rails;
        CatalogueScript{c.sizes, {}}.install(rails, "/api/cmd_ar_query_backtest");
        auto client = direct_client(rails.base_url());
        auto r = run_sync(client.query_backtests_all(c.page_size, std::nullopt));
        EXPECT_EQ(describe(r), c.expected);
        EXPECT_EQ(rails.requests().size(), c.requests);
        for (const auto& req : rails.requests()) EXPECT_EQ(req.query_param("page_size"), std::to_string(c.page_size));
        if (r) {
            for (std::size_t i = 0; i < r->records.size(); ++i) ASSERT_EQ(r->records[i]["id"], i);
        }
    }
}

TEST(RailsSweep, RetriesAFailedPageOnceAtOnce) {
    const auto fail = [](std::string body) { return FakeReply::json(std::move(body), 500); };
    const auto rails_fail = FakeReply::json(R"({"status":1,"msg":"busy"})");
    struct Case {
        std::string name;
        std::map<int, std::vector<FakeReply>> failures;
        std::string expected;
        std::vector<std::string> pages;  // page of each request, in order
    };
    const Case cases[] = {
        {"later page twice", {{2, {fail("first"), fail("second")}}},
         "records=400 complete=false stopped_at_page=2 last_error=http status 500: second", {"0", "1", "2", "2"}},
        {"later page once", {{1, {fail("first")}}}, "records=417 complete=true", {"0", "1", "1", "2"}},
        {"status 1 counts", {{0, {rails_fail}}}, "records=417 complete=true", {"0", "0", "1", "2"}},
        {"first page twice", {{0, {fail("first"), rails_fail}}},
         R"(rails status=1: busy (body={"status":1,"msg":"busy"}))", {"0", "0"}},
        {"dropped connection", {{1, {FakeReply::dropped(), FakeReply::dropped()}}},
         "records=200 complete=false stopped_at_page=1 last_error=transport: Empty reply from server", {"0", "1", "1"}},
    };
    for (const auto& c : cases) {
        FakeRails rails;
        CatalogueScript{{200, 200, 17}, c.failures}.install(rails, "/api/cmd_ar_query_deployed_backtest");
        auto client = direct_client(rails.base_url());
        auto r = run_sync(client.query_deployed_backtests_all(200, "n*"));
        EXPECT_EQ(describe(r), c.expected) << c.name;
        std::vector<std::string> pages;
        for (const auto& req : rails.requests()) {
            pages.push_back(req.query_param("page").value_or("?"));
            EXPECT_EQ(req.query_param("name"), "n*");
        }
        EXPECT_EQ(pages, c.pages) << c.name;
    }
}

TEST(RailsSweep, OneRoutineServesEveryListingByItsMember) {
    FakeRails rails;
    rails.handle("GET", "/api/cmd_ar_source_code_query2", [](const RecordedRequest& req) {
        const int page = std::stoi(req.query_param("page").value_or("-1"));
        Json body = {{"status", 0}, {"backtests", page < 3 ? Json::array({1, 2}) : Json::array()},
                     {"source_codes", Json::array()}};
        for (int i = 0; i < (page == 0 ? 2 : 1); ++i) body["source_codes"].push_back({{"id", page * 10 + i}});
        return FakeReply::json(body.dump());
    });
    auto client = direct_client(rails.base_url());
    auto r = run_sync(client.query_source_codes_all(2, "s*"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(describe(r), "records=3 complete=true");
    EXPECT_EQ(Json(r->records).dump(), R"([{"id":0},{"id":1},{"id":10}])");
    EXPECT_EQ(targets(rails), (std::vector<std::string>{"/api/cmd_ar_source_code_query2?token=t&page=0&page_size=2&name=s%2A",
                                                       "/api/cmd_ar_source_code_query2?token=t&page=1&page_size=2&name=s%2A"}));

    // Any path and member through the one routine.
    PagedQuery query;
    query.path = "/api/cmd_ar_source_code_query2";
    query.page_size = 2;
    auto by_member = run_sync(client.sweep_pages(query, "backtests"));
    ASSERT_TRUE(by_member);
    EXPECT_EQ(Json(by_member->records).dump(), "[1,2,1,2,1,2]");
    EXPECT_TRUE(by_member->complete);
}

TEST(ListingBound, StopsAtAPageWithNothingNewOrPastTheBytes) {
    const std::size_t mib = std::size_t{1} << 20;
    auto ids = [](std::vector<Json> list) { return list; };
    struct Step {
        std::vector<Json> records;
        std::size_t bytes;
        std::string stop;  // empty: kept
    };
    struct Case {
        std::string name;
        std::size_t cap;
        std::vector<Step> steps;
    };
    const Json a = {{"id", 1}}, b = {{"id", 2}}, b_text = {{"id", "2"}}, c = {{"id", 3}};
    const Json no_id = {{"name", "x"}};
    const Case cases[] = {
        {"the same page again", 8 * mib, {{ids({a, b}), 10, ""}, {ids({b, a}), 10, "no new records on page 1"}}},
        {"one new record is enough", 8 * mib, {{ids({a, b}), 10, ""}, {ids({b, c}), 10, ""}}},
        {"a number and its text are one id", 8 * mib, {{ids({a, b}), 10, ""}, {ids({b_text}), 10, "no new records on page 1"}}},
        {"records without an id are never taken for seen", 8 * mib, {{ids({no_id}), 10, ""}, {ids({no_id, 7}), 10, ""}}},
        {"an empty page is for the sweep to end", 8 * mib, {{ids({a}), 10, ""}, {{}, 10, ""}}},
        {"up to the cap is kept, past it is not", 2 * mib,
         {{ids({a}), mib, ""}, {ids({b}), mib, ""}, {ids({c}), 1, "listing larger than 2 MiB"}}},
        {"a refused page holds nothing", 2 * mib,
         {{ids({a}), mib, ""}, {ids({b}), mib + 1, "listing larger than 2 MiB"}, {ids({c}), mib, ""}}},
    };
    for (const auto& c : cases) {
        ListingBound bound(c.cap);
        for (std::size_t page = 0; page < c.steps.size(); ++page) {
            const Step& step = c.steps[page];
            auto stop = bound.admit(static_cast<std::uint32_t>(page), step.records, step.bytes);
            EXPECT_EQ(stop.value_or(""), step.stop) << c.name << " page " << page;
        }
    }
    EXPECT_EQ(ListingBound().admit(0, {Json{{"id", 1}}}, kSweepBodyCap + 1), "listing larger than 256 MiB");
}

TEST(RailsSweep, EndlessFullPagesStopWithAPartialResult) {
    struct Case {
        std::string name;
        int period;  // page p serves the ids of page p % period
        std::string expected;
        std::size_t requests;
    };
    const Case cases[] = {
        {"the same page for ever", 1, "records=3 complete=false stopped_at_page=1 last_error=no new records on page 1", 2},
        {"two pages in turn", 2, "records=6 complete=false stopped_at_page=2 last_error=no new records on page 2", 3},
    };
    for (const auto& c : cases) {
        FakeRails rails;
        rails.handle("GET", "/api/cmd_ar_query_backtest", [period = c.period](const RecordedRequest& req) {
            const int page = std::stoi(req.query_param("page").value_or("0"));
            return FakeReply::json(page_of((page % period) * 3, 3));
        });
        auto client = direct_client(rails.base_url());
        auto r = run_sync(client.query_backtests_all(3, std::nullopt));
        EXPECT_EQ(describe(r), c.expected) << c.name;
        EXPECT_EQ(rails.requests().size(), c.requests) << c.name;
        ASSERT_TRUE(r);
        EXPECT_EQ(r->last_error_brief, r->last_error);
    }

    // New records for ever, 300 KiB of body each: the bytes end it (a small cap here; the
    // sweeps' own is pinned above and measured by bench_rails_hostile).
    FakeRails rails;
    const std::string pad(300 << 10, ' ');
    rails.handle("GET", "/api/cmd_ar_source_code_query2", [pad](const RecordedRequest& req) {
        const int page = std::stoi(req.query_param("page").value_or("0"));
        std::string body = R"({"status":0,"source_codes":[)";
        for (int i = 0; i < 2; ++i) body += (i ? "," : "") + fmt::format(R"({{"id":{}{}}})", page * 2 + i, pad);
        return FakeReply::json(body + "]}");
    });
    PagedQuery query;
    query.path = "/api/cmd_ar_source_code_query2";
    query.page_size = 2;
    auto client = direct_client(rails.base_url());
    auto r = run_sync(client.sweep_pages(query, "source_codes", ListingBound(std::size_t{1} << 20)));
    EXPECT_EQ(describe(r), "records=2 complete=false stopped_at_page=1 last_error=listing larger than 1 MiB");
    EXPECT_EQ(rails.requests().size(), 2u);
}
