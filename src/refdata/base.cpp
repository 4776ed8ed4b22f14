/*
 * Decodes the parts that every kind of universe row shares: error messages, a name-to-position
 * index over a schema, typed column lookups by alias, the record header and the 32-bit enum codes.
 * build_column_index runs once per schema, and its index feeds find_column. Every getter and
 * read_record_header go through find_column, so a column counts as present only when one of its
 * aliases is indexed, lies within the row and is not Empty. The getters return views into the
 * row's batch or their type's default, and they fail only on a present value of the wrong type.
 * Enum decoding and naming share one name table per enumeration, and that table's length bounds
 * both.
 */
#include "refdata/base.hpp"

#include "tradetime/civil.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <type_traits>
#include <utility>

namespace qel::refdata {

// A kind outside the listed enumerators falls through the switch to an empty message.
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

// insert_or_assign lets a later duplicate overwrite an earlier one: fields a, b, a give a→2. The
// keys view the schema's own names, so the index must not outlive the schema.
ColumnIndex build_column_index(const protocol::IndexSchema& schema) {
    ColumnIndex index;
    for (std::size_t i = 0; i < schema.fields.size(); ++i) index.insert_or_assign(schema.fields[i].name, i);
    return index;
}

std::optional<protocol::IndexValue> find_column(const protocol::StructValue& values, const ColumnIndex& index,
                                                Aliases aliases) {
    // Aliases are tried in the order given. An alias missing from the schema, one whose position
    // lies past a row shorter than the schema, or one holding Empty falls through to the next, so
    // with {"trade_day", "tradeDay"} an Empty trade_day still lets tradeDay answer.
    for (std::string_view name : aliases) {
        auto it = index.find(name);
        if (it == index.end() || it->second >= values.size()) continue;
        protocol::IndexValue v = values[it->second];
        if (!v.is_empty()) return v;
    }
    return std::nullopt;
}

std::string_view type_name(const protocol::IndexValue& value) { return value.type_name(); }

namespace {

// Gives empty text when the alias list is empty, so the mismatch then names no field.
std::string first_alias(Aliases aliases) { return aliases.size() > 0 ? std::string(*aliases.begin()) : std::string(); }

// The error names the first alias even when a later alias held the value, so each getter reports
// under one field name.
UniverseError mismatch(Aliases aliases, std::string_view expected, const protocol::IndexValue& got) {
    return UniverseError::type_mismatch(first_alias(aliases), std::string(expected), std::string(got.type_name()));
}

// The value of the accepted alternative; its default when the column is absent.
template <class T>
UniverseResult<T> view_column(const protocol::StructValue& values, const ColumnIndex& index, Aliases aliases,
                              std::string_view expected) {
    auto v = find_column(values, index, aliases);
    // Absence gives T{}: an empty view or span, or 0 for Int.
    if (!v) return T{};
    // Only the exact alternative T matches, so an Int column read as a list, or any other type,
    // becomes a mismatch.
    if (const auto* x = std::get_if<T>(&v->variant())) return *x;
    return std::unexpected(mismatch(aliases, expected, *v));
}

}  // namespace

UniverseResult<std::string_view> get_text(const protocol::StructValue& values, const ColumnIndex& index,
                                          Aliases aliases) {
    return view_column<std::string_view>(values, index, aliases, "String");
}

UniverseResult<std::int32_t> get_int(const protocol::StructValue& values, const ColumnIndex& index, Aliases aliases) {
    return view_column<std::int32_t>(values, index, aliases, "Int");
}

UniverseResult<protocol::TextList> get_text_list(const protocol::StructValue& values, const ColumnIndex& index,
                                                 Aliases aliases) {
    return view_column<protocol::TextList>(values, index, aliases, "VString");
}

UniverseResult<std::span<const std::int32_t>> get_int_list(const protocol::StructValue& values,
                                                           const ColumnIndex& index, Aliases aliases) {
    return view_column<std::span<const std::int32_t>>(values, index, aliases, "VInt");
}

UniverseResult<Int64List> get_int64_list(const protocol::StructValue& values, const ColumnIndex& index,
                                         Aliases aliases) {
    auto v = find_column(values, index, aliases);
    if (!v) return Int64List{};
    // VInt64 is tried before VInt. Either way the Int64List only views the batch's elements, and
    // narrow ones are widened on access.
    if (auto wide = v->as_vint64()) return Int64List(*wide);
    if (auto narrow = v->as_vint()) return Int64List(*narrow);
    return std::unexpected(mismatch(aliases, "VInt64", *v));
}

UniverseResult<std::span<const double>> get_double_list(const protocol::StructValue& values,
                                                        const ColumnIndex& index, Aliases aliases) {
    return view_column<std::span<const double>>(values, index, aliases, "VDouble");
}

std::string text_at(const protocol::TextList& list, std::size_t i, std::string_view fallback) {
    return std::string(i < list.size() ? list[i] : fallback);
}

UniverseResult<RecordHeader> read_record_header(const protocol::IndexRow& row, const protocol::StructValue& values,
                                                const ColumnIndex& index) {
    RecordHeader header;
    // A present trade_day must be Int. Empty already counted as absent, so only a wrong type
    // reaches the mismatch, which names trade_day whichever alias matched.
    if (auto v = find_column(values, index, {"trade_day", "tradeDay"})) {
        auto day = v->as_int();
        if (!day) return std::unexpected(UniverseError::type_mismatch("trade_day", "Int", std::string(v->type_name())));
        header.trade_day = *day;
    } else {
        // The UTC date of the row time; a date past year 214748 does not fit YYYYMMDD in 32 bits.
        auto local = tradetime::epoch_to_local(static_cast<std::int64_t>(row.time() / 1000), 0);
        if (!local) return std::unexpected(UniverseError::corrupt_integer());
        // The sum is computed in 64 bits so a large year cannot overflow before the check. Year
        // 214748, month 12, day 31 gives 2147481231, under the int32 maximum 2147483647, while
        // year 214749, month 1, day 1 gives 2147490101 and fails.
        std::int64_t number = std::int64_t{local->year} * 10000 + local->month * 100 + local->day;
        if (number > std::numeric_limits<std::int32_t>::max()) return std::unexpected(UniverseError::corrupt_integer());
        header.trade_day = static_cast<std::int32_t>(number);
    }
    // Without rev or revision the header keeps rev at -1.
    if (auto v = find_column(values, index, {"rev", "revision"})) {
        auto rev = v->as_int();
        if (!rev) return std::unexpected(UniverseError::type_mismatch("rev", "Int", std::string(v->type_name())));
        header.rev = *rev;
    }
    header.key = std::string(row.market());
    return header;
}

namespace {

template <class E, std::size_t N>
UniverseResult<E> enum_from_code(std::int32_t code) {
    // The unsigned cast folds the sign check into the bound: -1 becomes 4294967295 and fails, as
    // does 11 for categories, while 10 yields Strategy. The error keeps the signed code.
    if (static_cast<std::uint32_t>(code) >= N) return std::unexpected(UniverseError::unknown_enum_value(code));
    return static_cast<E>(code);
}

// Each table lists its names in enumerator order from code 0, and its length is the bound the
// matching *_from_code uses, so a new enumerator needs its name appended here.
constexpr std::array<std::string_view, 11> kCategoryNames = {
    "Stock", "Future", "LogicFuture", "Index", "Option", "Etf", "Fund", "AccountUuid", "StrategyUuid", "Exchange",
    "Strategy"};
constexpr std::array<std::string_view, 4> kStateNames = {"Normal", "Suspension", "Delisting", "Delivery"};
constexpr std::array<std::string_view, 4> kOperationNames = {"Dividends", "Allotment", "BonusShares", "DebtToEquity"};
constexpr std::array<std::string_view, 3> kAlgorithmNames = {"ByCost", "ByPreSettlement", "ByMarketValue"};
constexpr std::array<std::string_view, 3> kRateTypeNames = {"ByMoney", "ByVolume", "ByFixed"};

template <std::size_t N, class E>
std::string_view name_in(const std::array<std::string_view, N>& names, E v) {
    // A value outside the table, such as a stray integer cast to the enum, names as empty text.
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
