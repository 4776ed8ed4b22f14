// `query by-time-range`: one series read through the time-range request, in sub-windows planned
// from the expected bar count when --max-bars is set, merged into one result.

#include "cli/cmd/connect.hpp"
#include "cli/cmd/query.hpp"
#include "cli/cmd/query_common.hpp"
#include "cli/cmd/reply_errors.hpp"
#include "cli/cmd/time_values.hpp"
#include "cli/cmd/util.hpp"
#include "cli/json_envelope.hpp"
#include "client/ws_client.hpp"
#include "protocol/index_serializer.hpp"
#include "protocol/messages.hpp"
#include "tradetime/barcount.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <span>
#include <string_view>
#include <unordered_set>

namespace qel::cli {

namespace {

// Passed to every report and session helper in this file, so each usage, connection and server
// error of this command names the same subcommand.
constexpr const char* kRangeLabel = "query by-time-range";

// The windows are planned before the session is read, so an impossible plan is a usage error that
// costs no connection.
std::expected<std::vector<tradetime::QueryWindow>, std::string> plan_windows(const std::string& market,
                                                                             const ByTimeRangeArgs& args) {
    // The planner works on a round-the-clock calendar for the market. Each window it returns
    // becomes one request in run_by_time_range, sent in the returned order.
    auto plan = tradetime::plan_query_chunks(tradetime::MarketCalendar::round_the_clock(market), args.granularity,
                                             args.from, args.to, args.max_bars);
    if (plan) return std::move(*plan);
    // A zero granularity gets its own message naming the option to change. Every other planner
    // error is wrapped around the planner's own text.
    if (plan.error().kind() == tradetime::TimeErrorKind::ZeroGranularity) {
        return std::unexpected("--max-bars needs a non-zero --granularity");
    }
    return std::unexpected(fmt::format("cannot split --from/--to by --max-bars: {}", plan.error().message()));
}

// Identity of a row across all replies: the same market, code and time count as one row, whichever
// batch or reply each came from. The two views borrow text owned by the replies.
struct RowKey {
    std::string_view market;
    std::string_view code;
    std::uint64_t time;
    bool operator==(const RowKey&) const = default;
};

struct RowKeyHash {
    std::size_t operator()(const RowKey& k) const noexcept {
        std::size_t h = std::hash<std::string_view>{}(k.market);
        // Mixes each field's hash into the running value with the golden-ratio constant and shifts
        // of that value. Swapping market and code then gives a different hash, where a plain XOR
        // would not.
        h ^= std::hash<std::string_view>{}(k.code) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h ^ (std::hash<std::uint64_t>{}(k.time) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};

// Windows meet at their edges, and a server may repeat the edge row in both: keep the first of each
// (market, code, time), then order by time, equal times in arrival order. The views point into
// `replies`, which must outlive them.
std::vector<protocol::IndexRow> merge_windows(const std::vector<protocol::IndexRows>& replies) {
    // Counting every row first lets the output vector and the seen-set each reserve once, so
    // neither reallocates nor rehashes during the scan.
    std::size_t total = 0;
    for (const auto& r : replies) total += r.size();
    std::vector<protocol::IndexRow> rows;
    rows.reserve(total);
    {
        // The set lives only in this block, so its buckets are freed before the sort runs.
        std::unordered_set<RowKey, RowKeyHash> seen;
        seen.reserve(total);
        // Replies are scanned in window order, so when an edge row comes back in two windows the
        // copy from the earlier window is kept. For example, windows ending and starting at time
        // 100 that both return the row at 100 yield it once, from the first reply.
        for (const auto& reply : replies) {
            for (const auto row : reply) {
                // insert reports false for a key already present, and such a row is dropped.
                if (seen.insert(RowKey{row.market(), row.code(), row.time()}).second) rows.push_back(row);
            }
        }
    }
    // Times are compared as signed 64-bit values rather than as the unsigned stored tags.
    auto by_time = [](const protocol::IndexRow& a, const protocol::IndexRow& b) {
        return static_cast<std::int64_t>(a.time()) < static_cast<std::int64_t>(b.time());
    };
    // The sort runs only when the kept rows are out of order. Stable sorting keeps equal times in
    // the order they were kept: window order, then row order within a reply.
    if (!std::is_sorted(rows.begin(), rows.end(), by_time)) std::stable_sort(rows.begin(), rows.end(), by_time);
    return rows;
}

}  // namespace

// The defaults declared here (86400, SampleQuote, global, 0) are repeated as value_or fallbacks in
// from_parsed, so a change to one must be made in both.
void ByTimeRangeArgs::define_options(CommandDef& cmd) {
    cmd.positional("market_code", "`MARKET/CODE` — e.g. `NYMEX/CL<00>`").required();
    cmd.repeated("field", "");
    // Both time options are checked by time_value_check during parsing, and from_parsed parses
    // them again to store the milliseconds.
    cmd.text("from", "`from_time_tag` (required) — Unix milliseconds (UTC epoch × 1000), integer")
        .check(time_value_check)
        .required();
    cmd.text("to", "`to_time_tag` (required) — Unix milliseconds (UTC epoch × 1000), integer")
        .check(time_value_check)
        .required();
    cmd.integer("granularity", IntKind::U32, "").default_value("86400");
    cmd.text("qualified_name",
             "Qualified-name — bare `SampleQuote` or full `global::SampleQuote` (the `namespace::` prefix is "
             "auto-split, overriding `--namespace`)")
        .default_value("SampleQuote");
    cmd.text("namespace", "").default_value("global");
    cmd.integer("revision", IntKind::U32, "");
    // The second, longer text adds how edge repeats are merged and how bars are counted.
    cmd.integer("max_bars", IntKind::U64,
                "Bar-count throttle: when the [from, to] window would yield more than this many bars, split it on "
                "trade-day edges into sub-ranges of at most this many bars, each issued as a sub-query, and "
                "concatenate the rows. `0` (default) = one query",
                "Bar-count throttle: when the [from, to] window would yield more than this many bars, split it on "
                "trade-day edges into sub-ranges of at most this many bars, each issued as a sub-query, and "
                "concatenate the rows (a row repeated at a window edge is printed once; rows come out sorted by "
                "time). Bars are counted on a Monday-to-Friday, round-the-clock UTC calendar, whatever the "
                "market's own hours and holidays, so the count is an estimate. A window's first day is taken "
                "whole. `0` (default) = one query")
        .default_value("0");
    cmd.flag("json", "");
}

std::expected<ByTimeRangeArgs, FillError> ByTimeRangeArgs::from_parsed(const ParsedCommand& parsed) {
    ByTimeRangeArgs args;
    auto market_code = parsed.required_text("market_code");
    if (!market_code) return std::unexpected(market_code.error());
    args.market_code = std::move(*market_code);
    args.field = parsed.repeated("field");
    // The two time options share one required-text and parse path through pointers into args. A
    // failure on from is returned before to is read.
    for (auto [name, target] : {std::pair{"from", &args.from}, std::pair{"to", &args.to}}) {
        auto text = parsed.required_text(name);
        if (!text) return std::unexpected(text.error());
        auto ms = parse_time_value(*text);
        if (!ms) return std::unexpected(FillError{ms.error().message()});
        *target = *ms;
    }
    args.granularity = static_cast<std::uint32_t>(parsed.u64("granularity").value_or(86400));
    args.qualified_name = parsed.text("qualified_name").value_or("SampleQuote");
    args.namespace_name = parsed.text("namespace").value_or("global");
    // revision stays empty when the option is absent, and the request then carries -1.
    if (auto rev = parsed.u64("revision")) args.revision = static_cast<std::uint32_t>(*rev);
    args.max_bars = parsed.u64("max_bars").value_or(0);
    args.json = parsed.flag("json");
    return args;
}

// Runs the cheap checks first: the market code, the sign of the window and the window plan. Only
// then does it open a session and send one request per window in order. It renders either the
// single reply as received or the merged rows. Any failed window ends the run before anything is
// rendered.
boost::asio::awaitable<ExitStatus> run_by_time_range(ByTimeRangeArgs args) {
    const bool json = args.json;
    auto split = split_market_code(args.market_code);
    // The rejected market code is attached to the JSON details of the usage error.
    if (!split) {
        Json details = Json::object();
        details["market_code"] = args.market_code;
        co_return report_error(json, kRangeLabel, ExitStatus::Usage, split.error(), std::move(details));
    }
    auto [market, code] = std::move(*split);
    // Negative times are refused before planning, since each window's bounds are later cast to
    // unsigned 64-bit tags.
    if (args.from < 0 || args.to < 0) co_return report_error(json, kRangeLabel, ExitStatus::Usage, kNegativeWindowMessage);
    auto windows = plan_windows(market, args);
    if (!windows) co_return report_error(json, kRangeLabel, ExitStatus::Usage, windows.error());

    // Session and socket are obtained only after the plan succeeds, so a bad market code, sign or
    // plan costs no connection.
    auto session = require_session(kRangeLabel, json);
    if (!session) co_return session.error();
    auto client = co_await connect_ws(kRangeLabel, *session, json);
    if (!client) co_return client.error();

    auto [ns, name] = resolve_qualified_name(args.namespace_name, args.qualified_name);
    // This check follows the connection, so a 0/0 window is reported only after a session and
    // socket were obtained.
    if (args.from == 0 && args.to == 0) {
        co_return report_error(json, kRangeLabel, ExitStatus::Usage,
                               "pass --from/--to (Unix milliseconds): a 0/0 window is the EMPTY range [0,0], not a "
                               "server-chosen tail — this read would return 0 rows however much data the series holds");
    }

    const std::size_t n = windows->size();
    std::vector<std::string> columns;
    std::vector<protocol::IndexRows> replies;
    replies.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& window = (*windows)[i];
        protocol::WsQueryByTimeRangeRequest request;
        request.namespace_name = ns;
        request.qualified_name = name;
        // An absent revision is sent as -1.
        request.revision = args.revision ? static_cast<std::int32_t>(*args.revision) : -1;
        request.markets = {market};
        request.codes = {code};
        // Each request covers only its own window's bounds, not the whole --from/--to range.
        request.from_time_tag = static_cast<std::uint64_t>(window.start_ms);
        request.to_time_tag = static_cast<std::uint64_t>(window.end_ms);
        request.granularity = args.granularity;
        request.fields = args.field;

        // Requests are awaited one after another on the same client, so windows go out strictly in
        // order with one in flight at a time.
        auto reply = co_await client->query_by_time_range(std::move(request));
        // A transport failure and a server-side failure are reported differently. Both name the
        // chunk as i+1 of n, so the second of three windows reads "chunk 2/3".
        if (!reply) {
            co_return report_error(json, kRangeLabel, ExitStatus::Failure,
                                   fmt::format("query failed (chunk {}/{}): {}", i + 1, n, reply.error().message()));
        }
        if (!reply->header.is_success()) {
            co_return report_server_error(json, kRangeLabel, reply->header, true,
                                          fmt::format(" (chunk {}/{})", i + 1, n));
        }
        // Column names come from the first reply only. Later replies' lists are discarded, so
        // every window is taken to carry the same columns.
        if (columns.empty()) columns = std::move(reply->reply_list);
        // The rows are moved into replies, which merge_windows and the renderer borrow from.
        // replies must stay alive until rendering ends.
        replies.push_back(std::move(reply->rows));
    }

    // A single window skips merging, so its rows are shown as the server sent them, with no
    // de-duplication or sort.
    if (replies.size() == 1) {
        render_query_rows(json, ns, std::nullopt, columns, replies.front(), &client->catalog());
    } else {
        // rows holds views into replies, and both stay in scope for the whole render call.
        const std::vector<protocol::IndexRow> rows = merge_windows(replies);
        render_query_rows(json, ns, std::nullopt, columns, std::span<const protocol::IndexRow>(rows),
                          &client->catalog());
    }
    co_return ExitStatus::Ok;
}

}  // namespace qel::cli
