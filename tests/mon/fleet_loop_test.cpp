// The live view's loop fed key bytes through a pipe and drawing into an in-memory screen, its
// side effects, and golden frames of draw_fleet_frame.

#include "cli/cmd/mon/config_pane.hpp"
#include "cli/cmd/mon/fleet_frame.hpp"
#include "cli/cmd/mon/fleet_loop.hpp"
#include "cli/cmd/mon/fleet_view.hpp"
#include "cli/cmd/mon/launch.hpp"
#include "cli/cmd/mon/node_config.hpp"
#include "tui/event_source.hpp"
#include "tui/terminal.hpp"
#include "fakes/hostile_files.hpp"
#include "fakes/temp_dir.hpp"
#include "golden.hpp"
#include "view_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

using namespace qel::cli;
using namespace qel::cli::test;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {


// An in-memory screen that counts its frames.
class CountingBackend final : public qel::tui::Backend {
public:
    // The counter behind `frames` must outlive the backend; in LoopHarness the counter is declared
    // before the terminal that owns the backend, so it is destroyed after it.
    CountingBackend(std::uint16_t w, std::uint16_t h, int* frames) : screen_(w, h), frames_(frames) {}
    std::expected<qel::tui::Size, qel::tui::TuiError> size() const override { return screen_.size(); }
    std::expected<void, qel::tui::TuiError> clear() override { return screen_.clear(); }
    std::expected<void, qel::tui::TuiError> draw(std::span<const qel::tui::CellUpdate> u) override {
        return screen_.draw(u);
    }
    // Each flush counts as one frame and writes nothing, since the cells already reached the
    // memory screen through draw. The frame count is therefore the number of flushes the loop
    // made.
    std::expected<void, qel::tui::TuiError> flush() override {
        ++*frames_;
        return {};
    }
    // The memory screen's current contents as text, which the tests search with HasSubstr after
    // the loop has ended.
    std::string text() const { return screen_.to_text(); }

private:
    qel::tui::MemoryBackend screen_;
    int* frames_;
};

// Reads the whole file as bytes. A path that cannot be opened reads as an empty string, which the
// store cases rely on when they compare the file before and after a run.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The loop over a pipe of key bytes; the write end is closed after `keys` unless told otherwise.
struct LoopHarness {
    // A single context runs both the key events and the loop, so the loop's turns and the tests'
    // timers interleave on one thread.
    asio::io_context ctx;
    // Index 0 is the read end that feeds the event source; index 1 is the write end. A value of -1
    // marks an end that is already closed, so the destructor skips it.
    int fds[2] = {-1, -1};
    int frames = 0;
    CountingBackend* backend = nullptr;
    std::optional<qel::tui::Terminal> terminal;
    std::optional<qel::tui::TerminalEvents> events;
    // The receiving end of the request queue, held after run so the test can drain what the loop
    // sent once it has stopped.
    std::optional<FleetRequestQueue::Receiver> requests;
    // The sending end of the update queue, kept so a test can push an update into a loop that is
    // still running.
    std::optional<FleetUpdateQueue::Sender> updates;
    // Collects the bytes the loop writes to the terminal outside the drawn screen, through
    // io.write_terminal.
    std::string terminal_bytes;
    qel::test::TempDir dir{"qel-mon-loop"};
    // Points under a "home" subdirectory that the test does not create. A test may replace this
    // path before run, because io() reads it only when the loop starts.
    fs::path config_path = dir.path() / "home" / "mon-node-config.json";
    bool done = false;

    // All key bytes are in the pipe before the loop starts. With close_input the loop sees end of
    // input right after the keys; without it, only a key can end the loop.
    explicit LoopHarness(std::string_view keys, bool close_input = true) {
        EXPECT_EQ(::pipe(fds), 0);
        EXPECT_EQ(::write(fds[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
        if (close_input) {
            ::close(fds[1]);
            fds[1] = -1;
        }
        auto b = std::make_unique<CountingBackend>(120, 30, &frames);
        backend = b.get();
        // Assumes Terminal::create succeeded: the result is dereferenced without a check.
        terminal.emplace(std::move(*qel::tui::Terminal::create(std::move(b))));
        qel::tui::EventSourceOptions options;
        // Resize watching is off, so the pipe's bytes are the only input events.
        options.watch_resize = false;
        events.emplace(std::move(*qel::tui::TerminalEvents::open(ctx.get_executor(), fds[0], options)));
    }
    ~LoopHarness() {
        if (fds[0] >= 0) ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
    }

    // A fresh io is built for each run and reads config_path at that moment. The pid 4242 is what
    // names the staged launch file in the link test, and the fixed clock text is what a cleared
    // market time takes.
    FleetLoopIo io() {
        FleetLoopIo io;
        io.write_terminal = [this](std::string_view b) { terminal_bytes += b; };
        io.config_path = config_path;
        io.work_dir = dir.path();
        io.pid = 4242;
        io.clock = [] { return std::string("2026-12-13 08:00:00 CST"); };
        return io;
    }

    // Makes both queues and keeps the request receiver and the update sender here, while the loop
    // gets the other two ends. run_for caps a hung loop at 20 seconds; in that case done stays
    // false and the tests' ASSERT_TRUE(done) fails.
    void run(FleetView& view) {
        auto [req_tx, req_rx] = FleetRequestQueue::make(ctx.get_executor(), FLEET_QUEUE_CAPACITY);
        auto [upd_tx, upd_rx] = FleetUpdateQueue::make(ctx.get_executor(), FLEET_QUEUE_CAPACITY);
        requests.emplace(std::move(req_rx));
        updates.emplace(std::move(upd_tx));
        asio::co_spawn(
            ctx,
            [&, tx = std::move(req_tx), rx = std::move(upd_rx)]() mutable -> asio::awaitable<void> {
                co_await run_fleet_loop(view, *terminal, *events, std::move(tx), std::move(rx), io());
                done = true;
                ctx.stop();  // an input left open would keep the context busy
            },
            asio::detached);
        ctx.run_for(std::chrono::seconds(20));
    }

    // Takes only what is already queued, stopping at the first failed try_recv, so it never waits.
    std::vector<FleetRequest> drain_requests() {
        std::vector<FleetRequest> out;
        while (auto r = requests->try_recv()) out.push_back(std::move(*r));
        return out;
    }
};

}  // namespace

// Each r raises refresh_generation, twelve times in all. Nothing drains the request queue while
// the loop runs, so only eight refresh requests get queued.
TEST(FleetLoop, RefreshKeysOfferAtMostEightRequests) {
    LoopHarness h(std::string(12, 'r') + "q");
    FleetView view = sample_view();
    h.run(view);
    ASSERT_TRUE(h.done);
    const auto requests = h.drain_requests();
    EXPECT_EQ(requests.size(), 8u);  // the rest found the queue full and were dropped
    for (const auto& r : requests) EXPECT_TRUE(std::holds_alternative<FleetRefreshRequest>(r));
    EXPECT_EQ(view.refresh_generation, 12u);
    // No update ever answers the refreshes, so the last frame still shows the refreshing marker.
    EXPECT_THAT(h.backend->text(), HasSubstr("refreshing…"));
}

// The terminal's Ctrl-C byte ends the loop as q does, even with the configuration pane open. The
// input stays open, so only the key can end it.
TEST(FleetLoop, CtrlCEndsTheLoopFromTheConfigurationPane) {
    LoopHarness h("jjC\x03", false);  // down to alpha-ind, open its pane, Ctrl-C
    FleetView view = sample_view();
    h.run(view);
    ASSERT_TRUE(h.done);
    // Ctrl-C ends the loop without closing the pane, so the pane and its header stay in the last
    // frame.
    EXPECT_TRUE(view.config_pane);
    EXPECT_THAT(h.backend->text(), HasSubstr("CONFIG ─ dep:11"));
}

// Enter on a strategy row sends one account-plane request carrying the node id and strategy uuid,
// and it switches the drawn screen to the strategy view.
TEST(FleetLoop, EnterOnAStrategyAsksForItsPlane) {
    LoopHarness h("j\rq");  // down to gamma-strat, open it, quit
    FleetView view = sample_view();
    h.run(view);
    ASSERT_TRUE(h.done);
    const auto requests = h.drain_requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto* account = std::get_if<FleetAccountPlaneRequest>(&requests[0]);
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(account->node_id, "dep:13");
    EXPECT_EQ(account->strategy_uuid, "strategy-uuid-0001");
    EXPECT_THAT(h.backend->text(), HasSubstr("STRATEGY  ●S  gamma-strat"));
}

// Calls run_side_effects directly, with no loop, on a view that has every kind of pending work
// staged at once. This checks the order in which they run and that one call clears them all.
TEST(FleetLoop, SideEffectsRunInOrder) {
    asio::io_context ctx;
    auto [tx, rx] = FleetRequestQueue::make(ctx.get_executor(), FLEET_QUEUE_CAPACITY);
    qel::test::TempDir dir{"qel-mon-loop"};
    FleetLoopIo io;
    std::string terminal_bytes;
    io.write_terminal = [&](std::string_view b) { terminal_bytes += b; };
    io.config_path = dir.path() / "cfg" / "mon-node-config.json";
    io.work_dir = dir.path();
    io.pid = 99;

    FleetView view = sample_view();
    view.open_node_detail("dep:11");  // pending log
    view.open_strategy_account("dep:13");  // pending account
    // run_side_effects sends a refresh when refresh_generation differs from `sent`, then records
    // it, which is why `sent` ends at 1.
    ++view.refresh_generation;
    view.go_back();
    open_config_pane(view, "dep:11");  // pending anchor load
    // Drops one anchor before the save is staged; the store read back below must hold the anchors
    // left after this removal.
    view.config_pane->anchors.pop_back();
    view.stage_config_save();
    view.pending_yank = "hi";
    view.pending_write = PendingWrite{"qel-mon-alpha-ind-launch.json", "{\"x\":1}"};
    view.ws_host = "ws://127.0.0.1:3101";
    view.pending_launch = PendingLaunch{"{\"p\":2}", view.ws_host};
    // `sent` is the last refresh generation a request went out for; it starts at 0 here.
    std::uint64_t sent = 0;
    run_side_effects(view, tx, sent, io);

    std::vector<std::size_t> kinds;
    while (auto r = rx.try_recv()) kinds.push_back(r->index());
    EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 2}));  // refresh, worker log, account plane
    EXPECT_EQ(sent, 1u);
    // One call consumes each pending field, whatever its kind.
    EXPECT_FALSE(view.pending_log || view.pending_account || view.pending_anchor_load || view.pending_config_save ||
                 view.pending_yank || view.pending_write || view.pending_launch);
    // The yank is not queued as a request: it goes out through write_terminal as an escape
    // sequence that carries the yanked text base64-encoded.
    EXPECT_EQ(terminal_bytes, "\x1b]52;c;aGk=\x07");
    EXPECT_EQ(slurp(dir.path() / "qel-mon-alpha-ind-launch.json"), "{\"x\":1}");
    // The staged launch file's name comes from io.pid, which is 99 here.
    EXPECT_EQ(slurp(dir.path() / "qel-mon-launch-run-99.json"), "{\"p\":2}");
    // The launch ran after the write, so its text is what the pane shows.
    EXPECT_THAT(view.config_pane->status, HasSubstr("launch-locally: staged qel-mon-launch-run-99.json"));
    auto store = NodeConfigStore::load(io.config_path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->nodes.contains("dep:11"));
    EXPECT_EQ(store->nodes["dep:11"].anchors.size(), 2u);

    // A write alone reports its size; a failed one its error, in the pane's status.
    view.pending_write = PendingWrite{"out.json", "12345"};
    run_side_effects(view, tx, sent, io);
    EXPECT_EQ(view.config_pane->status, "wrote out.json (5 bytes)");
    view.pending_write = PendingWrite{"no-such-dir/out.json", "1"};
    run_side_effects(view, tx, sent, io);
    EXPECT_THAT(view.config_pane->status, HasSubstr("write 'no-such-dir/out.json' failed: "));
    // Neither pending write changed refresh_generation, so neither of these calls queued a
    // request.
    EXPECT_TRUE(rx.try_recv().error() == qel::runtime::QueueError::empty);  // no generation change, no request
}

// Only config_path is set on io here; the failed save is reported in the view's own status line.
TEST(FleetLoop, SaveFailureShowsInTheStatusLine) {
    qel::test::TempDir dir{"qel-mon-loop"};
    asio::io_context ctx;
    auto [tx, rx] = FleetRequestQueue::make(ctx.get_executor(), FLEET_QUEUE_CAPACITY);
    FleetLoopIo io;
    io.config_path = dir.path() / "mon-node-config.json";
    // An existing store holding this version makes the save fail, as the expectation below shows.
    std::ofstream(io.config_path) << "{\"version\": 2}";
    FleetView view = sample_view();
    open_config_pane(view, "dep:11");
    view.stage_config_save();
    std::uint64_t sent = 0;
    run_side_effects(view, tx, sent, io);
    EXPECT_THAT(view.status, HasSubstr("config save failed: "));
}

// `s` twice: each entry is listed, and announced, only once the store holds it; a store that does
// not parse (left as it is) or cannot be written lists nothing, and both status lines say why.
TEST(FleetLoop, SavedLaunchEntriesAreListedOnlyOnceWritten) {
    // store names the case in the trace; prepare may create the file and returns its path; status
    // is the expected prefix; listed holds the entry names the pane should end with.
    struct Case {
        const char* store;
        std::function<fs::path(const fs::path& dir)> prepare;  // the store's path
        std::string status;                                    // the pane's, from its start
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {"absent", [](const fs::path& dir) { return dir / "home" / "mon-node-config.json"; },
         "saved launch entry 'alpha-ind-2' (2 total)", {"alpha-ind-1", "alpha-ind-2"}},
        {"does not parse",
         [](const fs::path& dir) {
             // Truncated JSON: the case checks that the save leaves these bytes exactly as they
             // were.
             std::ofstream(dir / "mon-node-config.json") << "{\"version\":1,";
             return dir / "mon-node-config.json";
         },
         "config save failed: parse node config: ", {}},
        // Readable (absent), but the temporary file beside it cannot be named: a refused write, even as root.
        {"cannot be written", [](const fs::path& dir) { return dir / std::string(255, 'n'); },
         "config save failed: write node config '", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.store);
        // Two s presses stage two saves, then q quits. In the case that succeeds, this yields the
        // two entries alpha-ind-1 and alpha-ind-2.
        LoopHarness h("ssq");
        // Set before run, because io() reads config_path when the loop starts.
        h.config_path = c.prepare(h.dir.path());
        const std::string before = slurp(h.config_path);
        FleetView view = sample_view();
        open_config_pane(view, "dep:11");
        h.run(view);
        ASSERT_TRUE(h.done);
        ASSERT_TRUE(view.config_pane);
        EXPECT_THAT(view.config_pane->status, ::testing::StartsWith(c.status));
        std::vector<std::string> listed;
        for (const auto& e : view.config_pane->launch_entries) listed.push_back(e.name);
        EXPECT_EQ(listed, c.listed);
        const auto lines = config_pane_lines(view);
        const bool list_line = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.starts_with("saved launch entries: ");
        });
        // The pane shows the "saved launch entries" line only when it has entries to list.
        EXPECT_EQ(list_line, !c.listed.empty());
        auto store = NodeConfigStore::load(h.config_path);
        // A failed save reports in both the pane status and the view status, and it leaves the
        // store file unchanged.
        if (c.listed.empty()) {
            EXPECT_THAT(view.status, ::testing::StartsWith(c.status));
            EXPECT_EQ(slurp(h.config_path), before);
        } else {
            ASSERT_TRUE(store) << store.error();
            // On success, the entries written to the store equal those the pane lists.
            EXPECT_EQ(store->nodes["dep:11"].launch_entries, view.config_pane->launch_entries);
        }
    }
}

// Export, region write and local-launch staging into a working directory where the names are
// taken: links to other files and a FIFO. The loop neither writes through a link nor waits.
TEST(FleetLoop, WorkingFilesNeverFollowAPlantedLinkOrBlock) {
    // The three keys before q drive the export, the region write and the local-launch staging that
    // the names below are planted against.
    LoopHarness h("xwLq");
    FleetView view = sample_view();
    view.ws_host = "ws://127.0.0.1:3101";
    open_config_pane(view, "dep:11");
    ASSERT_TRUE(view.config_pane);
    const std::string node = view.config_pane->node_name;
    const fs::path victim = h.dir.path() / "victim";
    std::ofstream(victim) << "keep";
    const fs::path exported = h.dir.path() / launch_export_file_name(node);
    // The export name is a symbolic link to victim. A write through the link would change victim's
    // "keep" text.
    fs::create_symlink(victim, exported);
    const fs::path region = h.dir.path() / region_file_name(node, "universe_in");
    // Opening a FIFO for writing blocks until a reader appears, so run is wrapped in
    // returns_without_blocking.
    ASSERT_TRUE(qel::fakes::make_fifo(region));
    // The staged name uses pid 4242, the same pid io() gives the loop.
    const fs::path staged = h.dir.path() / launch_run_file_name(4242);
    fs::create_symlink(victim, staged);

    EXPECT_TRUE(qel::fakes::returns_without_blocking(region, [&] { h.run(view); }));
    ASSERT_TRUE(h.done);
    EXPECT_EQ(slurp(victim), "keep");
    // symlink_status does not follow links, so a regular file here means the planted link or FIFO
    // was replaced by a plain file.
    for (const auto& p : {exported, region, staged}) ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << p;
    // The exported and staged files both hold the pane's docs[2]; the region file holds docs[0].
    EXPECT_EQ(slurp(exported), view.config_pane->docs[2]);
    EXPECT_EQ(slurp(region), view.config_pane->docs[0]);
    EXPECT_EQ(slurp(staged), view.config_pane->docs[2]);
    EXPECT_THAT(view.config_pane->status, HasSubstr("launch-locally: staged qel-mon-launch-run-4242.json"));
}

// Three input bytes become four characters. One byte gives two characters plus "==", two bytes
// give three plus "=", and four bytes give eight characters ending in "==". High bytes land on the
// '/' end of the alphabet.
TEST(FleetLoop, Base64) {
    EXPECT_EQ(base64(""), "");
    EXPECT_EQ(base64("f"), "Zg==");
    EXPECT_EQ(base64("fo"), "Zm8=");
    EXPECT_EQ(base64("foo"), "Zm9v");
    EXPECT_EQ(base64("\xff\xfe\xfd\xfc"), "//79/A==");
}

// Empty input means the input ends at once. A 200 ms timer then sets quit and sends a snapshot
// update, which wakes the loop so it can see quit.
TEST(FleetLoop, EndedInputDoesNotSpin) {
    LoopHarness h("");  // input ends at once
    FleetView view = sample_view();
    // Cleared so that the snapshot update fills market time from io.clock, as checked below.
    view.market_time.clear();
    asio::steady_timer later(h.ctx, std::chrono::milliseconds(200));
    later.async_wait([&](auto) {
        view.quit = true;  // seen after the next turn, which the update below makes
        FleetSnapshotUpdate u{sample_fleet()};
        (void)h.updates->try_send(FleetUpdate(std::move(u)));
    });
    h.run(view);
    ASSERT_TRUE(h.done);
    // The first frame, the end of input, the update: a spinning loop would draw thousands.
    EXPECT_LE(h.frames, 6);
    EXPECT_EQ(view.market_time, "2026-12-13 08:00:00 CST");
    // The status line after a snapshot update, which replaces whatever the empty input left.
    EXPECT_EQ(view.status, "3 row(s); enriched");
}

// apply_update is called directly with a default io; every update kind rewrites the status line.
TEST(FleetLoop, UpdatesSetTheStatusLine) {
    FleetView view = sample_view();
    FleetLoopIo io;
    apply_update(view, FleetFetchErrorUpdate{"data-layer fetch failed (see stderr)"}, io);
    // A fetch error prefixes "fetch error: " to the text and ends the refreshing state.
    EXPECT_EQ(view.status, "fetch error: data-layer fetch failed (see stderr)");
    EXPECT_FALSE(view.refreshing);
    AccountPlane plane;
    plane.note = "2 order(s); ";
    apply_update(view, FleetAccountPlaneUpdate{"dep:13", plane}, io);
    // An account plane reports "account plane: " plus its note, and it records which node owns the
    // plane.
    EXPECT_EQ(view.status, "account plane: 2 order(s); ");
    EXPECT_EQ(view.account_owner, "dep:13");
    apply_update(view, FleetWorkerLogUpdate{"dep:11", {"x"}}, io);
    EXPECT_EQ(view.log_node, "dep:11");
    // The market time stays that of the first snapshot.
    apply_update(view, FleetSnapshotUpdate{sample_fleet()}, io);
    EXPECT_EQ(view.market_time, "2026-12-13 12:00:00 CST");
}

// render_to_text draws the frame into a 120x24 text screen. Each golden compares it against a
// stored text: first the plain summary, then the same frame with the configuration pane overlaid.
TEST(FleetFrame, SummaryWithConfigPaneOverlay) {
    FleetView view = sample_view();
    const auto plain = qel::tui::render_to_text(120, 24, [&](qel::tui::Frame& f) { draw_fleet_frame(f, view); });
    expect_golden("frame", plain);
    open_config_pane(view, "dep:11");
    view.pending_anchor_load.reset();
    const auto pane = qel::tui::render_to_text(120, 24, [&](qel::tui::Frame& f) { draw_fleet_frame(f, view); });
    expect_golden("pane_frame", pane);
}

// Labels and failure text that come from peers may hold control bytes. ESC, newline and BEL each
// come out as a space, so "evil\x1b[2J\nname" draws as "evil [2J name", and no ESC reaches the
// screen.
TEST(FleetFrame, PeerTextCannotMoveTheCursor) {
    FleetSnapshot s = sample_fleet();
    s.nodes["dep:12"].label = "evil\x1b[2J\nname";
    s.nodes["dep:12"].failure_text = "line1\nline2\x07";
    FleetView view("x");
    view.apply_snapshot(s, "t");
    const auto text = qel::tui::render_to_text(120, 24, [&](qel::tui::Frame& f) { draw_fleet_frame(f, view); });
    EXPECT_THAT(text, HasSubstr("evil [2J name"));
    EXPECT_THAT(text, HasSubstr("line1 line2 "));
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// Three healthy nodes: badges with zero counts are still drawn, and an empty market time shows a
// dash.
TEST(FleetFrame, EveryBadgeIsDrawnAndEmptyMarketTimeShowsADash) {
    FleetSnapshot s;
    for (std::string id : {"a", "b", "c"}) s.nodes[id] = fleet_node(id, id, Health::Healthy, NodeKind::Indicator, 1);
    FleetView view("x");
    view.apply_snapshot(s, "");
    const auto text = qel::tui::render_to_text(120, 24, [&](qel::tui::Frame& f) { draw_fleet_frame(f, view); });
    EXPECT_THAT(text, HasSubstr("market-time: —"));
    EXPECT_THAT(text, HasSubstr("FLEET  ● 0 Aborted  ● 0 Stuck  ● 0 Lagging  ◐ 0 Unknown  · 0 Idle  ○ 3 Healthy"));
    // The key help line shown on the summary screen.
    EXPECT_EQ(key_help(view),
              "[↑↓]move  [enter]detail  [a]bnormal  [s]ort  [f]ilter  [g]raph  [C]onfig  [r]efresh  [q]uit");
}
