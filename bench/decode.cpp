// The floors of `query by-code` (bench/query): Snappy decompression, decoding into batches and
// the text and JSON formatting of the very reply `qel-fake-platform --bench-rows N` sends, the
// BENCH/ROWS rows 0..N-1 of the fake's own generator (N from QEL_BENCH_ROWS, 100,000 when unset).
// Each floor does the work once as the command does it: the decompressed payload and the decoded
// columns go into memory obtained in that run, which the kernel hands over fresh (large blocks
// are mapped anew, see fresh_large_blocks), not into memory warmed by earlier iterations.
// Throughput is counted in rows and in decompressed payload bytes.
//
// BM_SubscribePushFloor is the floor of `subscribe` against `qel-fake-platform --bench-pushes`:
// the same one-row push messages taken apart (message Snappy, frame cut, SubscriptionPush::decode)
// and one write per push of the line qel-cli prints for it, to /dev/null.
//
// The formatting floors: the decoded values formatted with the formatters of the query table
// and of its JSON rows into one buffer, written to /dev/null a block at a time; no column
// lookup, no per-row decisions beyond the values' own.
#include "cli/cmd/backtest_monitor/series_follower.hpp"
#include "cli/render/row_text.hpp"
#include "cli/render/time_values.hpp"
#include "fakes/demo_quotes.hpp"
#include "fakes/vantrel_encode.hpp"
#include "protocol/frame.hpp"
#include "protocol/index_serializer.hpp"
#include "protocol/large_buffer.hpp"
#include "text/json_string.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <snappy.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace fk = qel::fakes;
using namespace qel::protocol;

namespace {

constexpr std::size_t kPushes = 10'000;

void BM_SubscribePushFloor(benchmark::State& state) {
    auto catalog = IndexSchemaCatalog::decode(fk::catalog_body({fk::demo_quote_schema()}));
    if (!catalog) std::abort();
    std::vector<Bytes> messages;
    for (std::uint64_t i = 0; i < fk::BENCH_PUSH_PERIOD; ++i) {
        auto message = encode_frame_message(fk::bench_push(i));
        if (!message) std::abort();
        messages.push_back(std::move(*message));
    }
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink < 0) std::abort();
    FrameAssembler assembler;
    std::string line;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kPushes; ++i) {
            if (!assembler.push_message(messages[i % messages.size()])) std::abort();
            auto frame = assembler.next_frame();
            if (!frame || !*frame) std::abort();
            auto push = SubscriptionPush::decode(**frame, *catalog);
            if (!push || push->rows.size() != 1) std::abort();
            line.clear();
            for (const auto row : push->rows) {
                char digits[24];
                auto end = std::to_chars(digits, digits + sizeof digits, row.time()).ptr;
                line.append(digits, end);
                line += '\t';
                line += row.market();
                line += '\t';
                line += row.code();
                line += '\n';
            }
            if (::write(sink, line.data(), line.size()) < 0) std::abort();
        }
    }
    ::close(sink);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPushes));
}
BENCHMARK(BM_SubscribePushFloor)->Unit(benchmark::kMillisecond);

}  // namespace

// The series follower's history prime over a reply of 1,000,000 rows: decoding, then picking the
// 5,000 newest rows (times out of order) and formatting them, beside decoding the same reply alone.
namespace {

constexpr std::size_t kPrimeRows = 1'000'000;

struct PrimeFixture {
    IndexSchemaCatalog catalog;
    Bytes compressed;
};

const PrimeFixture& prime_fixture() {
    static const PrimeFixture f = [] {
        PrimeFixture f;
        auto cat = IndexSchemaCatalog::decode(fk::catalog_body(
            {fk::schema(1, 7, "private::Signal", {fk::field("signal", 2, 4), fk::field("position", 7)})}));
        if (!cat) std::abort();
        f.catalog = std::move(*cat);
        std::vector<fk::RowSpec> rows;
        rows.reserve(kPrimeRows);
        for (std::size_t i = 0; i < kPrimeRows; ++i) {
            // Every time once, in a scattered order.
            const std::uint64_t t = 1'700'000'000'000 + ((i * 7919) % kPrimeRows) * 60'000;
            rows.push_back(fk::row(t, "NYMEX", "CL<00>",
                                   {fk::cell::Double{static_cast<std::int64_t>(i % 20000)},
                                    fk::cell::Int64{static_cast<std::int64_t>(i % 7)}}));
        }
        f.compressed = fk::snappy_block(fk::index_payload({fk::batch(1, 7, 2, std::move(rows))}));
        return f;
    }();
    return f;
}

void BM_DecodeMillionRows(benchmark::State& state) {
    const auto& f = prime_fixture();
    for (auto _ : state) {
        auto rows = decode_compressed_rows(f.compressed, f.catalog);
        if (!rows || rows->size() != kPrimeRows) std::abort();
        benchmark::DoNotOptimize(rows->batches().data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPrimeRows));
}
BENCHMARK(BM_DecodeMillionRows)->Unit(benchmark::kMillisecond);

void BM_PrimeMillionRows(benchmark::State& state) {
    const auto& f = prime_fixture();
    const std::vector<std::string> names = {"signal", "position"};
    for (auto _ : state) {
        auto rows = decode_compressed_rows(f.compressed, f.catalog);
        if (!rows || rows->size() != kPrimeRows) std::abort();
        const auto times = rows->batches().front().times();  // one batch, read in place as the prime does
        const auto newest = qel::cli::newest_first(times, qel::cli::SV_HISTORY_PRIME_CAP);
        if (newest.size() != qel::cli::SV_HISTORY_PRIME_CAP) std::abort();
        for (std::size_t i : newest) {
            auto formatted = qel::cli::format_series_row((*rows)[i], names, &f.catalog);
            benchmark::DoNotOptimize(formatted.text.data());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPrimeRows));
}
BENCHMARK(BM_PrimeMillionRows)->Unit(benchmark::kMillisecond);

}  // namespace

// The floors of `query by-code`. Registered last: the first of them fixes the allocator's
// behaviour for the rest of the process (see fresh_large_blocks).
namespace {

std::size_t floor_rows() {
    static const std::size_t n = [] {
        const char* env = std::getenv("QEL_BENCH_ROWS");
        if (env == nullptr || *env == '\0') return std::size_t{100'000};
        char* end = nullptr;
        const auto v = std::strtoull(env, &end, 10);
        if (*end != '\0' || v == 0) std::abort();
        return static_cast<std::size_t>(v);
    }();
    return n;
}

// A fresh process takes its memory fresh from the kernel, which zeroes each page as it is first
// touched. The decoder's arrays of 2 MiB and more are mappings of their own (PodArray), fresh per
// run already; glibc would serve the smaller blocks from memory freed on its heap (the fixture's
// build leaves plenty) and hand warm pages to every later iteration. So blocks of 128 KiB or more
// are mapped per allocation and unmapped when freed, and each run ends, outside the timing, by
// returning every free page of the heap to the kernel (fresh_memory_for_next_run).
void fresh_large_blocks() {
    static const bool done = [] {
        return mallopt(M_MMAP_THRESHOLD, 128 * 1024) == 1 && mallopt(M_TRIM_THRESHOLD, 128 * 1024) == 1;
    }();
    if (!done) std::abort();
}

void fresh_memory_for_next_run(benchmark::State& state) {
    state.PauseTiming();
    malloc_trim(0);
    state.ResumeTiming();
}

struct Fixture {
    IndexSchemaCatalog catalog;
    Bytes plain;       // the IndexSerializer payload
    Bytes compressed;  // as it travels in the reply body
};

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture f;
        auto cat = IndexSchemaCatalog::decode(fk::catalog_body({fk::demo_quote_schema()}));
        if (!cat) std::abort();
        f.catalog = std::move(*cat);
        std::vector<fk::RowSpec> rows;
        rows.reserve(floor_rows());
        for (std::size_t i = 0; i < floor_rows(); ++i) rows.push_back(fk::bench_row(i));
        f.compressed = fk::quote_rows_payload(std::move(rows));
        auto plain = snappy_decompress(f.compressed);
        if (!plain) std::abort();
        f.plain = std::move(*plain);
        return f;
    }();
    fresh_large_blocks();
    return f;
}

void count(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * floor_rows()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().plain.size()));
    state.counters["rows"] = static_cast<double>(floor_rows());
    state.counters["payload_bytes"] = static_cast<double>(fixture().plain.size());
    state.counters["compressed_bytes"] = static_cast<double>(fixture().compressed.size());
}

// Into memory taken for the run, as the decoder takes it.
void BM_SnappyDecompressOnly(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        PodArray<std::uint8_t> out(f.plain.size());
        const bool ok = snappy::RawUncompress(reinterpret_cast<const char*>(f.compressed.data()), f.compressed.size(),
                                              reinterpret_cast<char*>(out.data()));
        if (!ok) std::abort();
        benchmark::DoNotOptimize(out.data());
        out = PodArray<std::uint8_t>();
        fresh_memory_for_next_run(state);
    }
    count(state);
}
BENCHMARK(BM_SnappyDecompressOnly)->Unit(benchmark::kMillisecond);

void BM_DecompressAndDecodeRows(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        auto rows = decode_compressed_rows(f.compressed, f.catalog);
        if (!rows || rows->size() != floor_rows()) std::abort();
        benchmark::DoNotOptimize(rows->batches().data());
        *rows = IndexRows{};
        fresh_memory_for_next_run(state);
    }
    count(state);
}
BENCHMARK(BM_DecompressAndDecodeRows)->Unit(benchmark::kMillisecond);

void BM_DecodeRowsOnly(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        auto rows = IndexSerializer::deserialize(f.catalog, f.plain);
        if (!rows) std::abort();
        benchmark::DoNotOptimize(rows->batches().data());
        *rows = IndexRows{};
        fresh_memory_for_next_run(state);
    }
    count(state);
}
BENCHMARK(BM_DecodeRowsOnly)->Unit(benchmark::kMillisecond);

// One block buffer written to /dev/null whenever a block has gathered.
class NullSink {
public:
    static constexpr std::size_t kBlock = std::size_t{1} << 20;
    NullSink() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)), buf_(std::make_unique_for_overwrite<char[]>(kBlock + 4096)) {
        if (fd_ < 0) std::abort();
    }
    ~NullSink() { ::close(fd_); }
    char* at() { return buf_.get() + used_; }
    void commit(char* end) {
        used_ = static_cast<std::size_t>(end - buf_.get());
        if (used_ >= kBlock) flush();
    }
    void flush() {
        if (used_ != 0 && ::write(fd_, buf_.get(), used_) < 0) std::abort();
        used_ = 0;
    }

private:
    int fd_;
    std::unique_ptr<char[]> buf_;
    std::size_t used_ = 0;
};

char* put(char* p, std::string_view s) { return std::copy(s.begin(), s.end(), p); }

// Decoded once, outside the timed loops: the formatting floors read the columns the decoder left.
const IndexRows& decoded() {
    static const IndexRows rows = [] {
        auto r = IndexSerializer::deserialize(fixture().catalog, fixture().plain);
        if (!r) std::abort();
        return std::move(*r);
    }();
    return rows;
}

void BM_FormatTextFloor(benchmark::State& state) {
    const auto& batch = decoded().batches().front();
    for (auto _ : state) {
        NullSink sink;
        qel::cli::RowDatetimeWriter datetime;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            char* p = sink.at();
            p = qel::cli::put_uint(p, batch.times()[i]);
            *p++ = '\t';
            p = datetime.write(p, batch.times()[i]);
            *p++ = '\t';
            p = put(p, batch.market(i));
            *p++ = '\t';
            p = put(p, batch.code(i));
            for (std::size_t f = 0; f < 4; ++f) {
                *p++ = '\t';
                p = qel::cli::put_double(p, batch.double_at(f, i));
            }
            *p++ = '\t';
            p = qel::cli::put_int(p, batch.int64_at(4, i));
            *p++ = '\t';
            p = qel::cli::put_int(p, batch.int_at(5, i));
            *p++ = '\n';
            sink.commit(p);
        }
        sink.flush();
    }
    count(state);
}
BENCHMARK(BM_FormatTextFloor)->Unit(benchmark::kMillisecond);

void BM_FormatJsonFloor(benchmark::State& state) {
    const auto& batch = decoded().batches().front();
    static constexpr std::string_view kKeys[] = {R"(,"open":)", R"(,"high":)", R"(,"low":)", R"(,"close":)"};
    for (auto _ : state) {
        NullSink sink;
        qel::cli::RowDatetimeWriter datetime;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            char* p = sink.at();
            if (i != 0) *p++ = ',';
            p = put(p, R"({"time":)");
            p = qel::cli::put_uint(p, batch.times()[i]);
            p = put(p, R"(,"datetime":")");
            p = datetime.write(p, batch.times()[i]);
            p = put(p, R"(","market":)");
            p = qel::text::put_json_string(p, batch.market(i));
            p = put(p, R"(,"code":)");
            p = qel::text::put_json_string(p, batch.code(i));
            for (std::size_t f = 0; f < 4; ++f) {
                p = put(p, kKeys[f]);
                p = qel::cli::put_json_double(p, batch.double_at(f, i));
            }
            p = put(p, R"(,"volume":)");
            p = qel::cli::put_int(p, batch.int64_at(4, i));
            p = put(p, R"(,"open_interest":)");
            p = qel::cli::put_int(p, batch.int_at(5, i));
            *p++ = '}';
            sink.commit(p);
        }
        sink.flush();
    }
    count(state);
}
BENCHMARK(BM_FormatJsonFloor)->Unit(benchmark::kMillisecond);

}  // namespace
