#pragma once
// Points in time as typed on the command line (--from, --to of the query subcommands) and the
// UTC rendering of row times. Everything is pure UTC arithmetic on the proleptic Gregorian
// calendar: nothing here reads the machine's time zone or clock.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qel::cli {

// 10000-01-01T00:00:00 UTC in epoch milliseconds; row times at or above it are not dates.
inline constexpr std::uint64_t DATETIME_SENTINEL_MS = 253402300800000ULL;

// Why a time value was refused. message() is the text the user sees as the option's
// invalid-value error.
class TimeValueError {
public:
    enum class Kind {
        Empty,           // nothing left after trimming
        BadCompact,      // "." not followed by exactly 8 or 14 digits; detail: argument as given
        BadCompactDigits, // detail: the digits after the dot
        OutOfRange,      // milliseconds do not fit in i64; detail: argument as given
        BadDate,         // date part is not three pieces; detail: trimmed text
        BadPiece,        // a date or time piece is not a number; piece name and trimmed text
        MonthOutOfRange, // value: the month
        DayOutOfRange,   // value: the day
        ClockOutOfRange, // hour, minute, second
    };

    static TimeValueError empty() { return {Kind::Empty}; }
    static TimeValueError bad_compact(std::string_view arg) { return {Kind::BadCompact, std::string(arg)}; }
    static TimeValueError bad_compact_digits(std::string_view digits) {
        return {Kind::BadCompactDigits, std::string(digits)};
    }
    static TimeValueError out_of_range(std::string_view arg) { return {Kind::OutOfRange, std::string(arg)}; }
    static TimeValueError bad_date(std::string_view input) { return {Kind::BadDate, std::string(input)}; }
    static TimeValueError bad_piece(std::string_view name, std::string_view input) {
        return {Kind::BadPiece, std::string(input), std::string(name)};
    }
    static TimeValueError month_out_of_range(std::int64_t month) { return {Kind::MonthOutOfRange, {}, {}, month}; }
    static TimeValueError day_out_of_range(std::int64_t day) { return {Kind::DayOutOfRange, {}, {}, day}; }
    static TimeValueError clock_out_of_range(std::int64_t h, std::int64_t m, std::int64_t s) {
        return {Kind::ClockOutOfRange, {}, {}, h, m, s};
    }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    std::string message() const;

    friend bool operator==(const TimeValueError&, const TimeValueError&) = default;

private:
    TimeValueError(Kind kind, std::string text = {}, std::string piece = {}, std::int64_t a = 0,
                   std::int64_t b = 0, std::int64_t c = 0)
        : kind_(kind), text_(std::move(text)), piece_(std::move(piece)), a_(a), b_(b), c_(c) {}

    Kind kind_;
    std::string text_;
    std::string piece_;
    std::int64_t a_, b_, c_;
};

template <class T>
using TimeResult = std::expected<T, TimeValueError>;

// The value parser of the query time options. Accepts, after trimming whitespace:
//   .YYYYmmdd / .YYYYmmddHHMMSS   compact UTC date or date-time
//   [-]digits                     epoch milliseconds, returned unchanged
//   Y-M-D[(T| )H[:M[:S]]]         calendar date (separators "-", "/", "." may be mixed)
// Negative results are valid; the caller decides what they mean.
TimeResult<std::int64_t> parse_time_value(std::string_view text);

// Checks month 1..12, day 1..31 (a day past the month's end rolls over), hour, minute and
// second, then converts. A date whose milliseconds do not fit in i64 is OutOfRange.
TimeResult<std::int64_t> civil_to_epoch_ms(std::int64_t year, std::int64_t month, std::int64_t day,
                                           std::int64_t hour, std::int64_t minute, std::int64_t second);

// digits: exactly 8 (YYYYmmdd) or 14 (YYYYmmddHHMMSS) ASCII digits, read by position.
TimeResult<std::int64_t> parse_compact_time(std::string_view digits);

// Reads one date or time piece as a signed decimal ("+" or "-" allowed); on failure names the
// piece and the whole trimmed input.
TimeResult<std::int64_t> parse_time_part(std::string_view piece, std::string_view name, std::string_view input);

// "YYYY-MM-DD HH:MM:SS" in UTC, milliseconds dropped; "(sentinel)" from DATETIME_SENTINEL_MS up.
std::string format_row_datetime(std::uint64_t ms);

// The proleptic Gregorian date of a day number (days since 1970-01-01).
struct YearMonthDay {
    std::int64_t year;
    unsigned month;
    unsigned day;
};
YearMonthDay civil_from_days(std::int64_t days);

// The same text written at `out` (ROW_DATETIME_MAX_LEN bytes of room); returns its end. Rows
// come in time order, so the date of the previous call is kept and reused within a day.
inline constexpr std::size_t ROW_DATETIME_MAX_LEN = 19;
class RowDatetimeWriter {
public:
    char* write(char* out, std::uint64_t ms);

private:
    std::int64_t day_ = -1;
    char date_[11] = {};  // "YYYY-MM-DD "
};

}  // namespace qel::cli
