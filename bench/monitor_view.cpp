// Cost of the backtest monitor view: one full refresh at 200 x 60 with full rings (50,000 log
// lines, 5,000 grid rows, a search active, 12 grid columns) on each tab and with the row-detail
// popup, beside tui_redraw's full redraw (linked into this program, so both run in one go); and a
// flood of a million Log and Sv events with a search active: events per second and the peak memory
// above the process's base next to the bytes the full rings hold.

#include "cli/cmd/backtest_monitor/monitor_view.hpp"
#include "cli/cmd/backtest_monitor/monitor_view_draw.hpp"
#include "tui/terminal.hpp"
#include "tui/terminal_backend.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

namespace {

using namespace qel::cli;
using namespace qel::tui;

class DiscardingBackend final : public Backend {
public:
    std::expected<Size, TuiError> size() const override { return Size{200, 60}; }
    std::expected<void, TuiError> clear() override { return {}; }
    std::expected<void, TuiError> draw(std::span<const CellUpdate> updates) override {
        encode_updates(out_, updates);
        return {};
    }
    std::expected<void, TuiError> flush() override {
        out_.clear();
        return {};
    }

private:
    std::string out_;
};

MonitorPlan bench_plan() {
    MonitorPlan p;
    p.name = "demo";
    p.namespace_name = "private";
    p.qualified_name = "Sig";
    for (int i = 0; i < 8; ++i) p.fields.push_back("field" + std::to_string(i));
    p.market = "SH";
    p.code = "600000";
    p.granularity = 60;
    p.session_id = 42;
    return p;
}

std::string log_line(std::uint64_t i) {
    return "2024-01-02 03:30:" + std::to_string(i % 60) + " [worker 1] tm=" + std::to_string(1704166200000 + i * 1000) +
           (i % 97 == 0 ? " order filled ERROR retry" : " order book updated, position unchanged, pnl steady");
}

MonitorEvent sv_row(std::uint64_t i) {
    Json row = Json::object();
    row["time"] = 1704166200000 + i * 60000;
    row["market"] = "SH";
    row["code"] = "600000";
    for (int c = 0; c < 8; ++c) row["field" + std::to_string(c)] = static_cast<double>(i) * 1.25 + c;
    return sv_event("", std::move(row));
}

MonitorView full_view() {
    MonitorView v(bench_plan());
    for (std::uint64_t i = 0; i < MONITOR_LOG_RING; ++i) v.apply_event(log_event(log_line(i)));
    for (std::uint64_t i = 0; i < MONITOR_ROW_RING; ++i) v.apply_event(sv_row(i));
    v.start_search();
    for (char c : std::string("error")) v.type_search(static_cast<unsigned char>(c));
    v.finish_search();
    return v;
}

void refresh(benchmark::State& state, MonitorTab tab, bool detail) {
    MonitorView view = full_view();
    view.tab = tab;
    if (detail) view.toggle_detail();
    auto terminal = Terminal::create(std::make_unique<DiscardingBackend>());
    for (auto _ : state) {
        terminal->invalidate();
        auto r = terminal->draw([&](Frame& f) { draw_monitor_view(f, view); });
        benchmark::DoNotOptimize(r);
    }
}

void BM_MonitorViewLogTab(benchmark::State& state) { refresh(state, MonitorTab::Log, false); }
void BM_MonitorViewGridTab(benchmark::State& state) { refresh(state, MonitorTab::SvGrid, false); }
void BM_MonitorViewDetailPopup(benchmark::State& state) { refresh(state, MonitorTab::SvGrid, true); }
BENCHMARK(BM_MonitorViewLogTab)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MonitorViewGridTab)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MonitorViewDetailPopup)->Unit(benchmark::kMicrosecond);

// Resident set figures of /proc/self/status in bytes ("VmRSS:", "VmHWM:").
std::uint64_t status_bytes(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
    }
    return 0;
}

std::uint64_t ring_bytes(const MonitorView& v) {
    std::uint64_t n = 0;
    for (const auto& l : v.log_lines) n += sizeof(std::string) + (l.capacity() > 15 ? l.capacity() + 1 : 0);
    for (const auto& r : v.rows) {
        n += sizeof(SvGridRow);
        auto str = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
        n += str(r.time_text) + str(r.market) + str(r.code);
        for (const auto& c : r.cells) n += sizeof(std::string) + str(c);
        for (const auto& [k, val] : r.fields) n += 2 * sizeof(std::string) + str(k) + str(val);
    }
    return n;
}

void BM_EventFloodWithSearch(benchmark::State& state) {
    constexpr std::uint64_t kEvents = 1'000'000;
    // Events are made ahead in batches so that building them is not timed.
    std::vector<MonitorEvent> batch;
    // The peak so far belongs to the benchmarks before this one: start it again from here.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t base = status_bytes("VmRSS:");
    std::uint64_t peak = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        MonitorView view(bench_plan());
        view.start_search();
        for (char c : std::string("error")) view.type_search(static_cast<unsigned char>(c));
        view.finish_search();
        for (std::uint64_t done = 0; done < kEvents;) {
            state.PauseTiming();
            batch.clear();
            for (std::uint64_t i = 0; i < 10000; ++i, ++done) {
                batch.push_back(done % 2 == 0 ? log_event(log_line(done)) : sv_row(done));
            }
            state.ResumeTiming();
            for (const auto& e : batch) view.apply_event(e);
        }
        state.PauseTiming();
        batch.clear();
        batch.shrink_to_fit();
        peak = status_bytes("VmHWM:");
        bytes = ring_bytes(view);
        benchmark::DoNotOptimize(view.match_count());
        state.ResumeTiming();
    }
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(kEvents) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["ring_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["peak_above_base_MB"] = static_cast<double>(peak > base ? peak - base : 0) / 1e6;
}
BENCHMARK(BM_EventFloodWithSearch)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
