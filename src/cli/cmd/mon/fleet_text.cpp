/*
 * Turns fleet values into display text. Numbers are rounded, clamped to the signed 64-bit range
 * and grouped by three, and millisecond times become clock labels. Long names are cut at a UTF-8
 * character boundary, and node fields map to short labels. log_window gathers time-stamped
 * worker-log lines from several segments into one time-ordered list, tagging each line with its
 * segment, its position and a level found by keyword.
 */
#include "cli/cmd/mon/fleet_text.hpp"

#include "text/trim.hpp"
#include "text/utf8.hpp"
#include "cli/backtests/rules.hpp"
#include "cli/cmd/mon/fleet.hpp"
#include "tui/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qel::cli {

namespace {

// Saturating conversion of an already rounded double.
std::int64_t saturate_i64(double x) {
    if (std::isnan(x)) return 0;
    // 9223372036854775807.0 rounds to 2^63 as a double, so this catches every value too large for
    // int64, 2^63 included.
    if (x >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

std::string grouped(std::int64_t v) {
    const bool negative = v < 0;
    // The magnitude as unsigned, so the smallest value has one too.
    std::uint64_t mag = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    const std::string digits = std::to_string(mag);
    std::string out;
    if (negative) out += '-';
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit that has a multiple of three digits after it: 1234567 has
        // 7 digits, so commas land before index 1 and index 4, giving 1,234,567.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace

std::string pad_chars(std::string_view text, std::size_t width) {
    std::string out(text);
    const auto n = text::char_count(text);
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string time_of_day_label(std::int64_t ms) {
    if (ms <= 0) return std::string(kDash);
    // Whole seconds into the day, with any day count dropped: 45,000,000 ms gives 45,000 s and the
    // label 12:30.
    const std::int64_t secs = (ms / 1000) % 86400;
    return fmt::format("{:02}:{:02}", secs / 3600, (secs / 60) % 60);
}

std::string group_thousands(double x) { return grouped(saturate_i64(std::round(x))); }

std::string signed_thousands(double x) {
    if (std::isnan(x)) return "0";
    // -0.0 compares equal to 0 and gets the plus; -0.4 fails this test but rounds to zero, so it
    // prints as plain 0.
    if (x >= 0) return "+" + group_thousands(x);
    return group_thousands(x);
}

std::string short_text(std::string_view text) {
    if (text::char_count(text) < 13) return std::string(text);
    std::size_t pos = 0;
    // Steps over 8 code points: each step advances one byte, then skips bytes of the form 10xxxxxx
    // (UTF-8 continuation bytes), so the cut never splits a character.
    for (int i = 0; i < 8 && pos < text.size(); ++i) {
        ++pos;
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    }
    return std::string(text.substr(0, pos)) + "…";
}

std::string order_state_name(std::int64_t code) {
    static constexpr std::string_view kNames[] = {"submitted", "accepted", "partial", "filled", "canceled"};
    if (code >= 0 && code <= 4) return std::string(kNames[code]);
    return "state?";
}

std::string drawdown_text(double x) {
    // + 0.0 turns the -0.0 of a zero draw-down into 0.0.
    return fmt::format("{:.1f}%", -100.0 * std::fabs(x) + 0.0);
}

std::string number_text(double x) {
    const double whole = std::round(x);
    // Values within 1e-9 of the rounded value count as whole: 3.0000000001 prints 3, and 2.5
    // prints 2.50.
    if (std::fabs(x - whole) < 1e-9) return std::to_string(saturate_i64(whole));
    return fmt::format("{:.2f}", x);
}

std::string_view stream_name(std::uint8_t stream) {
    switch (stream) {
        case 0: return "stdout";
        case 1: return "stderr";
        default: return "log";
    }
}

std::string stream_chips(std::uint8_t selected) {
    std::string out;
    for (std::uint8_t s = 0; s < 3; ++s) {
        if (s > 0) out += ' ';
        out += s == selected ? fmt::format("[{}*]", stream_name(s)) : fmt::format("[{}]", stream_name(s));
    }
    return out;
}

std::string_view legend_line() {
    return "legend: ●A aborted  ●S stuck  ●L lagging  ◐U unknown  ·I idle  ○H healthy  ·  ns0 global / ns1 private";
}

std::string_view topology_keys_line() { return "[↑↓←→/hjkl]move [enter]detail [i/s]lens [/]find [esc]back [q]uit"; }

std::string author_label(const std::map<std::uint64_t, std::string>& users, std::optional<std::uint64_t> author_id) {
    if (!author_id) return std::string(kDash);
    if (auto it = users.find(*author_id); it != users.end()) {
        if (!text::is_blank(it->second)) return it->second;
    }
    return std::to_string(*author_id);
}

int log_level_of(std::string_view line) {
    // Error words are checked first, so a line holding both ERROR and WARN is level 0; matching is
    // case-sensitive.
    for (std::string_view word : {"ERROR", "FATAL", "PANIC", "[ERR]"})
        if (line.find(word) != std::string_view::npos) return 0;
    if (line.find("WARN") != std::string_view::npos) return 1;
    return 2;
}

std::vector<WindowLine> log_window(const std::vector<LogSegment>& segments, std::int64_t t_ms, std::int64_t w_ms) {
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    // The window edges saturate instead of wrapping: with t near the int64 maximum and a positive
    // w, hi becomes the maximum, so the window still reaches every later line.
    if (__builtin_sub_overflow(t_ms, w_ms, &lo)) lo = w_ms > 0 ? std::numeric_limits<std::int64_t>::min()
                                                                : std::numeric_limits<std::int64_t>::max();
    if (__builtin_add_overflow(t_ms, w_ms, &hi)) hi = w_ms > 0 ? std::numeric_limits<std::int64_t>::max()
                                                                : std::numeric_limits<std::int64_t>::min();
    std::vector<WindowLine> out;
    for (const auto& segment : segments) {
        for (std::size_t i = 0; i < segment.lines.size(); ++i) {
            const auto& line = segment.lines[i];
            const auto time = log_line_time_ms(line);
            // Lines without a parsable time are left out, which keeps the time dereference in the
            // sort below valid.
            if (!time || *time < lo || *time > hi) continue;
            out.push_back(WindowLine{time, segment.tag, i, log_level_of(line), line});
        }
    }
    // A stable sort keeps segment order, then line order, among lines with equal times.
    std::stable_sort(out.begin(), out.end(),
                     [](const WindowLine& a, const WindowLine& b) { return *a.time_ms < *b.time_ms; });
    return out;
}

std::string tier_label(const FleetNode& node) {
    return node.connected ? fmt::format("t{}", node.layer) : std::string(kDash);
}

std::string category_label(const FleetNode& node) {
    switch (node.kind) {
        case NodeKind::Indicator: return "ind";
        case NodeKind::Strategy: return "strat";
        // Other, and any value outside the enum, fall through to the numeric category.
        case NodeKind::Other: break;
    }
    return fmt::format("c{}", node.category);
}

std::string worker_label(const FleetNode& node) {
    // Missing telemetry and zero processes both read as down.
    if (!node.telemetry || node.telemetry->procs == 0) return "— down";
    return fmt::format("w{} up", node.telemetry->max_work_no);
}

}  // namespace qel::cli
