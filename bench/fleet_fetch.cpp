// One fleet fetch against a running platform, or its floor (run by bench/fleet under
// /usr/bin/time). The session comes from QEL_SESSION_FILE or HOME, as for qel-cli.
//
//   bench_fleet_fetch fetch   fetch_fleet over QEL_MON_FETCH_CONNS connections, with a progress
//                             receiver that takes each snapshot as the live view does
//   bench_fleet_fetch floor   the same requests over 16 connections, back to back, replies read
//                             but not decoded
//   bench_fleet_fetch view    one refresh of the live view: refresh_fleet with a receiver that,
//                             as the view's loop does, applies every update to a FleetView and
//                             draws a 200 x 60 frame; prints how long the refresh took

#include "cli/cmd/mon/fetch.hpp"
#include "cli/cmd/mon/fleet_frame.hpp"
#include "cli/cmd/mon/fleet_loop.hpp"
#include "cli/cmd/mon/fleet_view.hpp"
#include "cli/cmd/mon/inventory.hpp"
#include "cli/cmd/mon/refresh.hpp"
#include "cli/context.hpp"
#include "cli/session/hosts.hpp"
#include "cli/session/require.hpp"
#include "cli/session/store.hpp"
#include "protocol/backtest_messages.hpp"
#include "protocol/index_schema.hpp"
#include "protocol/messages.hpp"
#include "protocol/rails.hpp"
#include "protocol/ws_transport.hpp"
#include "runtime/bounded_queue.hpp"
#include "tui/backend.hpp"
#include "tui/terminal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace qel;

namespace {

// Connection count handed to `deal_buckets` for the floor's workers.
constexpr std::size_t kFloorConns = 16;

// What the view keeps of a progress snapshot: the latest one, replaced whole.
asio::awaitable<void> drain(cli::FleetProgressReceiver progress, std::size_t& seen) {
    // Each snapshot replaces the previous one whole and is then dropped unread; only the count
    // `seen` is kept. The loop ends when `recv` yields nothing.
    cli::FleetSnapshot latest;
    for (;;) {
        auto s = co_await progress.recv();
        if (!s) co_return;
        latest = std::move(*s);
        ++seen;
    }
}

// The QEL_MON_* values of the process, as qel-cli mon reads them.
cli::FleetContext process_fleet_context() {
    cli::FleetContext context;
    // Takes the process environment once, when the context is built. Each lookup returns its own
    // copy of the value.
    context.env = [env = cli::Environment::from_process()](std::string_view name) -> std::optional<std::string> {
        const auto value = env.get(name);
        return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    return context;
}

asio::awaitable<int> run_fetch(cli::Session session) {
    auto ex = co_await asio::this_coro::executor;
    // `drain` is spawned before the fetch starts, so snapshots are taken off the queue while the
    // fetch runs rather than piling up to the capacity.
    auto [tx, rx] = cli::FleetProgressQueue::make(ex, cli::FLEET_PROGRESS_CAPACITY);
    std::size_t seen = 0;
    asio::co_spawn(ex, drain(std::move(rx), seen), asio::detached);
    // Moved into `fetch_fleet`, so the fetch holds the only sender of the progress queue.
    std::optional<cli::FleetProgressSender> sender(std::move(tx));
    // Default-constructed: the fetch starts with no earlier newest values.
    const cli::PreviousNewest previous;
    const cli::FleetContext context = process_fleet_context();
    auto result = co_await cli::fetch_fleet(session, previous, std::move(sender), context);
    if (!result) co_return 1;
    // `seen` is the number of snapshots `drain` had taken by the time `fetch_fleet` returned.
    std::fprintf(stderr, "fetch: %zu node(s), %zu progress snapshot(s) — %s\n", result->nodes.size(), seen,
                 result->status_line.c_str());
    co_return 0;
}

// The view's loop without terminal events: each update applied, then a frame drawn. Sends the
// number of frames when the update queue closes.
asio::awaitable<void> view_loop(cli::FleetUpdateQueue::Receiver updates,
                                runtime::BoundedQueue<std::size_t>::Sender done) {
    std::size_t drawn = 0;
    // An in-memory 200 x 60 backend. If the terminal cannot be created, no update is read and 0
    // frames are reported.
    auto terminal = tui::Terminal::create(std::make_unique<tui::MemoryBackend>(200, 60));
    if (terminal) {
        cli::FleetView view("bench");
        cli::FleetLoopIo io;
        // A fixed clock string, so the drawn frames do not depend on the time of the run.
        io.clock = [] { return std::string("2026-12-09 12:05:00 UTC"); };
        for (;;) {
            auto u = co_await updates.recv();
            if (!u) break;
            // Every update is applied and followed by a full frame, so `drawn` equals the number
            // of updates received. The draw's result is discarded.
            cli::apply_update(view, std::move(*u), io);
            (void)terminal->draw([&](tui::Frame& frame) { cli::draw_fleet_frame(frame, view); });
            ++drawn;
        }
    }
    (void)done.try_send(drawn);
}

asio::awaitable<int> run_view(cli::Session session) {
    auto ex = co_await asio::this_coro::executor;
    const auto start = std::chrono::steady_clock::now();
    // Carries `view_loop`'s frame count back. One slot is enough for its single send.
    auto [done_tx, done_rx] = runtime::BoundedQueue<std::size_t>::make(ex, 1);
    bool alive = false;
    {
        // This block ends the life of the update sender before `done_rx` is awaited. `view_loop`
        // reports only once the update queue closes, so keeping the sender alive past this point
        // would leave the wait below hanging.
        auto [tx, rx] = cli::FleetUpdateQueue::make(ex, cli::FLEET_QUEUE_CAPACITY);
        asio::co_spawn(ex, view_loop(std::move(rx), std::move(done_tx)), asio::detached);
        cli::PreviousNewest previous;
        cli::FleetUpdateQueue::Sender updates = std::move(tx);
        const cli::FleetContext context = process_fleet_context();
        // `refresh_fleet`'s result decides the exit status.
        alive = co_await cli::refresh_fleet(session, previous, updates, context);
    }
    // An empty reply counts as 0 frames. The time below includes waiting for the last frames to be
    // drawn.
    auto drawn = co_await done_rx.recv();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "view: one refresh applied and drawn in %.2f s, %zu frame(s)\n", secs, drawn.value_or(0));
    co_return alive ? 0 : 1;
}

// One authenticated transport, as the client opens it, without the client above it.
asio::awaitable<std::optional<protocol::WsTransport>> open(const cli::Session& session) {
    // Connects to the WebSocket URL built from the session host, honouring the session's
    // `insecure` flag.
    auto t = co_await protocol::WsTransport::connect(cli::ws_url(session.ws_host), session.insecure);
    if (!t) co_return std::nullopt;
    // Named, not braced (see docs/coroutines.md).
    protocol::AuthRequest auth;
    auth.token = session.token;
    std::string text = auth.to_text();
    auto sent = co_await t->send_text(std::move(text));
    if (!sent) co_return std::nullopt;
    // Frames before `CMD_DATADEF` are read and dropped. That frame marks the transport as ready
    // for requests.
    for (;;) {
        auto f = co_await t->recv_frame();
        if (!f) co_return std::nullopt;
        if (f->cmd == protocol::CMD_DATADEF) break;
    }
    co_return std::move(*t);
}

// Sends one request frame and reads frames until the reply of its command; the body stays undecoded.
asio::awaitable<bool> ask(protocol::WsTransport& t, protocol::WsFrame frame) {
    // A reply is matched only by its command, not by sequence number. Any frame of another command
    // is read and discarded.
    const std::uint16_t cmd = frame.cmd;
    auto sent = co_await t.send_frame(frame);
    if (!sent) co_return false;
    for (;;) {
        auto f = co_await t.recv_frame();
        if (!f) co_return false;
        if (f->cmd == cmd) co_return true;
    }
}

// Sends three requests for each deployment in its bucket, each awaited before the next: relation,
// procs and time range. It counts the answered ones, at most three per deployment, and sends that
// count once. A worker whose connection fails sends 0.
asio::awaitable<void> floor_worker(cli::Session session, const std::vector<cli::DeploymentRecord>* deployments,
                                   std::vector<std::size_t> bucket, runtime::BoundedQueue<std::size_t>::Sender done) {
    std::size_t replies = 0;
    auto t = co_await open(session);
    if (t) {
        std::uint32_t seq = 0;
        // Taken once per worker. Every range runs from now minus 34,560,000,000 ms (400 days) to
        // now plus 31,622,400,000 ms (366 days).
        const std::int64_t now = static_cast<std::int64_t>(cli::now_unix_ms());
        for (std::size_t i : bucket) {
            const auto& d = (*deployments)[i];
            protocol::WsQueryBackTestRelationRequest relation;
            relation.session_id = d.session_id;
            relation.ns = 1;
            protocol::WsFrame f1 = protocol::encode_request(std::move(relation), ++seq, session.token);
            const bool r1 = co_await ask(*t, std::move(f1));
            protocol::WsQueryBackTestProcsRequest procs;
            procs.session_id = d.session_id;
            // Every bit set in `cols`.
            procs.cols = ~std::uint64_t{0};
            protocol::WsFrame f2 = protocol::encode_request(std::move(procs), ++seq, session.token);
            const bool r2 = co_await ask(*t, std::move(f2));
            protocol::WsQueryByTimeRangeRequest range;
            range.namespace_name = "private";
            range.qualified_name = d.output_name;
            range.markets = {d.market.str()};
            range.codes = {d.code.str()};
            range.from_time_tag = static_cast<std::uint64_t>(now - 34'560'000'000);
            range.to_time_tag = static_cast<std::uint64_t>(now + 31'622'400'000);
            // A deployment with granularity 0 is asked at 900.
            range.granularity = d.granularity == 0 ? 900 : d.granularity;
            protocol::WsFrame f3 = protocol::encode_request(std::move(range), ++seq, session.token);
            const bool r3 = co_await ask(*t, std::move(f3));
            // Each answered request adds 1; an unanswered one adds 0.
            replies += static_cast<std::size_t>(r1) + r2 + r3;
        }
    }
    (void)done.try_send(replies);
}

asio::awaitable<int> run_floor(cli::Session session) {
    // Built as qel-cli builds it: the session's Rails host, token and `insecure` flag, and proxies
    // from the process environment.
    auto rails = protocol::RailsClient::create(cli::rails_base_url(session.rails_host), session.token, session.insecure,
                                               cli::rails_proxies(cli::Environment::from_process()));
    if (!rails) co_return 1;
    // The deployed sweep with pages of 200. Only a failed call stops the floor; an incomplete
    // sweep goes on with the records it holds.
    auto sweep = co_await rails->query_deployed_backtests_all(200, std::nullopt);
    if (!sweep) co_return 1;
    std::vector<cli::DeploymentRecord> deployments;
    for (const auto& r : sweep->records) deployments.push_back(cli::DeploymentRecord::from_json(r));
    {
        auto first = co_await open(session);
        if (!first) co_return 1;
        protocol::WsQueryCalculateInfoRequest calc_info;
        protocol::WsFrame frame = protocol::encode_request(std::move(calc_info), 1, session.token);
        const bool answered = co_await ask(*first, std::move(frame));
        (void)answered;
    }
    // The users query is made and its result ignored.
    auto users = co_await rails->query_users(std::nullopt);
    (void)users;

    auto ex = co_await asio::this_coro::executor;
    // Splits the deployment indices into buckets, with `kFloorConns` as the connection count. Each
    // bucket gets a worker and a connection of its own.
    const auto buckets = cli::deal_buckets(deployments.size(), static_cast<std::uint32_t>(kFloorConns));
    // Capacity `buckets.size() + 1`: every worker's single `try_send` has room even if none has
    // been received yet.
    auto [tx, rx] = runtime::BoundedQueue<std::size_t>::make(ex, buckets.size() + 1);
    // Workers read `deployments` through a pointer. The loop below waits for one count per bucket
    // before returning, which keeps the vector alive while they run.
    for (const auto& b : buckets) asio::co_spawn(ex, floor_worker(session, &deployments, b, tx), asio::detached);
    std::size_t replies = 0;
    // Stops early only if the queue yields nothing.
    for (std::size_t k = 0; k < buckets.size(); ++k) {
        auto got = co_await rx.recv();
        if (!got) break;
        replies += *got;
    }
    std::fprintf(stderr, "floor: %zu deployment(s), %zu repl(ies) over %zu connection(s)\n", deployments.size(), replies,
                 buckets.size());
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // Any other mode, or none, prints usage and exits 2.
    if (mode != "fetch" && mode != "floor" && mode != "view") {
        std::fprintf(stderr, "usage: bench_fleet_fetch fetch|floor|view\n");
        return 2;
    }
    // The session path comes from the process environment. A missing path or a missing session
    // exits 2.
    auto path = cli::SessionStore::session_path(cli::Environment::from_process());
    if (!path) return 2;
    auto loaded = cli::SessionStore::load(*path);
    if (!loaded || !*loaded) {
        std::fprintf(stderr, "bench_fleet_fetch: no session\n");
        return 2;
    }
    asio::io_context io;
    int status = 1;
    // Keeps status 1 when the coroutine ended with an exception; otherwise takes its return value.
    const auto finished = [&](std::exception_ptr e, int s) {
        if (!e) status = s;
    };
    if (mode == "fetch") {
        asio::co_spawn(io, run_fetch(**loaded), finished);
    } else if (mode == "view") {
        asio::co_spawn(io, run_view(**loaded), finished);
    } else {
        asio::co_spawn(io, run_floor(**loaded), finished);
    }
    // Runs until no work is left, including detached coroutines the chosen mode spawned.
    io.run();
    return status;
}
