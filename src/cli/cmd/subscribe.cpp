#include "cli/cmd/subscribe.hpp"

#include "cli/cmd/query/query.hpp"
#include "cli/render/row_text.hpp"
#include "cli/clock.hpp"
#include "cli/context.hpp"
#include "cli/json_envelope.hpp"
#include "cli/render/row_text.hpp"
#include "cli/session/connect.hpp"
#include "client/ws_client.hpp"
#include "protocol/codec.hpp"
#include "protocol/index_serializer.hpp"
#include "protocol/messages.hpp"
#include "text/json_string.hpp"
#include "text/utf8.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

namespace qel::cli {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Pushes the subscription call may set aside before its acknowledgement.
constexpr std::uint32_t kSubscribePushBudget = 64;
constexpr std::uint16_t kCmdPushRows = 0x500E;
constexpr std::uint16_t kCmdSubscriptionRows = 0x5022;
constexpr std::uint16_t kCmdPushStatus = 0x5024;

// A set variable counts even when empty; one that is not valid UTF-8 counts as unset.
bool env_set(const Environment& env, std::string_view name) {
    const auto value = env.get(name);
    return value && text::is_valid_utf8(*value);
}

struct DumpSettings {
    bool frames = false;  // QEL_SUB_DUMP_CMD
    bool bodies = false;  // QEL_SUB_DUMP_BODY, only together with QEL_SUB_DUMP_CMD
};

void dump_frame(Sink& err, const DumpSettings& dump, const protocol::WsFrame& frame) {
    if (!dump.frames) return;
    std::string out = fmt::format("RAW_FRAME_CMD=0x{:04x} body_len={}\n", frame.cmd, frame.body.size());
    if (dump.bodies && (frame.cmd == kCmdPushStatus || frame.cmd == kCmdPushRows)) {
        static constexpr char kDigits[] = "0123456789abcdef";
        out += fmt::format("RAW_BODY 0x{:04x} ", frame.cmd);
        out.reserve(out.size() + frame.body.size() * 2 + 1);
        for (std::uint8_t b : frame.body) {
            out += kDigits[b >> 4];
            out += kDigits[b & 0xF];
        }
        out += '\n';
    }
    err.write(out);
}

// The reply wait of the subscription is bounded by the same budget as the stream.
client::ClientOptions options_for(std::uint64_t timeout_seconds) {
    client::ClientOptions options;
    if (timeout_seconds == 0) return options;
    const auto budget = clamp_seconds(timeout_seconds);
    constexpr auto kMax = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max());
    options.reply_timeout =
        budget >= kMax ? Clock::duration::max() : std::chrono::duration_cast<Clock::duration>(budget);
    return options;
}

// The transport failures that end a stream cleanly: the peer closed, or the connection broke.
// Corrupt data (a bad Snappy block, frame or inner magic) is a receive failure instead.
bool is_stream_end(const client::ClientError& e) {
    if (e.kind() != client::ClientError::Kind::Ws) return false;
    using K = protocol::WsTransportError::Kind;
    switch (e.ws_error().kind()) {
        case K::Closed:
        case K::WebSocketLibrary:
        case K::Io: return true;
        default: return false;
    }
}

// Columns of one push: its reply list, else the requested fields. Positions by exact name in the
// schema of the push's first row, else each name's own place in the list.
struct PushColumns {
    const std::vector<std::string>* names = nullptr;
    std::vector<std::size_t> index;
};

PushColumns push_columns(const protocol::SubscriptionPush& push, const std::vector<std::string>& fields,
                         const protocol::IndexSchemaCatalog& catalog) {
    PushColumns cols;
    cols.names = push.reply_list.empty() ? &fields : &push.reply_list;
    const protocol::IndexSchema* schema = nullptr;
    if (!push.rows.empty() && !cols.names->empty()) {
        schema = catalog.find(push.rows.front().ns(), push.rows.front().meta_id());
    }
    cols.index.resize(cols.names->size());
    for (std::size_t c = 0; c < cols.names->size(); ++c) {
        cols.index[c] = c;
        if (schema == nullptr) continue;
        for (std::size_t f = 0; f < schema->fields.size(); ++f) {
            if (schema->fields[f].name == (*cols.names)[c]) {
                cols.index[c] = f;
                break;
            }
        }
    }
    return cols;
}

void append_push_text(std::string& out, const Sink& sink, const protocol::SubscriptionPush& push,
                      const PushColumns& cols) {
    const Sink* terminal = sink.is_terminal() ? &sink : nullptr;
    for (const auto row : push.rows) {
        out += fmt::format_int(row.time()).str();
        out += '\t';
        out += sink.field(row.market());
        out += '\t';
        out += sink.field(row.code());
        for (std::size_t c = 0; c < cols.index.size(); ++c) {
            out += '\t';
            if (cols.index[c] < row.value_count()) append_index_value_text(out, row.value(cols.index[c]), terminal);
        }
        out += '\n';
    }
}

constexpr std::string_view kRowEnvelope = R"({"status":"ok","exit_code":0,"data":)";

// One row's envelope through the JSON library: every case, invalid UTF-8 and repeated keys
// included.
void append_row_json_object(std::string& out, const protocol::IndexRow& row, const PushColumns& cols) {
    Json data = Json::object();
    data["time"] = row.time();
    data["market"] = std::string(row.market());
    data["code"] = std::string(row.code());
    for (std::size_t c = 0; c < cols.index.size(); ++c) {
        if (cols.index[c] < row.value_count()) data[(*cols.names)[c]] = index_value_json(row.value(cols.index[c]));
    }
    out += kRowEnvelope;
    out += dump_json(data);
    out += "}\n";
}

// Whether a row's keys can be written straight: each valid UTF-8 and set once (a key set again
// keeps its first place in the object, and its last value).
bool plain_keys(const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& n = names[i];
        if (n == "time" || n == "market" || n == "code" || !text::is_valid_utf8(n)) return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (names[j] == n) return false;
        }
    }
    return true;
}

// The same envelope written straight, byte for byte as the JSON library writes it; false, `out`
// as it was, when a text of the row is not valid UTF-8.
bool append_row_json_straight(std::string& out, const protocol::IndexRow& row, const PushColumns& cols) {
    const std::size_t start = out.size();
    out += kRowEnvelope;
    out += R"({"time":)";
    out += fmt::format_int(row.time()).str();
    out += R"(,"market":)";
    bool ok = text::append_json_string_if_valid(out, row.market());
    if (ok) {
        out += R"(,"code":)";
        ok = text::append_json_string_if_valid(out, row.code());
    }
    for (std::size_t c = 0; ok && c < cols.index.size(); ++c) {
        if (cols.index[c] >= row.value_count()) continue;
        out += ',';
        (void)text::append_json_string_if_valid(out, (*cols.names)[c]);  // checked by plain_keys
        out += ':';
        ok = append_index_value_json(out, row.value(cols.index[c]));
    }
    if (!ok) {
        out.resize(start);
        return false;
    }
    out += "}}\n";
    return true;
}

void append_push_json(std::string& out, const protocol::SubscriptionPush& push, const PushColumns& cols) {
    const bool straight = plain_keys(*cols.names);
    for (const auto row : push.rows) {
        if (!straight || !append_row_json_straight(out, row, cols)) append_row_json_object(out, row, cols);
    }
}

// "# time\tmarket\tcode" and the --field names. Without --field the header names no value column: a
// push names the fields it carries, and may carry fewer than the series has.
std::string header_line(const std::vector<std::string>& fields) {
    std::string header = "# time\tmarket\tcode";
    for (const auto& f : fields) {
        header += '\t';
        header += f;
    }
    header += '\n';
    return header;
}

// Lines of pushes gathered for the output sink. They leave when the connection has nothing more
// ready (before every wait for the peer), so a push that comes alone is written at once and a
// burst costs one write; a long burst leaves a block at a time.
class PushOutput {
public:
    static constexpr std::size_t kBlockBytes = std::size_t{64} << 10;

    explicit PushOutput(Sink& sink) : sink_(sink) {}
    PushOutput(const PushOutput&) = delete;
    PushOutput& operator=(const PushOutput&) = delete;
    // A stream cut short (a console job killed in between) still shows the pushes it took.
    ~PushOutput() { flush(); }

    void add(bool json, const protocol::SubscriptionPush& push, const std::vector<std::string>& fields,
             const protocol::IndexSchemaCatalog& catalog) {
        if (push.rows.empty()) return;
        const PushColumns cols = push_columns(push, fields, catalog);
        if (json) {
            append_push_json(pending_, push, cols);
        } else {
            append_push_text(pending_, sink_, push, cols);
        }
        if (pending_.size() >= kBlockBytes) flush();
    }

    void flush() {
        if (pending_.empty()) return;
        sink_.write(pending_);
        pending_.clear();
    }

private:
    Sink& sink_;
    std::string pending_;
};

// A console job killed while waiting: cancellation reaches the wait, which returns an error.
asio::awaitable<bool> cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

void SubscribeArgs::define_options(CommandDef& cmd) {
    cmd.positional("market_code",
                   "`MARKET/CODE` — e.g. `NYMEX/CL<00>` or `SSE/600000`. Splits on the first `/`; codes containing "
                   "`/` themselves are not supported in v1")
        .required();
    cmd.repeated("field",
                 "Field name to fetch. Repeatable. Empty list (no `--field` passed) → server returns the "
                 "qualified-name's default field set");
    cmd.text("qualified_name",
             "Qualified-name (a.k.a. table name) — e.g. `SampleQuote` for daily bars, `realtime` for live ticks. "
             "Default `SampleQuote` (matches the `query by-code` default)")
        .default_value("SampleQuote");
    cmd.integer("granularity", IntKind::U32,
                "Bar granularity in seconds. `0` requests realtime ticks; non-zero requests that bar size. Default "
                "`0` (realtime)")
        .default_value("0");
    cmd.text("namespace", "Namespace — empty string = global. Default `global`").default_value("global");
    cmd.integer("limit", IntKind::U32, "Stop after N push frames. Default `0` = unbounded",
                "Stop after N push frames. Default `0` = unbounded: the stream then polls until Ctrl-C, `--timeout` "
                "or the connection closes. Callers wanting bounded behaviour (scripts, agents) pass `--limit N`")
        .default_value("0");
    cmd.integer("timeout", IntKind::U64, "Total wall-clock budget in seconds. `0` means unbounded. Default `30`")
        .default_value("30");
    cmd.flag("json", "Emit `--json` envelope per push on stdout instead of tab-separated text");
}

std::expected<SubscribeArgs, FillError> SubscribeArgs::from_parsed(const ParsedCommand& parsed) {
    SubscribeArgs args;
    auto market_code = parsed.required_text("market_code");
    if (!market_code) return std::unexpected(market_code.error());
    args.market_code = std::move(*market_code);
    args.field = parsed.repeated("field");
    args.qualified_name = parsed.text("qualified_name").value_or("SampleQuote");
    args.granularity = static_cast<std::uint32_t>(parsed.u64("granularity").value_or(0));
    args.namespace_name = parsed.text("namespace").value_or("global");
    args.limit = static_cast<std::uint32_t>(parsed.u64("limit").value_or(0));
    args.timeout = parsed.u64("timeout").value_or(30);
    return args;
}

boost::asio::awaitable<ExitStatus> run_subscribe(SubscribeArgs args, CommandContext& ctx,
                                                 std::shared_ptr<std::uint32_t> push_count) {
    const bool json = ctx.report.json();
    auto split = split_market_code(ctx.report, args.market_code);
    if (!split) co_return split.error();
    auto [market, code] = std::move(*split);

    auto client = co_await connect_session_ws(ctx, options_for(args.timeout));
    if (!client) co_return client.error();
    if (co_await cancelled()) co_return ExitStatus::Failure;

    auto catalog = client->take_catalog();
    if (!catalog) {
        co_return ctx.report.error(ExitStatus::Failure, "catalog not initialized (WS handshake produced no DATADEF)");
    }

    std::string qualified_name = args.qualified_name.find("::") != std::string::npos
                                     ? args.qualified_name
                                     : args.namespace_name + "::" + args.qualified_name;
    const std::string header = header_line(args.field);
    auto request = protocol::WsSubscribeRequest::single("", std::move(qualified_name), market, code,
                                                        args.granularity, args.field);
    auto ack = co_await client->subscribe(std::move(request), kSubscribePushBudget);
    if (co_await cancelled()) co_return ExitStatus::Failure;
    if (!ack) {
        co_return ctx.report.error(ExitStatus::Failure, "subscribe failed: " + ack.error().message());
    }
    if (!ack->header.is_success()) co_return ctx.report.server_error(ack->header, true, " on subscribe");

    if (!json) ctx.out.write(header);

    const DumpSettings dump{env_set(ctx.env, "QEL_SUB_DUMP_CMD"), env_set(ctx.env, "QEL_SUB_DUMP_BODY")};
    std::optional<Clock::time_point> deadline;
    if (args.timeout != 0) deadline = saturating_deadline(Clock::now(), clamp_seconds(args.timeout));
    std::uint32_t frames_consumed = 0;

    PushOutput out(ctx.out);
    for (;;) {
        if (args.limit != 0 && frames_consumed >= args.limit) break;
        if (deadline && Clock::now() >= *deadline) break;
        auto got = co_await client->poll_push();
        if (got && !*got) {
            // Nothing more is ready: what was gathered goes out before the wait.
            out.flush();
            // Nobody receives the stream any more: end it; the exit path reports the failed write.
            if (ctx.out.failed()) break;
            if (deadline) {
                got = co_await client->next_push_until(*deadline);
            } else {
                auto frame = co_await client->next_push();
                if (frame) {
                    got = std::optional<protocol::WsFrame>(std::move(*frame));
                } else {
                    got = std::unexpected(std::move(frame.error()));
                }
            }
        }
        if (co_await cancelled()) {
            out.flush();
            co_return ExitStatus::Failure;
        }
        if (!got) {
            out.flush();
            if (is_stream_end(got.error())) {
                if (json) {
                    Json data = Json::object();
                    data["subscribe"] = "closed";
                    data["frames_consumed"] = frames_consumed;
                    ctx.report.ok(std::move(data));
                }
                break;
            }
            co_return ctx.report.error(ExitStatus::Failure, "push recv failed: " + got.error().message());
        }
        if (!*got) break;  // the deadline passed
        const protocol::WsFrame& frame = **got;
        if (dump.frames) out.flush();  // the dump on standard error keeps its place among the lines
        dump_frame(ctx.err, dump, frame);
        if (frame.cmd != kCmdPushRows && frame.cmd != kCmdSubscriptionRows) continue;
        auto push = protocol::SubscriptionPush::decode(std::move(**got), *catalog);
        if (!push) {
            out.flush();
            co_return ctx.report.error(ExitStatus::Failure, "push decode failed: " + push.error().message());
        }
        out.add(json, *push, args.field, *catalog);
        if (frames_consumed != std::numeric_limits<std::uint32_t>::max()) ++frames_consumed;
        if (push_count) *push_count = frames_consumed;
        if (ctx.out.failed()) break;
    }
    out.flush();

    (void)co_await client->unsubscribe(ack->subscription_id);
    co_return ExitStatus::Ok;
}

}  // namespace qel::cli
