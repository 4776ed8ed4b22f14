// Cost of one frame of a full-screen view: a 200 x 60 screen with a tab bar, a 50-row
// table and a status line, drawn into a fresh buffer, compared with the previous frame and
// encoded to ANSI. "Full" repaints every cell (as after a resize); "Steady" redraws an
// unchanged view (a timer tick), where only the diff is left to do.

#include "tui/block.hpp"
#include "tui/layout.hpp"
#include "tui/paragraph.hpp"
#include "tui/table.hpp"
#include "tui/tabs.hpp"
#include "tui/terminal.hpp"
#include "tui/terminal_backend.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace qel::tui;

// Encodes frames like the terminal backend and throws the bytes away.
class DiscardingBackend final : public Backend {
public:
    std::expected<Size, TuiError> size() const override { return Size{200, 60}; }
    std::expected<void, TuiError> clear() override {
        out_ += "\x1b[2J";
        return {};
    }
    std::expected<void, TuiError> draw(std::span<const CellUpdate> updates) override {
        encode_updates(out_, updates);
        return {};
    }
    std::expected<void, TuiError> flush() override {
        bytes_ = out_.size();
        out_.clear();
        return {};
    }
    std::size_t bytes_ = 0;

private:
    std::string out_;
};

struct GridRow {
    std::string code, market, timetag, datetime;
    std::vector<std::string> cells;
};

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
    auto rows = split_vertical(f.area(), {Constraint::length(3), Constraint::min(1), Constraint::length(1)});
    f.render(Tabs({"Log", "SV grid"}).select(1).block(Block::bordered("backtest monitor")), rows[0]);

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
        terminal->invalidate();
        auto r = terminal->draw([&](Frame& f) { draw_view(f, data); });
        benchmark::DoNotOptimize(r);
    }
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

}  // namespace
