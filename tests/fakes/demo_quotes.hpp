#pragma once
// The demo platform's quotes: the daily-quote schema, its daily bars, and the pushes a
// subscription gets. Shared with bench_decode, whose floors decode the very replies and frames
// that `qel-fake-platform --bench-rows` and `--bench-pushes` send.

#include "fakes/vantrel_encode.hpp"
#include "protocol/frame.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qel::fakes {

inline constexpr std::uint16_t DEMO_NAMESPACE = 1;
inline constexpr std::uint32_t DEMO_QUOTE_META = 100;

// Field names of the daily-quote schema, in schema order.
std::vector<std::string> demo_quote_field_names();
// The schema global::SampleQuote: open, high, low, close (Double, precision 2), volume (Int64),
// open_interest (Int).
SchemaSpec demo_quote_schema();

// The daily bar of `day` for a series around `base`: a slow wave, prices in cents.
RowSpec daily_bar(std::uint64_t time, const std::string& market, const std::string& code, double base, int day);

// BENCH/ROWS holds one bar per second from 2024-01-02 00:00 UTC (BENCH_ROWS_FIRST_MS); row i is
// its bar at BENCH_ROWS_FIRST_MS + i * 1000.
inline constexpr std::uint64_t BENCH_ROWS_FIRST_MS = 1'704'153'600'000;
RowSpec bench_row(std::uint64_t i);
// The compressed IndexSerializer payload of these daily-quote rows, in one batch, as a data
// reply carries it.
Bytes quote_rows_payload(std::vector<RowSpec> rows);

// Quote n of a series: a slow walk around `base`.
RowSpec quote_tick(std::uint64_t time, const std::string& market, const std::string& code, double base,
                   std::uint64_t n);

// A 0x5022 push of these quote rows, naming `reply_list` as its columns.
protocol::WsFrame quote_push(const std::vector<std::string>& reply_list, const std::vector<RowSpec>& rows);

// Benchmark push i of BENCH/PUSH: one quote, its time one second after push i - 1's. Pushes repeat
// with a period of BENCH_PUSH_PERIOD (only so many are built).
inline constexpr std::uint64_t BENCH_PUSH_PERIOD = 1024;
protocol::WsFrame bench_push(std::uint64_t i);

}  // namespace qel::fakes
