// `query by-time-range`: one series read through the time-range request, in sub-windows planned
// from the expected bar count when --max-bars is set, merged into one result.

#include "cli/cmd/query/common.hpp"
#include "cli/cmd/query/query.hpp"
#include "cli/context.hpp"
#include "cli/render/query_rows.hpp"
#include "cli/render/time_values.hpp"
#include "cli/json_envelope.hpp"
#include "cli/session/connect.hpp"
#include "client/ws_client.hpp"
#include "protocol/index_serializer.hpp"
#include "protocol/messages.hpp"
#include "tradetime/barcount.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qel::cli {

namespace {

// The windows are planned before the session is read, so an impossible plan is a usage error that
// costs no connection.
std::expected<std::vector<tradetime::QueryWindow>, std::string> plan_windows(const std::string& market,
                                                                             const ByTimeRangeArgs& args) {
    auto plan = tradetime::plan_query_chunks(tradetime::MarketCalendar::round_the_clock(market), args.granularity,
                                             args.from, args.to, args.max_bars);
    if (plan) return std::move(*plan);
    if (plan.error().kind() == tradetime::TimeErrorKind::ZeroGranularity) {
        return std::unexpected("--max-bars needs a non-zero --granularity");
    }
    return std::unexpected(fmt::format("cannot split --from/--to by --max-bars: {}", plan.error().message()));
}

// A row of one of the replies.
struct RowRef {
    const protocol::IndexBatch* batch;
    std::size_t index;

    std::int64_t time() const { return static_cast<std::int64_t>(batch->times()[index]); }
};

bool same_series(RowRef a, RowRef b) {
    // A batch's dictionaries hold distinct texts, so within a batch equal entries mean equal texts.
    if (a.batch == b.batch) {
        return a.batch->market_id(a.index) == b.batch->market_id(b.index) &&
               a.batch->code_id(a.index) == b.batch->code_id(b.index);
    }
    return a.batch->market(a.index) == b.batch->market(b.index) && a.batch->code(a.index) == b.batch->code(b.index);
}

using SeriesKey = std::pair<std::string_view, std::string_view>;

struct SeriesKeyHash {
    std::size_t operator()(const SeriesKey& k) const noexcept {
        const std::size_t h = std::hash<std::string_view>{}(k.first);
        return h ^ (std::hash<std::string_view>{}(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};

// Selects the first row of each (market, code, time) among rows offered in time order, rows of
// one time in arrival order. A repeat can only be among the rows of its own time, which come
// together: only those are compared, so a one-series read compares a row with at most the
// edge row before it.
class FirstOfEachKey {
public:
    explicit FirstOfEachKey(RowSelection& out) : out_(out) {}

    void offer(RowRef row) {
        const std::int64_t time = row.time();
        if (group_.empty() || time != group_time_) {
            group_.clear();
            keys_.clear();
            group_time_ = time;
        } else if (repeats(row)) {
            return;
        }
        group_.push_back(row);
        out_.append(*row.batch, row.index);
    }

private:
    // Rows of one time that a scan still compares quickly; beyond, their keys go into a set.
    static constexpr std::size_t kScanLimit = 16;

    bool repeats(RowRef row) {
        if (keys_.empty() && group_.size() < kScanLimit) {
            return std::ranges::any_of(group_, [row](RowRef kept) { return same_series(kept, row); });
        }
        if (keys_.empty()) {
            for (RowRef kept : group_) keys_.insert(key_of(kept));
        }
        return !keys_.insert(key_of(row)).second;
    }

    static SeriesKey key_of(RowRef r) { return {r.batch->market(r.index), r.batch->code(r.index)}; }

    RowSelection& out_;
    std::int64_t group_time_ = 0;
    std::vector<RowRef> group_;  // the rows kept so far with group_time_
    std::unordered_set<SeriesKey, SeriesKeyHash> keys_;
};

bool in_time_order(const std::vector<protocol::IndexRows>& replies) {
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    for (const auto& reply : replies) {
        for (const auto& batch : reply.batches()) {
            for (const std::uint64_t t : batch.times()) {
                if (static_cast<std::int64_t>(t) < last) return false;
                last = static_cast<std::int64_t>(t);
            }
        }
    }
    return true;
}

// Windows meet at their edges, and a server may repeat the edge row in both: keep the first of each
// (market, code, time), then order by time, equal times in arrival order. Windows come in time
// order and so, normally, do their rows: then the order stands as received and the repeats are
// found where they meet. The selection points into `replies`, which must outlive it.
RowSelection merge_windows(const std::vector<protocol::IndexRows>& replies) {
    RowSelection rows;
    FirstOfEachKey first(rows);
    if (in_time_order(replies)) {
        for (const auto& reply : replies) {
            for (const auto& batch : reply.batches()) {
                for (std::size_t i = 0; i < batch.size(); ++i) first.offer({&batch, i});
            }
        }
        return rows;
    }
    // Out of order: sorted first, stably, so that the rows of one time still come in arrival order
    // and the first of a repeated key is still the one kept.
    std::size_t total = 0;
    for (const auto& reply : replies) total += reply.size();
    std::vector<RowRef> sorted;
    sorted.reserve(total);
    for (const auto& reply : replies) {
        for (const auto& batch : reply.batches()) {
            for (std::size_t i = 0; i < batch.size(); ++i) sorted.push_back({&batch, i});
        }
    }
    std::ranges::stable_sort(sorted, {}, &RowRef::time);
    for (const RowRef row : sorted) first.offer(row);
    return rows;
}

}  // namespace

void ByTimeRangeArgs::define_options(CommandDef& cmd) {
    cmd.positional("market_code", "`MARKET/CODE` — e.g. `NYMEX/CL<00>`").required();
    cmd.repeated("field", "");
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
    if (auto rev = parsed.u64("revision")) args.revision = static_cast<std::uint32_t>(*rev);
    args.max_bars = parsed.u64("max_bars").value_or(0);
    return args;
}

boost::asio::awaitable<ExitStatus> run_by_time_range(ByTimeRangeArgs args, CommandContext& ctx) {
    auto split = split_market_code(ctx.report, args.market_code);
    if (!split) co_return split.error();
    auto [market, code] = std::move(*split);
    if (args.from < 0 || args.to < 0) co_return ctx.report.error(ExitStatus::Usage, kNegativeWindowMessage);
    auto windows = plan_windows(market, args);
    if (!windows) co_return ctx.report.error(ExitStatus::Usage, windows.error());

    auto client = co_await connect_session_ws(ctx);
    if (!client) co_return client.error();

    auto [ns, name] = resolve_qualified_name(args.namespace_name, args.qualified_name);
    if (args.from == 0 && args.to == 0) co_return ctx.report.error(ExitStatus::Usage, kEmptyWindowMessage);

    const std::size_t n = windows->size();
    std::vector<std::string> columns;
    std::vector<protocol::IndexRows> replies;
    replies.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& window = (*windows)[i];
        protocol::WsQueryByTimeRangeRequest request;
        request.namespace_name = ns;
        request.qualified_name = name;
        request.revision = args.revision ? static_cast<std::int32_t>(*args.revision) : -1;
        request.markets = {market};
        request.codes = {code};
        request.from_time_tag = static_cast<std::uint64_t>(window.start_ms);
        request.to_time_tag = static_cast<std::uint64_t>(window.end_ms);
        request.granularity = args.granularity;
        request.fields = args.field;

        auto reply = co_await client->query_by_time_range(std::move(request));
        if (!reply) {
            co_return ctx.report.error(ExitStatus::Failure,
                                       fmt::format("query failed (chunk {}/{}): {}", i + 1, n, reply.error().message()));
        }
        if (!reply->header.is_success()) {
            co_return ctx.report.server_error(reply->header, true, fmt::format(" (chunk {}/{})", i + 1, n));
        }
        if (columns.empty()) columns = std::move(reply->reply_list);
        replies.push_back(std::move(reply->rows));
    }

    if (replies.size() == 1) {
        render_query_rows(ctx.out, ctx.err, ctx.report.json(), ns, std::nullopt, columns, replies.front(),
                          &client->catalog());
    } else {
        render_query_rows(ctx.out, ctx.err, ctx.report.json(), ns, std::nullopt, columns, merge_windows(replies),
                          &client->catalog());
    }
    co_return ExitStatus::Ok;
}

}  // namespace qel::cli
