// Decoding and JSON rendering of a universe seed blob holding one Futures record of 100,000
// contracts, each with trade-period, margin, commission and extra texts, beside a floor measured
// in the same run: Snappy decompression and IndexSerializer decoding of the same blob plus a bare
// JSON parse of the same texts. The last line gives the ratio to the floor.
#include "cli/render/universe_json.hpp"
#include "fakes/universe_seeds.hpp"
#include "fakes/vantrel_encode.hpp"
#include "protocol/index_serializer.hpp"
#include "refdata/record.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace fk = qel::fakes;
using namespace qel;

namespace {

// The contract count of the one Futures row; BM_DecodeRecords aborts unless decoding yields
// exactly this many, and count scales items per iteration by it.
constexpr std::size_t kContracts = 100'000;
constexpr std::uint32_t kFuturesMeta = 307;  // global::Futures in universe_seeds

// The shared input: the decoded schema catalogue, the Snappy-compressed blob, and the payload's
// size before compression, which is reported as a counter.
struct Fixture {
    protocol::IndexSchemaCatalog catalog;
    protocol::Bytes blob;
    std::size_t plain_bytes = 0;
};

const Fixture& fixture() {
    // Built once, on the first call; each benchmark calls fixture() before its timed loop, so
    // building stays out of the measured time.
    static const Fixture f = [] {
        Fixture f;
        auto cat = protocol::IndexSchemaCatalog::decode(fk::catalog_body(fk::universe_schemas()));
        // There is no error path here, so a catalogue that fails to decode ends the process.
        if (!cat) std::abort();
        f.catalog = std::move(*cat);
        // Column by column, in the schema's field order.
        std::vector<std::string> code, name, commodity, period, uom, margin, commission, real, extra;
        std::vector<std::int32_t> mult, max_m, min_m, max_l, min_l, expires, start, end;
        std::vector<std::int64_t> tick;
        for (std::size_t i = 0; i < kContracts; ++i) {
            // Months cycle from 2501 to 2512 and each product number i / 12 covers twelve months,
            // so codes are unique; for i = 13, the month is 2502 and the code is "c12502".
            const auto month = static_cast<int>(2501 + i % 12);
            const std::string c = fmt::format("c{}{}", i / 12, month);
            code.push_back(c);
            name.push_back(fmt::format("Contract {} {}", i / 12, month));
            commodity.push_back(fmt::format("c{}", i / 12));
            // Every contract gets the same trade-period text, while the margin, commission and
            // extra texts vary with i.
            period.push_back(R"({"trading_period":[[900,1015],[1030,1130],[1330,1500]],"night":[[-300,-100]]})");
            uom.push_back("ton");
            margin.push_back(fmt::format(
                R"({{"algorithm":{},"short_type":0,"short_rate":0.{},"long_type":1,"long_rate":0.{}}})", i % 3,
                10 + i % 7, 10 + i % 5));
            commission.push_back(fmt::format(
                R"({{"open_rate_by_volume":{},"open_rate_by_money":0.0001,"close_rate_by_volume":{},"close_rate_by_money":0.0001,)"
                R"("today_close_rate_by_volume":0,"today_close_rate_by_money":0.00015,"order_rate_by_volume":0,"order_rate_by_money":0}})",
                i % 4, i % 4));
            real.push_back(c);
            extra.push_back(fmt::format(R"({{"exchange":"DCE","seq":{},"listed":true}})", i));
            mult.push_back(100);
            max_m.push_back(1000);
            min_m.push_back(1);
            max_l.push_back(1000);
            min_l.push_back(1);
            // Dates derived from the month: for 2502, 2502 % 100 * 100 = 200, which gives expiry
            // 20250215, start 20250216 and end 20250222.
            expires.push_back(20250000 + month % 100 * 100 + 15);
            start.push_back(20250000 + month % 100 * 100 + 16);
            end.push_back(20250000 + month % 100 * 100 + 22);
            tick.push_back(5);
        }
        using namespace fk::cell;
        // One cell per schema field in field order; indices 3, 10, 11 and 17 are the four JSON
        // texts that the floor benchmark parses.
        std::vector<fk::Cell> cells = {VString{code},   VString{name},   VString{commodity}, VString{period},
                                       VString{uom},    VInt{mult},      VInt{max_m},        VInt{min_m},
                                       VInt{max_l},     VInt{min_l},     VString{margin},    VString{commission},
                                       VDouble{tick},   VInt{expires},   VInt{start},        VInt{end},
                                       VString{real},   VString{extra}};
        // All contracts go into one batch holding one row, so decoding yields a single record.
        auto plain = fk::index_payload(
            {fk::batch(fk::kUniverseNamespace, kFuturesMeta, cells.size(), {fk::row(1'709'251'200'000, "DCE", "", cells)})});
        f.plain_bytes = plain.size();
        f.blob = fk::snappy_block(plain);
        return f;
    }();
    return f;
}

void count(benchmark::State& state) {
    // Items are contracts, so the reported rate is contracts per second over all iterations.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kContracts));
    state.counters["blob_bytes"] = static_cast<double>(fixture().blob.size());
    state.counters["payload_bytes"] = static_cast<double>(fixture().plain_bytes);
}

// The floor: what any decoder of this blob must do at least.
void BM_Floor_SnappyDeserializeBareJsonParse(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        // The least work decode_seed_blob must do: decompress, deserialize, and parse each JSON
        // text once.
        auto plain = protocol::snappy_decompress(f.blob);
        if (!plain) std::abort();
        auto rows = protocol::IndexSerializer::deserialize(f.catalog, *plain);
        if (!rows || rows->size() != 1) std::abort();
        std::size_t members = 0;
        // Columns 3, 10, 11 and 17 are period, margin, commission and extra.
        for (std::size_t column : {3u, 10u, 11u, 17u}) {
            auto texts = (*rows)[0].value(column).as_vstring();
            if (!texts) std::abort();
            // Summing member counts uses every parse result, so the parses cannot be dropped as
            // unused.
            for (std::string_view text : *texts) members += nlohmann::json::parse(text).size();
        }
        benchmark::DoNotOptimize(members);
    }
    count(state);
}
BENCHMARK(BM_Floor_SnappyDeserializeBareJsonParse)->Unit(benchmark::kMillisecond);

void BM_DecodeRecords(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        auto records = refdata::decode_seed_blob(f.blob, f.catalog);
        // Checks that the first record holds every contract, so a decoder that skipped rows stops
        // the run instead of looking fast.
        if (!records || refdata::instrument_count(records->front()) != kContracts) std::abort();
        benchmark::DoNotOptimize(records->data());
    }
    count(state);
}
BENCHMARK(BM_DecodeRecords)->Unit(benchmark::kMillisecond);

void BM_DecodeAndRenderJson(benchmark::State& state) {
    const auto& f = fixture();
    // Declared outside the loop so that the size of the last iteration's output remains for the
    // json_bytes counter.
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto records = refdata::decode_seed_blob(f.blob, f.catalog);
        if (!records) std::abort();
        std::string out;
        // Every record is appended to one string, and the timing includes building it.
        for (const auto& r : *records) cli::universe_record_to_json(out, r);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    count(state);
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DecodeAndRenderJson)->Unit(benchmark::kMillisecond);

// Prints as usual and keeps each benchmark's CPU time per iteration for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // Only per-iteration runs are kept, not aggregates such as the mean. All three
            // benchmarks use milliseconds, so the values are CPU ms per iteration, and with
            // repetitions the last run of a name overwrites earlier ones.
            if (run.run_type == Run::RT_Iteration) cpu_ms[run.benchmark_name()] = run.GetAdjustedCPUTime();
        }
    }
    std::map<std::string, double> cpu_ms;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // operator[] yields 0 when the floor was filtered out, and the check below then skips every
    // ratio.
    const double floor = reporter.cpu_ms["BM_Floor_SnappyDeserializeBareJsonParse"];
    if (floor > 0) {
        for (const char* name : {"BM_DecodeRecords", "BM_DecodeAndRenderJson"}) {
            // A benchmark excluded by a filter has no entry and prints no ratio; for example, a 40
            // ms floor and 100 ms for BM_DecodeRecords prints 2.50.
            if (reporter.cpu_ms.contains(name)) {
                std::printf("%s / floor = %.2f (aim: at most 3)\n", name, reporter.cpu_ms[name] / floor);
            }
        }
    }
    benchmark::Shutdown();
    return 0;
}
