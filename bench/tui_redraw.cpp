// Cost of one frame of a full-screen view: a 200 x 60 screen with a tab bar, a 50-row
// table and a status line, drawn into a fresh buffer, compared with the previous frame and
// encoded to ANSI. "Full" repaints every cell (as after a resize); "Steady" redraws an
// unchanged view (a timer tick), where only the diff is left to do. "FleetLoopTurn" is one
// turn of the fleet monitor's loop over 1,000 deployments: apply a snapshot, build the
// summary and draw it at 200 x 60.

#include "cli/cmd/mon/fleet_frame.hpp"
#include "cli/cmd/mon/fleet_view.hpp"
#include "tui/block.hpp"
#include "tui/layout.hpp"
#include "tui/paragraph.hpp"
#include "tui/table.hpp"
#include "tui/tabs.hpp"
#include "tui/terminal.hpp"
#include "tui/terminal_backend.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qel::tui;

// Encodes frames like the terminal backend and throws the bytes away.
class DiscardingBackend final : public Backend {
public:
    // A fixed 200 x 60, whatever terminal the program runs in.
    std::expected<Size, TuiError> size() const override { return Size{200, 60}; }
    // Appends the erase sequence so that it counts in the frame's bytes.
    std::expected<void, TuiError> clear() override {
        out_ += "\x1b[2J";
        return {};
    }
    std::expected<void, TuiError> draw(std::span<const CellUpdate> updates) override {
        encode_updates(out_, updates);
        return {};
    }
    std::expected<void, TuiError> flush() override {
        // Records how much was encoded since the last flush, then throws it away. After a run it
        // holds the last frame's size.
        bytes_ = out_.size();
        out_.clear();
        return {};
    }
    // Public so that `BM_FullRedraw` can report it as a counter.
    std::size_t bytes_ = 0;

private:
    std::string out_;
};

// Four key columns plus eight field cells, giving the table's 12 columns.
struct GridRow {
    std::string code, market, timetag, datetime;
    std::vector<std::string> cells;
};

// Fifty rows. Every third row is SH and the rest SZ. The timetag steps by 60,000 per row, and the
// first field cell is CJK text, so wide characters are part of the drawn content.
std::vector<GridRow> make_rows() {
    std::vector<GridRow> rows;
    for (int i = 0; i < 50; ++i) {
        GridRow r{std::to_string(600000 + i), i % 3 == 0 ? "SH" : "SZ", std::to_string(1704166200000LL + i * 60000LL),
                  "2024-01-02 03:30:00", {}};
        for (int c = 0; c < 8; ++c) r.cells.push_back(c == 0 ? "平安银行" : std::to_string(i * 1000 + c * 7) + ".25");
        rows.push_back(std::move(r));
    }
    return rows;
}

void draw_view(Frame& f, const std::vector<GridRow>& data) {
    // Three bands: a 3-row bordered tab bar, the table taking whatever remains, and a 1-row status
    // line.
    auto rows = split_vertical(f.area(), {Constraint::length(3), Constraint::min(1), Constraint::length(1)});
    f.render(Tabs({"Log", "SV grid"}).select(1).block(Block::bordered("backtest monitor")), rows[0]);

    // The four key columns take 10 + 8 + 13 + 19 = 50 cells. With eight more columns of 12, the
    // fixed widths add up to 146.
    std::vector<Constraint> widths = {Constraint::length(10), Constraint::length(8), Constraint::length(13),
                                      Constraint::length(19)};
    for (int c = 0; c < 8; ++c) widths.push_back(Constraint::length(12));
    std::vector<Row> table_rows;
    table_rows.reserve(data.size());
    for (const auto& r : data) {
        std::vector<Line> cells = {Line(r.code), Line(r.market), Line(r.timetag), Line(r.datetime)};
        for (const auto& c : r.cells) cells.emplace_back(c);
        table_rows.emplace_back(std::move(cells));
    }
    std::vector<Line> header = {"code", "market", "timetag", "datetime"};
    for (int c = 0; c < 8; ++c) header.emplace_back("field" + std::to_string(c));
    // Selecting index 3 highlights the fourth row, so the highlight symbol and reversed style are
    // part of the drawing.
    Table grid(std::move(table_rows), std::move(widths));
    grid.header(Row(std::move(header), Style().bold()))
        .block(Block::bordered("SV grid (50 rows)"))
        .highlight_symbol("▶ ")
        .highlight_style(Style().reversed())
        .select(3);
    f.render(grid, rows[1]);
    f.render(Paragraph(Line("#42 demo | SampleQuote SH/600000 g=60 [STARTED] | SV grid reached=2024-01-02 40% | "
                            "q quit  Tab switch  ↑/↓ select  Space detail  G newest  e criteria",
                            Style().reversed())),
             rows[2]);
}

void BM_FullRedraw(benchmark::State& state) {
    auto data = make_rows();
    auto terminal = Terminal::create(std::make_unique<DiscardingBackend>());
    auto& backend = static_cast<DiscardingBackend&>(terminal->backend());
    for (auto _ : state) {
        // Invalidating before each draw makes every cell count as changed, so the whole screen is
        // diffed and encoded as after a resize.
        terminal->invalidate();
        auto r = terminal->draw([&](Frame& f) { draw_view(f, data); });
        benchmark::DoNotOptimize(r);
    }
    // The byte size of the last full frame encoded.
    state.counters["bytes"] = static_cast<double>(backend.bytes_);
}
BENCHMARK(BM_FullRedraw)->Unit(benchmark::kMicrosecond);

void BM_SteadyRedraw(benchmark::State& state) {
    auto data = make_rows();
    auto terminal = Terminal::create(std::make_unique<DiscardingBackend>());
    (void)terminal->draw([&](Frame& f) { draw_view(f, data); });
    for (auto _ : state) {
        auto r = terminal->draw([&](Frame& f) { draw_view(f, data); });
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_SteadyRedraw)->Unit(benchmark::kMicrosecond);

// 1,000 deployments of every health, with freshness, telemetry and authors, in a chain of tiers.
qel::cli::FleetSnapshot make_fleet() {
    using namespace qel::cli;
    // Node i gets health i % 6, is a strategy when i % 5 == 0, sits in layer 1 + i % 9 and has
    // author i % 40. For example, node 12 is an indicator of health 0 in layer 4 with author 12.
    FleetSnapshot s;
    for (int i = 0; i < 1000; ++i) {
        FleetNode n;
        n.id = "dep:" + std::to_string(10000 + i);
        n.label = "deployment-" + std::to_string(i) + (i % 7 == 0 ? "-平安银行" : "");
        n.health = static_cast<Health>(i % 6);
        n.kind = i % 5 == 0 ? NodeKind::Strategy : NodeKind::Indicator;
        n.category = n.kind == NodeKind::Strategy ? 2 : 1;
        n.namespace_no = 1;
        n.session_id = static_cast<std::uint32_t>(10000 + i);
        n.has_deployment = true;
        n.connected = true;
        n.layer = static_cast<std::uint32_t>(1 + i % 9);
        n.author_id = static_cast<std::uint64_t>(i % 40);
        n.market_code = std::make_pair(std::string("SHFE"), "rb" + std::to_string(i % 12) + "<00>");
        n.telemetry = WorkerTelemetry{12.5, 512, 2, 2};
        n.freshness = Freshness{"SHFE", "rb<00>", 1'704'166'200'000, 1'704'166'140'000, -(i % 4), 60, i % 3 == 0, true};
        n.freshness_streams = {*n.freshness};
        n.reason = "newest bucket on time (SHFE rb<00> @1704166200000), advancing";
        if (i % 11 == 0) n.failure_text = "calc failed: division by zero in tier 3";
        // For i % 6 of 0 or 1 (after node 0), the root cause points at the previous node.
        if (i > 0 && i % 6 <= 1) n.root_cause = "dep:" + std::to_string(10000 + i - 1);
        s.nodes[n.id] = std::move(n);
        // Each node after the first gets an edge from its predecessor: a single chain of 999
        // edges.
        if (i > 0) s.edges.emplace_back("dep:" + std::to_string(10000 + i - 1), "dep:" + std::to_string(10000 + i));
    }
    // Names for all 40 author ids used above.
    auto users = std::make_shared<UsersIndex>();
    for (std::uint64_t a = 0; a < 40; ++a) (*users)[a] = "author " + std::to_string(a);
    s.users = std::move(users);
    s.status_line = "calc-info ok; users ok; enriched 1000/1000";
    return s;
}

void BM_FleetLoopTurn(benchmark::State& state) {
    const auto fleet = make_fleet();
    auto terminal = Terminal::create(std::make_unique<DiscardingBackend>());
    qel::cli::FleetView view("demo-private");
    // The first apply and the first full draw happen before timing. Row 500 is selected, in the
    // middle of the list.
    view.apply_snapshot(fleet, "2026-12-13 12:00:00 CST");
    view.selected = 500;
    (void)terminal->draw([&](Frame& f) { qel::cli::draw_fleet_frame(f, view); });
    for (auto _ : state) {
        state.PauseTiming();
        // The copy is made with timing paused, so only the apply and the draw are measured.
        auto incoming = fleet;  // the refresh task hands over a snapshot it built
        state.ResumeTiming();
        // Passing the view's own market time back keeps that input the same on every turn.
        view.apply_snapshot(std::move(incoming), view.market_time);
        auto r = terminal->draw([&](Frame& f) { qel::cli::draw_fleet_frame(f, view); });
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_FleetLoopTurn)->Unit(benchmark::kMicrosecond);

}  // namespace
