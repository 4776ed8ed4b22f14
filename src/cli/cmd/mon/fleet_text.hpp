#pragma once
// Text helpers of the fleet monitor's screens: column padding by character count, the
// number and time formatters and the per-node labels the screens share, and blanking of peer
// text so that no name or log line can move the cursor or split a line.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

struct FleetNode;

// What the screens show for a missing value.
inline constexpr std::string_view kDash = "—";

// The text followed by blanks up to `width` characters; longer text is left as it is.
std::string pad_chars(std::string_view text, std::size_t width);

// "—" for ms <= 0, else the UTC time of day "HH:MM".
std::string time_of_day_label(std::int64_t ms);
// Rounded half away from zero to a signed 64-bit integer (NaN 0, saturating), grouped by
// three with ',' ("-1,235").
std::string group_thousands(double x);
// "+" in front for x >= 0 ("+0"); NaN gives "0".
std::string signed_thousands(double x);
// The text when it has fewer than 13 characters, else its first 8 and "…".
std::string short_text(std::string_view text);
// "submitted", "accepted", "partial", "filled", "canceled" for 0..4, else "state?".
std::string order_state_name(std::int64_t code);
// "{:.1}%" of -100·|x|.
std::string drawdown_text(double x);
// A whole number when within 1e-9 of one (saturating), else two decimals.
std::string number_text(double x);

// [stdout*] [stderr] [log] with the selected stream starred.
std::string stream_chips(std::uint8_t selected);
std::string_view stream_name(std::uint8_t stream);
std::string_view legend_line();
std::string_view topology_keys_line();

// "t{layer}" for a connected node, else "—".
std::string tier_label(const FleetNode& node);
// "ind", "strat", or "c{category}".
std::string category_label(const FleetNode& node);
// "— down" with no worker process, else "w{max_work_no} up".
std::string worker_label(const FleetNode& node);

// "—" when the author is unknown; the user's name when it has a character other than white
// space; else the id in decimal.
std::string author_label(const std::map<std::uint64_t, std::string>& users, std::optional<std::uint64_t> author_id);

struct LabelValue {
    std::string label;
    std::string value;
};
inline LabelValue label_value(std::string label, std::string value) { return {std::move(label), std::move(value)}; }

// One worker-log line inside a time window.
struct WindowLine {
    std::optional<std::int64_t> time_ms;
    std::string segment;
    std::size_t position = 0;  // index within its segment
    int level = 2;             // 0 error, 1 warning, 2 other
    std::string text;
};
struct LogSegment {
    std::string tag;
    std::vector<std::string> lines;
};
// Lines of all segments whose own time lies within [t − w, t + w] (saturating), by time.
std::vector<WindowLine> log_window(const std::vector<LogSegment>& segments, std::int64_t t_ms, std::int64_t w_ms);
// 0 for "ERROR", "FATAL", "PANIC" or "[ERR]", 1 for "WARN", else 2.
int log_level_of(std::string_view line);

}  // namespace qel::cli
