#include "refdata/base.hpp"

#include "tradetime/civil.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <type_traits>
#include <utility>

namespace qel::refdata {

std::string UniverseError::message() const {
    switch (kind_) {
    case Kind::Snappy:
        return "snappy decompression failed: " + text_;
    case Kind::Deserialize:
        return "IndexSerializer deserialization failed: " + text_;
    case Kind::UnknownQualifiedName:
        return "unknown qualified_name: " + text_;
    case Kind::MissingField:
        return "missing field: " + text_;
    case Kind::TypeMismatch:
        return fmt::format("field {} type mismatch: expected {}, got {}", text_, expected_, got_);
    case Kind::CorruptInteger:
        return "corrupt integer (out of range)";
    case Kind::UnknownEnumValue:
        return fmt::format("unknown enum value: {}", value_);
    case Kind::JsonField:
        return "json field parse failed: " + text_;
    case Kind::ColumnLengthMismatch:
        return "column length mismatch: " + text_;
    }
    return {};
}

ColumnIndex build_column_index(const protocol::IndexSchema& schema) {
    ColumnIndex index;
    for (std::size_t i = 0; i < schema.fields.size(); ++i) index.insert_or_assign(schema.fields[i].name, i);
    return index;
}

protocol::IndexValue* find_column(protocol::StructValue& values, const ColumnIndex& index, Aliases aliases) {
    for (std::string_view name : aliases) {
        auto it = index.find(name);
        if (it == index.end() || it->second >= values.size()) continue;
        if (!values[it->second].is_empty()) return &values[it->second];
    }
    return nullptr;
}

std::string_view type_name(const protocol::IndexValue& value) { return value.type_name(); }

namespace {

std::string first_alias(Aliases aliases) { return aliases.size() > 0 ? std::string(*aliases.begin()) : std::string(); }

// The value of the accepted alternative, moved out; its default when the column is absent.
template <class T>
UniverseResult<T> take_column(protocol::StructValue& values, const ColumnIndex& index, Aliases aliases,
                              std::string_view expected) {
    protocol::IndexValue* v = find_column(values, index, aliases);
    if (v == nullptr) return T{};
    if (auto* x = std::get_if<T>(v)) return std::move(*x);
    return std::unexpected(
        UniverseError::type_mismatch(first_alias(aliases), std::string(expected), std::string(v->type_name())));
}

}  // namespace

UniverseResult<std::string> get_text(protocol::StructValue& values, const ColumnIndex& index, Aliases aliases) {
    return take_column<std::string>(values, index, aliases, "String");
}

UniverseResult<std::int32_t> get_int(protocol::StructValue& values, const ColumnIndex& index, Aliases aliases) {
    return take_column<std::int32_t>(values, index, aliases, "Int");
}

UniverseResult<std::vector<std::string>> get_text_list(protocol::StructValue& values, const ColumnIndex& index,
                                                       Aliases aliases) {
    return take_column<std::vector<std::string>>(values, index, aliases, "VString");
}

UniverseResult<std::vector<std::int32_t>> get_int_list(protocol::StructValue& values, const ColumnIndex& index,
                                                       Aliases aliases) {
    return take_column<std::vector<std::int32_t>>(values, index, aliases, "VInt");
}

UniverseResult<std::vector<std::int64_t>> get_int64_list(protocol::StructValue& values, const ColumnIndex& index,
                                                         Aliases aliases) {
    protocol::IndexValue* v = find_column(values, index, aliases);
    if (v == nullptr) return std::vector<std::int64_t>{};
    if (auto* x = std::get_if<std::vector<std::int64_t>>(v)) return std::move(*x);
    if (auto* x = std::get_if<std::vector<std::int32_t>>(v)) return std::vector<std::int64_t>(x->begin(), x->end());
    return std::unexpected(UniverseError::type_mismatch(first_alias(aliases), "VInt64", std::string(v->type_name())));
}

UniverseResult<std::vector<double>> get_double_list(protocol::StructValue& values, const ColumnIndex& index,
                                                    Aliases aliases) {
    return take_column<std::vector<double>>(values, index, aliases, "VDouble");
}

std::string text_at(const std::vector<std::string>& list, std::size_t i, std::string_view fallback) {
    return i < list.size() ? list[i] : std::string(fallback);
}

UniverseResult<RecordHeader> read_record_header(const protocol::IndexRow& row, protocol::StructValue& values,
                                                const ColumnIndex& index) {
    RecordHeader header;
    if (protocol::IndexValue* v = find_column(values, index, {"trade_day", "tradeDay"})) {
        auto* day = std::get_if<std::int32_t>(v);
        if (day == nullptr) return std::unexpected(UniverseError::type_mismatch("trade_day", "Int", std::string(v->type_name())));
        header.trade_day = *day;
    } else {
        // The UTC date of the row time; a date past year 214748 does not fit YYYYMMDD in 32 bits.
        auto local = tradetime::epoch_to_local(static_cast<std::int64_t>(row.time / 1000), 0);
        if (!local) return std::unexpected(UniverseError::corrupt_integer());
        std::int64_t number = std::int64_t{local->year} * 10000 + local->month * 100 + local->day;
        if (number > std::numeric_limits<std::int32_t>::max()) return std::unexpected(UniverseError::corrupt_integer());
        header.trade_day = static_cast<std::int32_t>(number);
    }
    if (protocol::IndexValue* v = find_column(values, index, {"rev", "revision"})) {
        auto* rev = std::get_if<std::int32_t>(v);
        if (rev == nullptr) return std::unexpected(UniverseError::type_mismatch("rev", "Int", std::string(v->type_name())));
        header.rev = *rev;
    }
    header.key = row.market;
    return header;
}

namespace {

template <class E, std::size_t N>
UniverseResult<E> enum_from_code(std::int32_t code) {
    if (static_cast<std::uint32_t>(code) >= N) return std::unexpected(UniverseError::unknown_enum_value(code));
    return static_cast<E>(code);
}

constexpr std::array<std::string_view, 11> kCategoryNames = {
    "Stock", "Future", "LogicFuture", "Index", "Option", "Etf", "Fund", "AccountUuid", "StrategyUuid", "Exchange",
    "Strategy"};
constexpr std::array<std::string_view, 4> kStateNames = {"Normal", "Suspension", "Delisting", "Delivery"};
constexpr std::array<std::string_view, 4> kOperationNames = {"Dividends", "Allotment", "BonusShares", "DebtToEquity"};
constexpr std::array<std::string_view, 3> kAlgorithmNames = {"ByCost", "ByPreSettlement", "ByMarketValue"};
constexpr std::array<std::string_view, 3> kRateTypeNames = {"ByMoney", "ByVolume", "ByFixed"};

template <std::size_t N, class E>
std::string_view name_in(const std::array<std::string_view, N>& names, E v) {
    auto i = static_cast<std::size_t>(v);
    return i < N ? names[i] : std::string_view();
}

}  // namespace

UniverseResult<SecurityCategory> security_category_from_code(std::int32_t code) {
    return enum_from_code<SecurityCategory, kCategoryNames.size()>(code);
}
UniverseResult<SecurityState> security_state_from_code(std::int32_t code) {
    return enum_from_code<SecurityState, kStateNames.size()>(code);
}
UniverseResult<DividendOperation> dividend_operation_from_code(std::int32_t code) {
    return enum_from_code<DividendOperation, kOperationNames.size()>(code);
}
UniverseResult<MarginAlgorithm> margin_algorithm_from_code(std::int32_t code) {
    return enum_from_code<MarginAlgorithm, kAlgorithmNames.size()>(code);
}
UniverseResult<RateType> rate_type_from_code(std::int32_t code) {
    return enum_from_code<RateType, kRateTypeNames.size()>(code);
}

std::string_view name_of(SecurityCategory v) { return name_in(kCategoryNames, v); }
std::string_view name_of(SecurityState v) { return name_in(kStateNames, v); }
std::string_view name_of(DividendOperation v) { return name_in(kOperationNames, v); }
std::string_view name_of(MarginAlgorithm v) { return name_in(kAlgorithmNames, v); }
std::string_view name_of(RateType v) { return name_in(kRateTypeNames, v); }

}  // namespace qel::refdata
