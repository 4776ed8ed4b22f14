/*
 * Builds the daily-quote schema and its rows: deterministic daily bars and ticks whose prices are
 * rounded to cents. It also encodes rows as one snappy-compressed index batch, either as a
 * data-reply payload or inside a push frame. Every row's cells follow demo_quote_field_names
 * order, which also sets each field's pos, so the two must change together.
 */
#include "fakes/demo_quotes.hpp"

#include <algorithm>
#include <cmath>

namespace qel::fakes {

std::vector<std::string> demo_quote_field_names() {
    return {"open", "high", "low", "close", "volume", "open_interest"};
}

SchemaSpec demo_quote_schema() {
    std::vector<FieldSpec> fields;
    for (const auto& name : demo_quote_field_names()) {
        // Prices take type 2 with precision 2; volume and open_interest take their own type codes
        // with precision 0.
        std::uint8_t type = name == "volume" ? 7 : name == "open_interest" ? 1 : 2;
        fields.push_back(field(name, type, type == 2 ? 2 : 0));
        fields.back().pos = static_cast<std::uint32_t>(fields.size() - 1);
    }
    return schema(DEMO_NAMESPACE, DEMO_QUOTE_META, "global::SampleQuote", fields);
}

RowSpec daily_bar(std::uint64_t time, const std::string& market, const std::string& code, double base, int day) {
    // Worked example: with base 100 and day 0, mid is 100, giving open 9980, high 10080, low 9920
    // and close 10020 in cents, volume 100000 and open interest 20000.
    double mid = base * (1.0 + 0.05 * std::sin(day / 9.0) + 0.0004 * day);
    auto cents = [](double v) { return static_cast<std::int64_t>(std::llround(v * 100.0)); };
    double open = mid * 0.998, close = mid * 1.002;
    double high = std::max(open, close) * 1.006, low = std::min(open, close) * 0.994;
    std::int64_t volume = 100000 + (day * 7919) % 50000;
    std::int32_t oi = 20000 + (day * 31) % 3000;
    return row(time, market, code,
               {cell::Double{cents(open)}, cell::Double{cents(high)}, cell::Double{cents(low)},
                cell::Double{cents(close)}, cell::Int64{volume}, cell::Int{oi}});
}

RowSpec bench_row(std::uint64_t i) {
    // Taking i modulo 4096 keeps the int day small, so the wave cycles for very long runs.
    return daily_bar(BENCH_ROWS_FIRST_MS + i * 1000, "BENCH", "ROWS", 100.0, static_cast<int>(i % 4096));
}

Bytes quote_rows_payload(std::vector<RowSpec> rows) {
    std::vector<BatchSpec> batches;
    batches.push_back(batch(DEMO_NAMESPACE, DEMO_QUOTE_META, demo_quote_field_names().size(), std::move(rows)));
    return snappy_block(index_payload(batches));
}

RowSpec quote_tick(std::uint64_t time, const std::string& market, const std::string& code, double base,
                   std::uint64_t n) {
    // Volume stays within 100..999 and open interest within 20000..20049.
    const double mid = base * (1.0 + 0.002 * std::sin(static_cast<double>(n) / 5.0));
    auto cents = [](double v) { return static_cast<std::int64_t>(std::llround(v * 100.0)); };
    return row(time, market, code,
               {cell::Double{cents(mid * 0.9995)}, cell::Double{cents(mid * 1.001)}, cell::Double{cents(mid * 0.999)},
                cell::Double{cents(mid)}, cell::Int64{static_cast<std::int64_t>(100 + (n * 37) % 900)},
                cell::Int{static_cast<std::int32_t>(20000 + n % 50)}});
}

protocol::WsFrame quote_push(const std::vector<std::string>& reply_list, const std::vector<RowSpec>& rows) {
    Bytes payload =
        snappy_block(index_payload({batch(DEMO_NAMESPACE, DEMO_QUOTE_META, demo_quote_field_names().size(), rows)}));
    return protocol::WsFrame{4, 0, 0, 0x5022, push_body({0, 0, 0, ""}, reply_list, payload)};
}

protocol::WsFrame bench_push(std::uint64_t i) {
    constexpr std::uint64_t kFirstMs = 1'704'153'600'000;  // 2024-01-02 00:00 UTC
    // Push 1024 repeats push 0's time and values, since kFirstMs equals BENCH_ROWS_FIRST_MS and
    // only k varies.
    const std::uint64_t k = i % BENCH_PUSH_PERIOD;
    return quote_push({}, {quote_tick(kFirstMs + k * 1000, "BENCH", "PUSH", 100.0, k)});
}

}  // namespace qel::fakes
