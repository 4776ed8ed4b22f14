#pragma once
// Universe reference records are IndexSerializer rows whose schema names the record kind. This
// header holds what every kind shares: the error of universe decoding, the index from column
// names to positions, the typed column getters with their alias names, the record header and
// the enumerations stored as 32-bit codes.
//
// Rows are views into a column batch: the getters hand out views of its texts and lists, and a
// record copies only what it keeps, element by element.

#include "protocol/index_rows.hpp"

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qel::refdata {

class UniverseError {
public:
    enum class Kind : std::uint8_t {
        Snappy,
        Deserialize,
        UnknownQualifiedName,
        MissingField,
        TypeMismatch,
        CorruptInteger,
        UnknownEnumValue,
        JsonField,
        ColumnLengthMismatch,
    };

    static UniverseError snappy(std::string detail) { return {Kind::Snappy, std::move(detail)}; }
    static UniverseError deserialize(std::string detail) { return {Kind::Deserialize, std::move(detail)}; }
    static UniverseError unknown_qualified_name(std::string name) {
        return {Kind::UnknownQualifiedName, std::move(name)};
    }
    static UniverseError missing_field(std::string name) { return {Kind::MissingField, std::move(name)}; }
    static UniverseError type_mismatch(std::string field, std::string expected, std::string got) {
        UniverseError e{Kind::TypeMismatch, std::move(field)};
        e.expected_ = std::move(expected);
        e.got_ = std::move(got);
        return e;
    }
    static UniverseError corrupt_integer() { return {Kind::CorruptInteger, {}}; }
    static UniverseError unknown_enum_value(std::int32_t value) {
        UniverseError e{Kind::UnknownEnumValue, {}};
        e.value_ = value;
        return e;
    }
    static UniverseError json_field(std::string detail) { return {Kind::JsonField, std::move(detail)}; }
    static UniverseError column_length_mismatch(std::string detail) {
        return {Kind::ColumnLengthMismatch, std::move(detail)};
    }

    Kind kind() const { return kind_; }
    // The text of the kinds that carry one; the field name of TypeMismatch.
    const std::string& text() const { return text_; }
    const std::string& expected() const { return expected_; }  // TypeMismatch
    const std::string& got() const { return got_; }            // TypeMismatch
    std::int32_t value() const { return value_; }               // UnknownEnumValue

    std::string message() const;
    bool operator==(const UniverseError&) const = default;

private:
    UniverseError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::string expected_;
    std::string got_;
    std::int32_t value_ = 0;
};

template <class T>
using UniverseResult = std::expected<T, UniverseError>;

// Field name -> position in the schema's field list (= position in the row's values). A name
// that occurs twice maps to its later position. The names are views into the schema.
using ColumnIndex = std::map<std::string_view, std::size_t, std::less<>>;

ColumnIndex build_column_index(const protocol::IndexSchema& schema);

using Aliases = std::initializer_list<std::string_view>;

// The first alias whose column exists, lies within the row and is not Empty.
std::optional<protocol::IndexValue> find_column(const protocol::StructValue& values, const ColumnIndex& index,
                                                Aliases aliases);

// "Empty", or the DataType name.
std::string_view type_name(const protocol::IndexValue& value);

// A VInt64 column, or a VInt column read with each element widened with its sign.
class Int64List {
public:
    Int64List() = default;
    explicit Int64List(std::span<const std::int64_t> wide) : wide_(wide) {}
    explicit Int64List(std::span<const std::int32_t> narrow) : narrow_(narrow) {}

    std::size_t size() const { return wide_.size() + narrow_.size(); }
    bool empty() const { return size() == 0; }
    std::int64_t operator[](std::size_t i) const { return wide_.empty() ? narrow_[i] : wide_[i]; }

private:
    std::span<const std::int64_t> wide_;
    std::span<const std::int32_t> narrow_;
};

// Each: the column's value as a view into the row's batch (valid while the rows live), the
// default when absent, or TypeMismatch naming the first alias.
UniverseResult<std::string_view> get_text(const protocol::StructValue& values, const ColumnIndex& index,
                                          Aliases aliases);
UniverseResult<std::int32_t> get_int(const protocol::StructValue& values, const ColumnIndex& index, Aliases aliases);
UniverseResult<protocol::TextList> get_text_list(const protocol::StructValue& values, const ColumnIndex& index,
                                                 Aliases aliases);
UniverseResult<std::span<const std::int32_t>> get_int_list(const protocol::StructValue& values,
                                                           const ColumnIndex& index, Aliases aliases);
// VInt64, or VInt widened with its sign.
UniverseResult<Int64List> get_int64_list(const protocol::StructValue& values, const ColumnIndex& index,
                                         Aliases aliases);
UniverseResult<std::span<const double>> get_double_list(const protocol::StructValue& values,
                                                        const ColumnIndex& index, Aliases aliases);

// A copy of element i, or `fallback` when the list is shorter.
std::string text_at(const protocol::TextList& list, std::size_t i, std::string_view fallback = {});

// Element i as a view, or empty text when the column is shorter (a JSON text then takes its empty
// value).
inline std::string_view text_view_at(const protocol::TextList& list, std::size_t i) {
    return i < list.size() ? list[i] : std::string_view();
}

// Element i of a list column, or the default when the column is shorter.
template <class List>
auto element_at(const List& list, std::size_t i) {
    using T = std::remove_cvref_t<decltype(list[0])>;
    return i < list.size() ? T(list[i]) : T{};
}

struct RecordHeader {
    std::string key;             // the row's market
    std::int32_t trade_day = 0;  // YYYYMMDD
    std::int32_t rev = -1;

    bool operator==(const RecordHeader&) const = default;
};

// trade_day from "trade_day"/"tradeDay", else the UTC date of the row time (CorruptInteger when
// that date does not fit YYYYMMDD in 32 bits); rev from "rev"/"revision", else -1.
UniverseResult<RecordHeader> read_record_header(const protocol::IndexRow& row, const protocol::StructValue& values,
                                                const ColumnIndex& index);

// ---- enumerations ----

enum class SecurityCategory : std::int32_t {
    Stock = 0,
    Future,
    LogicFuture,
    Index,
    Option,
    Etf,
    Fund,
    AccountUuid,
    StrategyUuid,
    Exchange,
    Strategy,
};
enum class SecurityState : std::int32_t { Normal = 0, Suspension, Delisting, Delivery };
enum class DividendOperation : std::int32_t { Dividends = 0, Allotment, BonusShares, DebtToEquity };
enum class MarginAlgorithm : std::int32_t { ByCost = 0, ByPreSettlement, ByMarketValue };
enum class RateType : std::int32_t { ByMoney = 0, ByVolume, ByFixed };

// From the stored code: UnknownEnumValue (the code, signed) above the largest code compared
// unsigned, so every negative code fails.
UniverseResult<SecurityCategory> security_category_from_code(std::int32_t code);
UniverseResult<SecurityState> security_state_from_code(std::int32_t code);
UniverseResult<DividendOperation> dividend_operation_from_code(std::int32_t code);
UniverseResult<MarginAlgorithm> margin_algorithm_from_code(std::int32_t code);
UniverseResult<RateType> rate_type_from_code(std::int32_t code);

std::string_view name_of(SecurityCategory v);
std::string_view name_of(SecurityState v);
std::string_view name_of(DividendOperation v);
std::string_view name_of(MarginAlgorithm v);
std::string_view name_of(RateType v);

}  // namespace qel::refdata
