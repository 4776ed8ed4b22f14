/*
 * Streams the plan's output series to the consumer as row events. follow_series first checks
 * whether the plan's code yields rows and, if it does not, whether its continuous-contract code
 * does, then announces the code it will use. After that it either polls a bounded window, polls
 * because of --force-poll, or primes recent history, starts a slower background poll past the
 * primed time and follows the live subscription. It falls back to polling when the subscription
 * fails. Every path formats rows through format_series_row and stops as soon as a send reports the
 * consumer gone.
 */
#include "cli/cmd/backtest_monitor/series_follower.hpp"

#include "cli/render/row_text.hpp"
#include "protocol/messages.hpp"
#include "runtime/task_group.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qel::cli {

namespace asio = boost::asio;

namespace {

// Only frames with one of these two command ids are decoded as subscription pushes; frames with
// any other id are skipped.
constexpr std::uint16_t kPushCmd = 0x5022;
constexpr std::uint16_t kAltPushCmd = 0x500E;

// ---- row access ----

bool has_time(std::uint64_t t) { return t != SV_NO_TIME && t > 0; }

// ---- requests ----

const std::vector<std::string>& query_fields(const MonitorPlan& plan, const std::vector<std::string>& field_override) {
    // A non-empty override replaces the plan's fields both in the request and as the column names.
    return field_override.empty() ? plan.fields : field_override;
}

protocol::WsQueryByCodeRequest by_code_request(const MonitorPlan& plan, const std::vector<std::string>& fields,
                                               std::string code, std::uint64_t from_ms, std::uint64_t to_ms) {
    // The series name is split at its first '::' into the request's namespace and name, e.g.
    // 'private::foo' gives 'private' and 'foo'.
    auto [ns, name] = split_qualified_name(series_qualified_name(plan));
    protocol::WsQueryByCodeRequest request;
    request.namespace_name = std::move(ns);
    request.qualified_name = std::move(name);
    request.revision = -1;
    request.market = plan.market;
    request.code = std::move(code);
    request.from_time_tag = from_ms;
    request.to_time_tag = to_ms;
    request.granularity = plan.granularity;
    request.fields = fields;
    return request;
}

asio::awaitable<bool> send_row(MonitorEventSender& sender, const protocol::IndexRow& row,
                               const std::vector<std::string>& names, const protocol::IndexSchemaCatalog* catalog) {
    // False means the consumer is gone, which every caller treats as the signal to stop.
    SeriesRow formatted = format_series_row(row, names, catalog);
    co_return co_await send_event(sender, sv_event(std::move(formatted.text), std::move(formatted.row)));
}

// The newest history rows, newest first; the time of the newest sent (0 when none), or none when
// the consumer left.
asio::awaitable<std::optional<std::uint64_t>> prime_history(SeriesFollowerArgs& args) {
    // A connect failure is only noted: 0 is returned, so the background poll sends every timed row
    // from the start of the series.
    auto client = co_await connect_producer(args.session);
    if (!client) {
        auto note = fmt::format("SV history prime connect failed ({}); the grid will fill from the live stream",
                                client.error().message());
        if (!co_await send_event(args.sender, notice_event(std::move(note)))) co_return std::nullopt;
        co_return std::uint64_t{0};
    }
    const auto& fields = query_fields(args.plan, args.field_override);
    auto request = by_code_request(args.plan, fields, args.plan.code, 0, SV_OPEN_END_MS);
    auto reply = co_await client->query_by_code(std::move(request));
    // A failed query is not reported and also yields 0.
    if (!reply || !reply->header.is_success()) co_return std::uint64_t{0};

    const auto& rows = reply->rows;
    // One batch (the usual reply) is read in place; several are joined first.
    std::vector<std::uint64_t> joined;
    std::span<const std::uint64_t> times;
    // With one batch the span views that batch's own times; otherwise it views `joined`. An index
    // into these times is also used on rows[i], so both must count rows across batches in the same
    // order.
    if (rows.batches().size() == 1) {
        times = rows.batches().front().times();
    } else {
        joined.reserve(rows.size());
        for (const auto& batch : rows.batches()) joined.insert(joined.end(), batch.times().begin(), batch.times().end());
        times = joined;
    }
    // At most SV_HISTORY_PRIME_CAP indices come back, newest first, and rows without a time are
    // left out.
    const auto newest = newest_first(times, SV_HISTORY_PRIME_CAP);
    for (std::size_t i : newest) {
        if (!co_await send_row(args.sender, rows[i], fields, &client->catalog())) co_return std::nullopt;
    }
    auto note = fmt::format("SV grid primed with {} recent sealed bar(s) (history); live bar streams on top",
                            newest.size());
    if (!co_await send_event(args.sender, notice_event(std::move(note)))) co_return std::nullopt;
    // The first index is the newest row sent, so its time is where the background poll begins
    // sending.
    co_return newest.empty() ? std::uint64_t{0} : times[newest.front()];
}

enum class SubscriptionEnd { ConsumerGone, Failed };

// Follows the subscription until it fails (`failure` says why) or the consumer is gone.
asio::awaitable<SubscriptionEnd> follow_subscription(SeriesFollowerArgs& args, std::string& failure) {
    auto client = co_await connect_producer(args.session);
    if (!client) {
        failure = client.error().message();
        co_return SubscriptionEnd::Failed;
    }
    // The subscription puts the full series name in the name field with an empty namespace, and
    // passes the override fields as given, even when that list is empty.
    auto request = protocol::WsSubscribeRequest::single("", series_qualified_name(args.plan), args.plan.market,
                                                        args.plan.code, args.plan.granularity, args.field_override);
    auto ack = co_await client->subscribe(std::move(request), SV_SUBSCRIBE_PUSH_BUDGET);
    if (!ack) {
        failure = ack.error().message();
        co_return SubscriptionEnd::Failed;
    }
    if (!ack->header.is_success()) {
        // The low 16 bits of the reply status go into an unexpected-command error so that the
        // failure text has a message.
        failure = client::ClientError::unexpected_cmd(0, static_cast<std::uint16_t>(ack->header.status & 0xFFFF)).message();
        co_return SubscriptionEnd::Failed;
    }
    const auto& fields = query_fields(args.plan, args.field_override);
    for (;;) {
        auto frame = co_await client->next_push();
        if (!frame) {
            failure = frame.error().message();
            co_return SubscriptionEnd::Failed;
        }
        // Pushes that arrive before the client has a schema catalog, pushes with other command
        // ids, and pushes that fail to decode are all dropped without ending the loop.
        if ((frame->cmd != kPushCmd && frame->cmd != kAltPushCmd) || !client->has_catalog()) continue;
        auto push = protocol::SubscriptionPush::decode(std::move(*frame), client->catalog());
        if (!push) continue;
        for (const auto& row : push->rows) {
            if (!co_await send_row(args.sender, row, fields, &client->catalog())) {
                // When the consumer has left, the subscription is cancelled before returning.
                co_await client->unsubscribe(ack->subscription_id);
                co_return SubscriptionEnd::ConsumerGone;
            }
        }
    }
}

// Builds a poll that shares the follower's sender, session, plan, field override and second
// length; the caller chooses the period, the window and the last time already sent.
PollSeriesArgs poll_args(const SeriesFollowerArgs& args, std::uint64_t interval_secs, std::uint64_t from_ms,
                         std::uint64_t to_ms, std::uint64_t last_time_ms) {
    PollSeriesArgs p(args.sender);
    p.session = args.session;
    p.plan = args.plan;
    p.field_override = args.field_override;
    p.interval_secs = interval_secs;
    p.from_ms = from_ms;
    p.to_ms = to_ms;
    p.last_time_ms = last_time_ms;
    p.second = args.second;
    return p;
}

}  // namespace

// Example: times [5, 9, 0, 7] with cap 2. Index 2 has no time and is skipped, 5 and 9 fill the
// heap, and 7 is newer than the top (5) and replaces it; the final sort gives [1, 3]. A cap of 0
// returns nothing.
std::vector<std::size_t> newest_first(std::span<const std::uint64_t> times, std::size_t cap) {
    // Newest first; equal times in reply order, which the index keeps.
    auto newer = [&times](std::size_t a, std::size_t b) { return times[a] != times[b] ? times[a] > times[b] : a < b; };
    // A heap of the `cap` newest seen so far, the oldest of them on top: one pass, and a row
    // older than that top (most rows of a long history) costs one comparison.
    std::vector<std::size_t> kept;
    kept.reserve(std::min(times.size(), cap));
    for (std::size_t i = 0; i < times.size() && cap > 0; ++i) {
        if (!has_time(times[i])) continue;
        if (kept.size() < cap) {
            kept.push_back(i);
            std::push_heap(kept.begin(), kept.end(), newer);
        } else if (newer(i, kept.front())) {
            std::pop_heap(kept.begin(), kept.end(), newer);
            kept.back() = i;
            std::push_heap(kept.begin(), kept.end(), newer);
        }
    }
    // Heap order is not sorted order, so a final sort puts the kept indices newest first.
    std::sort(kept.begin(), kept.end(), newer);
    return kept;
}

SeriesRow format_series_row(const protocol::IndexRow& row, const std::vector<std::string>& names,
                            const protocol::IndexSchemaCatalog* catalog) {
    // With a catalog, the row's schema is looked up by its namespace and meta id; if no schema is
    // found, every named column is null.
    const protocol::IndexSchema* schema = catalog != nullptr ? catalog->find(row.ns(), row.meta_id()) : nullptr;
    std::vector<std::string> schema_names;
    // When no names are requested, all of the schema's field names are shown, in schema order.
    if (names.empty() && schema != nullptr) {
        for (const auto& f : schema->fields) schema_names.push_back(f.name);
    }
    const std::vector<std::string>& shown = names.empty() ? schema_names : names;

    SeriesRow out;
    const std::uint64_t time = row.time();
    // The text line starts with time, market and code, tab separated, and each shown field adds
    // one more tab-led column.
    out.text = fmt::format("{}\t{}\t{}", time, row.market(), row.code());
    out.row = Json::object();
    out.row["time"] = time;
    out.row["market"] = std::string(row.market());
    out.row["code"] = std::string(row.code());
    for (std::size_t n = 0; n < shown.size(); ++n) {
        std::optional<std::size_t> position;
        // Without a catalog, names map to value positions in list order; with one, each name is
        // found in the schema by exact match. E.g. names ['close', 'vol'] over schema fields
        // [open, close] give close at position 1 and no position for vol.
        if (catalog == nullptr) {
            position = n;
        } else if (schema != nullptr) {
            for (std::size_t f = 0; f < schema->fields.size(); ++f) {
                if (schema->fields[f].name == shown[n]) {
                    position = f;
                    break;
                }
            }
        }
        out.text += '\t';
        // A name with no position, or a position past the row's values, leaves an empty text
        // column and a JSON null.
        if (position && *position < row.value_count()) {
            const protocol::IndexValue value = row.value(*position);
            append_index_value_text(out.text, value);
            out.row[shown[n]] = index_value_json(value);
        } else {
            out.row[shown[n]] = nullptr;
        }
    }
    return out;
}

asio::awaitable<std::size_t> probe_series_rows(client::WsClient& client, const MonitorPlan& plan,
                                               const std::vector<std::string>& field_override, std::string code) {
    auto request = by_code_request(plan, query_fields(plan, field_override), std::move(code), 0, SV_OPEN_END_MS);
    auto reply = co_await client.query_by_code(std::move(request));
    // A failed query counts as zero rows, which the caller reads as no data under this code.
    if (!reply || !reply->header.is_success()) co_return 0;
    std::size_t count = 0;
    for (const auto& row : reply->rows) {
        if (has_time(row.time())) ++count;
    }
    co_return count;
}

asio::awaitable<void> poll_series(PollSeriesArgs args) {
    auto client = co_await connect_producer(args.session);
    if (!client) {
        // The poll ends after reporting a connect failure, whether or not the notice is delivered.
        co_await send_event(args.sender, notice_event(fmt::format("SV poll connect failed: {}", client.error().message())));
        co_return;
    }
    const auto& fields = query_fields(args.plan, args.field_override);
    const std::string namespace_name = split_qualified_name(series_qualified_name(args.plan)).first;
    bool warned = false;
    for (;;) {
        auto request = by_code_request(args.plan, fields, args.plan.code, args.from_ms, args.to_ms);
        // Pushes that arrive on this connection are discarded while the query reply is awaited.
        auto reply = co_await client->query_by_code_discarding_pushes(std::move(request));
        if (!reply) {
            // A transport failure ends the poll; a server error is reported and polling continues.
            co_await send_event(args.sender, notice_event(fmt::format("SV poll failed: {}", reply.error().message())));
            co_return;
        }
        if (!reply->header.is_success()) {
            auto note = fmt::format("SV poll server error: status={} msg={}", reply->header.status, reply->header.msg);
            if (!co_await send_event(args.sender, notice_event(std::move(note)))) co_return;
        } else if (reply->rows.empty()) {
            // The empty-reply warning is weighed only once per poll: it is sent only for the
            // 'private' namespace, but the flag is set in every case.
            if (!warned) {
                warned = true;
                if (namespace_name == "private") {
                    auto note = std::string(
                        "0 rows on a private:: read is usually an AUTHORIZATION mismatch (wrong logged-in user), not "
                        "missing data — verify the session user is the backtest author");
                    if (!co_await send_event(args.sender, notice_event(std::move(note)))) co_return;
                }
            }
        } else {
            std::uint64_t newest = args.last_time_ms;
            for (const auto& row : reply->rows) {
                const std::uint64_t t = row.time();
                // Only rows newer than the last time sent pass. With last time 100 and rows at 90,
                // 110 and 120, rows 110 and 120 are sent and the last time becomes 120.
                if (t == SV_NO_TIME || t <= args.last_time_ms) continue;
                if (!co_await send_row(args.sender, row, fields, &client->catalog())) co_return;
                newest = std::max(newest, t);
            }
            args.last_time_ms = newest;
        }
        // The period is measured in the test-adjustable second; if the consumer leaves during the
        // wait, the poll ends.
        if (co_await wait_or_closed(monitor_seconds(args.interval_secs, args.second), args.sender) ==
            WaitOutcome::Closed) {
            co_return;
        }
    }
}

asio::awaitable<void> follow_series(SeriesFollowerArgs args) {
    // Tasks spawned here are awaited at the end of the follower.
    runtime::TaskGroup background(co_await asio::this_coro::executor);

    std::string resolved = args.plan.code;
    // Probing runs only for a non-empty, unpinned code with no '<'.
    if (needs_code_probe(args.plan.code, args.plan.code_pinned)) {
        auto probe = co_await connect_producer(args.session);
        if (!probe) {
            // Without a probe connection, the plan's code is kept.
            auto note = fmt::format("SV code probe connect failed ({}); using resolved code '{}'",
                                    probe.error().message(), args.plan.code);
            if (!co_await send_event(args.sender, notice_event(std::move(note)))) co_return;
        } else {
            // The continuous-contract code is tried only when the plan's code has no timed rows,
            // and it is adopted only when it has some.
            if (co_await probe_series_rows(*probe, args.plan, args.field_override, args.plan.code) == 0) {
                std::string continuous = continuous_contract_code(args.plan.code);
                if (co_await probe_series_rows(*probe, args.plan, args.field_override, continuous) > 0) {
                    resolved = std::move(continuous);
                }
            }
            co_await probe->close();
        }
    }
    if (resolved != args.plan.code) {
        auto note = fmt::format(
            "SV code auto-expanded '{}' -> '{}' (futures continuous contract; the bare selector produced no bars)",
            args.plan.code, resolved);
        if (!co_await send_event(args.sender, notice_event(std::move(note)))) co_return;
        args.plan.code = resolved;
    }
    // The code in use is announced on every path, whether or not it was expanded.
    if (!co_await send_event(args.sender, code_resolved_event(args.plan.market, args.plan.code))) co_return;

    // A window turns the follower into a single bounded poll, with no history prime and no
    // subscription.
    if (args.window) {
        auto note = fmt::format("SV source: bounded query [{}, {}] (criteria form)", args.window->from_ms,
                                args.window->to_ms);
        if (!co_await send_event(args.sender, notice_event(std::move(note)))) co_return;
        auto bounded = poll_args(args, args.interval_secs, args.window->from_ms, args.window->to_ms, 0);
        co_await poll_series(std::move(bounded));
        co_return;
    }
    if (args.force_poll) {
        if (!co_await send_event(args.sender, notice_event("SV source: --force-poll → by-code poll fallback"))) co_return;
        auto forced = poll_args(args, args.interval_secs, 0, SV_OPEN_END_MS, 0);
        co_await poll_series(std::move(forced));
        co_return;
    }

    auto primed = co_await prime_history(args);
    if (!primed) co_return;
    // The background poll runs at four times the interval, saturating, over the open-ended range,
    // but sends only rows newer than the primed time; e.g. --interval 5 gives a period of 20.
    auto behind = poll_args(args, saturating_mul(std::max<std::uint64_t>(args.interval_secs, 1), 4), 0, SV_OPEN_END_MS,
                            *primed);
    background.spawn(poll_series(std::move(behind)));

    std::string failure;
    // follow_subscription returns only when the subscription has failed or the consumer has left;
    // if the consumer left, the follower returns at once.
    if (co_await follow_subscription(args, failure) == SubscriptionEnd::ConsumerGone) co_return;
    auto note = fmt::format("SV subscribe unavailable ({}); falling back to by-code poll", failure);
    if (!co_await send_event(args.sender, notice_event(std::move(note)))) co_return;
    // The fallback poll starts from last time 0, so every timed row in its first reply is sent.
    auto fallback = poll_args(args, args.interval_secs, 0, SV_OPEN_END_MS, 0);
    co_await poll_series(std::move(fallback));
    // The background poll goes on after the inline one has ended; the follower ends with it.
    co_await background.join(MonitorDuration::max());
}

}  // namespace qel::cli
