/*
 * record_of reads each accessor of an IndexRow and turns every value into an OwnedValue through
 * owned, and records_of does this for each row of a batch. The defaulted operator== then compares
 * two records field by field, values included. The two operator<< overloads print a record on one
 * line, so a failed comparison shows both sides readably.
 */
#pragma once
// Decoded rows copied out of their batch into plain values, so that tests can build the rows
// they expect and compare whole rows (and print them when they differ).

#include "protocol/index_rows.hpp"

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace qel::test {

// The alternative's index equals the DataType code; 0 is Empty.
using OwnedValue = std::variant<std::monostate, std::int32_t, double, std::string, std::vector<std::int32_t>,
                                std::vector<double>, std::vector<std::string>, std::int64_t, std::vector<std::int64_t>>;

struct RowRecord {
    std::string market;
    std::string code;
    std::uint64_t time = 0;
    std::array<std::uint32_t, protocol::INDEX_ROW_SLOTS> slots{};
    std::uint32_t meta_id = 0;
    std::uint32_t row_word = 0;
    std::uint16_t ns = 0;
    std::vector<OwnedValue> values;

    bool operator==(const RowRecord&) const = default;
};

// Alternatives that view the batch (string_view, TextList, spans) are copied into the matching
// owning container, so the record stays valid after the batch is gone. Scalar alternatives are
// returned as they are.
inline OwnedValue owned(const protocol::IndexValue& v) {
    return v.visit([](const auto& x) -> OwnedValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
            return std::string(x);
        } else if constexpr (std::is_same_v<T, protocol::TextList>) {
            return std::vector<std::string>(x.begin(), x.end());
        } else if constexpr (std::is_same_v<T, std::span<const std::int32_t>> ||
                             std::is_same_v<T, std::span<const double>> ||
                             std::is_same_v<T, std::span<const std::int64_t>>) {
            // A span's value_type drops the const, so span<const double> yields vector<double>,
            // the OwnedValue alternative.
            return std::vector<typename T::value_type>(x.begin(), x.end());
        } else {
            return x;
        }
    });
}

// Each field is copied from the row, so a record can be built in a test with no decoded batch at
// all.
inline RowRecord record_of(const protocol::IndexRow& row) {
    RowRecord r;
    r.market = std::string(row.market());
    r.code = std::string(row.code());
    r.time = row.time();
    r.slots = row.slots();
    r.meta_id = row.meta_id();
    r.row_word = row.row_word();
    r.ns = row.ns();
    // Values keep the order in which the row yields them, and operator== depends on that order.
    for (const auto v : row.values()) r.values.push_back(owned(v));
    return r;
}

inline std::vector<RowRecord> records_of(const protocol::IndexRows& rows) {
    std::vector<RowRecord> out;
    out.reserve(rows.size());
    for (const auto row : rows) out.push_back(record_of(row));
    return out;
}

// Prints Empty for monostate, strings in double quotes, numbers bare, and lists as [a,b,c].
inline std::ostream& operator<<(std::ostream& os, const OwnedValue& v) {
    std::visit(
        [&os](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                os << "Empty";
            } else if constexpr (std::is_same_v<T, std::string>) {
                os << '"' << x << '"';
            } else if constexpr (std::is_arithmetic_v<T>) {
                os << x;
            } else {
                os << '[';
                for (std::size_t i = 0; i < x.size(); ++i) os << (i ? "," : "") << x[i];
                os << ']';
            }
        },
        v);
    return os;
}

// A record with ns 1, meta_id 2, time 5, market M, code C and row_word 0 prints as {1/2 5 M/C
// word=0 slots=…, values=…;}. Each slot is followed by a comma, and each value by a semicolon.
inline std::ostream& operator<<(std::ostream& os, const RowRecord& r) {
    os << "{" << r.ns << "/" << r.meta_id << " " << r.time << " " << r.market << "/" << r.code << " word=" << r.row_word
       << " slots=";
    for (auto s : r.slots) os << s << ",";
    os << " values=";
    for (const auto& v : r.values) os << v << ";";
    return os << "}";
}

}  // namespace qel::test
