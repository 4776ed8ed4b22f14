/*
 * Turns command-line time values into epoch milliseconds and renders row times as UTC text.
 * parse_time_value trims the argument, then dispatches to one of three forms: compact digits, raw
 * milliseconds, or a separated calendar date with an optional clock. Each form ends in
 * civil_to_epoch_ms, which range-checks the fields and converts them through days_from_civil with
 * checked multiplication. Failures are TimeValueError values whose message() gives the user's
 * text. RowDatetimeWriter goes the other way through civil_from_days, caching the date part
 * between calls.
 */
#include "cli/render/time_values.hpp"
#include "text/quoted_input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>

namespace qel::cli {

// Input texts are shown through text::cut_quoted_input; numeric kinds print the stored values.
std::string TimeValueError::message() const {
    switch (kind_) {
    case Kind::Empty:
        return "empty time value";
    case Kind::BadCompact:
        return fmt::format("invalid time '{}': a leading '.' expects .YYYYmmdd or .YYYYmmddHHMMSS", text::cut_quoted_input(text_));
    case Kind::BadCompactDigits:
        return fmt::format("invalid digits in time '{}'", text::cut_quoted_input(text_));
    case Kind::OutOfRange:
        return fmt::format("time out of range: '{}'", text::cut_quoted_input(text_));
    case Kind::BadDate:
        return fmt::format("invalid date in '{}' (expected YYYY-MM-DD)", text::cut_quoted_input(text_));
    case Kind::BadPiece:
        return fmt::format("invalid {} in '{}'", piece_, text::cut_quoted_input(text_));
    case Kind::MonthOutOfRange:
        return fmt::format("month out of range: {}", a_);
    case Kind::DayOutOfRange:
        return fmt::format("day out of range: {}", a_);
    case Kind::ClockOutOfRange:
        return fmt::format("time out of range: {:02}:{:02}:{:02}", a_, b_, c_);
    }
    // Reached only for a value outside the enumerators; it yields an empty message.
    return {};
}

namespace {

// Unicode White_Space in UTF-8; an operator may paste a value with a no-break space around it.
constexpr std::array<std::string_view, 25> kWhitespace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Each pass tries every whitespace form at the edge and repeats until none matches. A mixed run
// such as tab, no-break space and then space is therefore removed entirely, at each end
// independently.
std::string_view trim(std::string_view s) {
    for (bool again = true; again;) {
        again = false;
        for (auto ws : kWhitespace) {
            if (s.starts_with(ws)) {
                s.remove_prefix(ws.size());
                again = true;
            }
        }
    }
    for (bool again = true; again;) {
        again = false;
        for (auto ws : kWhitespace) {
            if (s.ends_with(ws)) {
                s.remove_suffix(ws.size());
                again = true;
            }
        }
    }
    return s;
}

// True for an empty string, so callers check length or emptiness on their own.
bool all_ascii_digits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Reads the whole of s as a base-10 i64 (a leading "-" allowed); nothing else.
std::optional<std::int64_t> read_i64(std::string_view s) {
    std::int64_t v = 0;
    // from_chars rejects a leading '+' and reports overflow as an error, so too many digits yields
    // nullopt rather than a wrapped value.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Days from 1970-01-01 to y-m-d (proleptic Gregorian, era method). Linear in d, so a day past
// the month's end lands in the next month. |y| must be small enough not to overflow (see caller).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // Treats March as the first month, so a leap day falls at the year's end. For example,
    // 2000-03-01 gives era 5, yoe 0, doy 0, and 5*146097 - 719468 = 11017.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Far beyond the ±292 million years that fit in i64 milliseconds, yet small enough that the
// day arithmetic above cannot overflow; the exact limit is found by the checked steps.
constexpr std::int64_t kYearBound = 1'000'000'000;

}  // namespace

// The inverse of days_from_civil. Day 11017 becomes z 730485, era 5, doe 0, mp 0, which gives day
// 1, month 3, year 2000.
YearMonthDay civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

TimeResult<std::int64_t> civil_to_epoch_ms(std::int64_t year, std::int64_t month, std::int64_t day,
                                           std::int64_t hour, std::int64_t minute, std::int64_t second) {
    // Only the calendar ranges are checked here. 2021-02-31 passes, and days_from_civil being
    // linear in the day makes it 2021-03-03.
    if (month < 1 || month > 12) return std::unexpected(TimeValueError::month_out_of_range(month));
    if (day < 1 || day > 31) return std::unexpected(TimeValueError::day_out_of_range(day));
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
        return std::unexpected(TimeValueError::clock_out_of_range(hour, minute, second));
    }
    auto out_of_range = [&] {
        return std::unexpected(TimeValueError::out_of_range(
            fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, hour, minute, second)));
    };
    // The coarse year bound runs before days_from_civil, whose own arithmetic is unchecked. The
    // checked steps below then find the exact i64 limit.
    if (year > kYearBound || year < -kYearBound) return out_of_range();
    std::int64_t secs = 0;
    std::int64_t ms = 0;
    // The clock part is at most 86399 seconds, so only the day product and the two later steps can
    // overflow.
    if (__builtin_mul_overflow(days_from_civil(year, month, day), std::int64_t{86400}, &secs) ||
        __builtin_add_overflow(secs, hour * 3600 + minute * 60 + second, &secs) ||
        __builtin_mul_overflow(secs, std::int64_t{1000}, &ms)) {
        return out_of_range();
    }
    return ms;
}

TimeResult<std::int64_t> parse_compact_time(std::string_view digits) {
    if ((digits.size() != 8 && digits.size() != 14) || !all_ascii_digits(digits)) {
        return std::unexpected(TimeValueError::bad_compact_digits(digits));
    }
    auto field = [&](std::size_t pos, std::size_t len) -> std::int64_t {
        // For the 8-digit form, the clock positions 8, 10 and 12 lie past the end and read as 0,
        // giving midnight.
        if (pos >= digits.size()) return 0;
        return *read_i64(digits.substr(pos, len));  // all digits, at most 4: always readable
    };
    return civil_to_epoch_ms(field(0, 4), field(4, 2), field(6, 2), field(8, 2), field(10, 2), field(12, 2));
}

TimeResult<std::int64_t> parse_time_part(std::string_view piece, std::string_view name, std::string_view input) {
    std::string_view body = piece;
    // The '+' is removed here because read_i64 refuses it. An empty piece, as in "2021--05", fails
    // the read and becomes BadPiece.
    if (body.starts_with('+')) {
        body.remove_prefix(1);
        if (body.starts_with('-')) body = {};  // "+-5" is not a number
    }
    if (auto v = read_i64(body)) return *v;
    return std::unexpected(TimeValueError::bad_piece(name, input));
}

TimeResult<std::int64_t> parse_time_value(std::string_view arg) {
    const std::string_view text = trim(arg);
    if (text.empty()) return std::unexpected(TimeValueError::empty());

    // The compact form is validated here as well, so that a bad form reports BadCompact with the
    // argument as typed. An OutOfRange from below is likewise rebuilt around that argument.
    if (text.starts_with('.')) {
        const std::string_view digits = text.substr(1);
        if ((digits.size() != 8 && digits.size() != 14) || !all_ascii_digits(digits)) {
            return std::unexpected(TimeValueError::bad_compact(arg));
        }
        auto ms = parse_compact_time(digits);
        if (!ms && ms.error().kind() == TimeValueError::Kind::OutOfRange) {
            return std::unexpected(TimeValueError::out_of_range(arg));
        }
        return ms;
    }

    // A bare "-" leaves nothing after the sign and falls through to the date form. A run of digits
    // too long for i64 is OutOfRange rather than a bad date.
    const std::string_view unsigned_part = text.starts_with('-') ? text.substr(1) : text;
    if (!unsigned_part.empty() && all_ascii_digits(unsigned_part)) {
        if (auto v = read_i64(text)) return *v;
        return std::unexpected(TimeValueError::out_of_range(arg));
    }

    // The first 'T' or space ends the date. The clock is trimmed again, so "2021-01-02   10:00"
    // works, and a trailing "T" alone means midnight.
    const std::size_t cut = text.find_first_of("T ");
    const std::string_view date = text.substr(0, cut);
    const std::string_view clock = cut == std::string_view::npos ? std::string_view{} : trim(text.substr(cut + 1));

    std::array<std::string_view, 3> date_pieces;
    std::size_t n = 0;
    // "-", "/" and "." may be mixed, as in "2021/1.5". A fourth piece fails at once and fewer than
    // three fail after the loop.
    for (std::size_t start = 0;;) {
        const std::size_t sep = date.find_first_of("-/.", start);
        const std::string_view piece = date.substr(start, sep == std::string_view::npos ? sep : sep - start);
        if (n == date_pieces.size()) return std::unexpected(TimeValueError::bad_date(text));
        date_pieces[n++] = piece;
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
    if (n != 3) return std::unexpected(TimeValueError::bad_date(text));

    std::array<std::int64_t, 6> v{};
    constexpr std::array<std::string_view, 6> kNames = {"year", "month", "day", "hour", "minute", "second"};
    for (std::size_t i = 0; i < 3; ++i) {
        auto x = parse_time_part(date_pieces[i], kNames[i], text);
        if (!x) return std::unexpected(x.error());
        v[i] = *x;
    }
    // Missing minute or second pieces stay 0 from the zeroed array, so "10" means 10:00:00. An
    // empty piece, as in "10:", is BadPiece.
    if (!clock.empty()) {
        std::size_t start = 0;
        for (std::size_t i = 3; i < 6; ++i) {
            const std::size_t sep = clock.find(':', start);
            auto x = parse_time_part(clock.substr(start, sep == std::string_view::npos ? sep : sep - start),
                                     kNames[i], text);
            if (!x) return std::unexpected(x.error());
            v[i] = *x;
            if (sep == std::string_view::npos) break;
            start = sep + 1;
        }
    }
    // OutOfRange is reported with the argument as typed instead of the rebuilt date text.
    auto ms = civil_to_epoch_ms(v[0], v[1], v[2], v[3], v[4], v[5]);
    if (!ms && ms.error().kind() == TimeValueError::Kind::OutOfRange) {
        return std::unexpected(TimeValueError::out_of_range(arg));
    }
    return ms;
}

// A fresh writer, so no date is reused between calls.
std::string format_row_datetime(std::uint64_t ms) {
    char buf[ROW_DATETIME_MAX_LEN];
    RowDatetimeWriter writer;
    return std::string(buf, writer.write(buf, ms));
}

// The sentinel check comes first. Below it, the unsigned input keeps the day count at 0 or more.
char* RowDatetimeWriter::write(char* out, std::uint64_t ms) {
    static constexpr std::string_view kSentinel = "(sentinel)";
    if (ms >= DATETIME_SENTINEL_MS) return std::copy(kSentinel.begin(), kSentinel.end(), out);
    const auto secs = static_cast<std::int64_t>(ms / 1000);
    const std::int64_t day = secs / 86400;
    auto two = [](char* at, std::int64_t v) {
        at[0] = static_cast<char>('0' + v / 10);
        at[1] = static_cast<char>('0' + v % 10);
    };
    // day_ starts at -1, so the first call always fills the date cache.
    if (day != day_) {
        // Below the sentinel the year is 1970..9999: always four digits.
        const YearMonthDay c = civil_from_days(day);
        two(date_, c.year / 100);
        two(date_ + 2, c.year % 100);
        date_[4] = '-';
        two(date_ + 5, c.month);
        date_[7] = '-';
        two(date_ + 8, c.day);
        date_[10] = ' ';
        day_ = day;
    }
    // Copies the 11 cached bytes "YYYY-MM-DD ", then writes HH:MM:SS at offsets 11..18. No
    // terminator is written.
    std::memcpy(out, date_, sizeof date_);
    // For example, ms 90123000 gives day 1 and second-of-day 3723, written as 1970-01-02 01:02:03.
    const std::int64_t sod = secs % 86400;
    two(out + 11, sod / 3600);
    out[13] = ':';
    two(out + 14, sod % 3600 / 60);
    out[16] = ':';
    two(out + 17, sod % 60);
    return out + ROW_DATETIME_MAX_LEN;
}

}  // namespace qel::cli
