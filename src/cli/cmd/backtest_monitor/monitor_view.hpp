#pragma once
// The state of the full-screen monitor view: the worker-log ring with its search, the SV grid
// (newest row first) with selection and row detail, the criteria form, and what every event and
// key does to them. Plain state on the event-loop thread; drawing is monitor_view_draw.hpp, the
// loop that feeds it is view_loop.hpp.

#include "cli/cmd/backtest_monitor/criteria_form.hpp"
#include "cli/cmd/backtest_monitor/events.hpp"
#include "tui/keys.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::cli {

inline constexpr std::size_t MONITOR_LOG_RING = 50000;
inline constexpr std::size_t MONITOR_ROW_RING = 5000;
// Time tag of a row that is live rather than historical.
inline constexpr std::uint64_t SV_LIVE_TIME_TAG = ~std::uint64_t{0};

struct SvGridRow {
    std::string time_text;  // "live", or the time tag in decimal
    std::string market;
    std::string code;
    std::vector<std::string> cells;  // one per view column
    std::vector<std::pair<std::string, std::string>> fields;  // every entry of the row, in order
    std::uint64_t time_tag = 0;
};

// A string as it is; null or missing empty; any other value its compact JSON.
std::string cell_text(const Json* value);
SvGridRow make_sv_grid_row(const Json& row, const std::vector<std::string>& columns);

enum class MonitorTab : std::uint8_t { Log, SvGrid };

struct ViewProgress {
    std::optional<double> fraction;
    std::string reached;
};

// Lower-cased text for the log search (Unicode simple lower case, code point by code point).
// With `origin`, origin[i] is the byte offset in `text` of the character that produced byte i of
// the result, and origin[result size] is text.size(): matches map back to the original bytes.
std::string search_fold(std::string_view text, std::vector<std::uint32_t>* origin = nullptr);
// Byte ranges of `line` holding the folded needle, left to right, not overlapping.
std::vector<std::pair<std::size_t, std::size_t>> search_occurrences(std::string_view line,
                                                                    std::string_view folded_needle);

struct MonitorView {
    MonitorView(const MonitorPlan& plan, std::optional<bool> query_mode = std::nullopt);

    std::optional<std::size_t> selected;
    std::optional<std::size_t> detail;
    std::optional<ViewProgress> progress;
    std::optional<ValidatedCriteria> pending_reissue;
    std::deque<std::string> log_lines;
    std::deque<SvGridRow> rows;
    std::vector<std::string> columns;
    std::string backtest_name;
    std::string title;
    std::string state_name;
    MonitorPlan target;
    std::optional<std::string> search;
    std::size_t current_match = 0;
    bool search_editing = false;
    std::optional<CriteriaEditor> editor;
    std::size_t log_scroll = 0;
    std::size_t log_height = 20;
    std::size_t sv_scroll = 0;
    std::size_t sv_height = 20;
    std::size_t detail_scroll = 0;
    std::size_t detail_height = 20;
    std::size_t detail_line_count = 0;
    std::uint32_t session_id = 0;
    MonitorTab tab = MonitorTab::Log;
    bool quit = false;
    bool log_follow = true;
    bool sv_follow = true;

    // Matches of the search: indices into log_lines, oldest first.
    std::size_t match_count() const { return match_serials_.size(); }
    std::size_t match_line(std::size_t i) const { return static_cast<std::size_t>(match_serials_[i] - log_dropped_); }
    std::vector<std::size_t> matches() const;
    // The needle lower-cased, as matched (empty without a search).
    const std::string& folded_needle() const { return folded_needle_; }

    void apply_event(const MonitorEvent& event);
    void handle_key(const tui::KeyEvent& key);
    // Validates the open form against `target`; on success empties the grid and leaves the
    // criteria in pending_reissue for the run loop.
    void apply_criteria();

    void start_search();
    void type_search(char32_t ch);
    void finish_search();
    void clear_search();
    void next_match();
    void previous_match();
    void select_row(std::size_t i);
    void select_next();
    void select_previous();
    void toggle_detail();
    void scroll_by(std::int64_t delta);
    void scroll_newest();
    void scroll_oldest();
    void open_editor();
    std::size_t page_size() const;

private:
    void append_log(std::string line);
    void place_row(SvGridRow row);
    void recompute_matches();
    void jump_to_line(std::size_t line);
    bool line_matches(std::string_view line) const;
    void handle_normal_key(const tui::KeyEvent& key);
    void handle_editor_key(const tui::KeyEvent& key);
    void handle_detail_key(const tui::KeyEvent& key);
    void handle_search_key(const tui::KeyEvent& key);
    void detail_step(bool forward);

    // Matches are kept as line serial numbers (lines ever appended before them), so dropping the
    // oldest line shifts no stored index.
    std::deque<std::uint64_t> match_serials_;
    std::uint64_t log_dropped_ = 0;
    std::string folded_needle_;
    mutable std::string fold_scratch_;
};

// The free forms the view's callers use.
inline void apply_monitor_event(MonitorView& view, const MonitorEvent& event) { view.apply_event(event); }
inline void handle_key(MonitorView& view, const tui::KeyEvent& key) { view.handle_key(key); }
inline void apply_criteria(MonitorView& view) { view.apply_criteria(); }

// "{} {}/{} g={}" of the plan's series, with " [query]" or " [subscribe]" when a mode is given.
std::string monitor_view_title(const MonitorPlan& plan, std::optional<bool> query_mode);

}  // namespace qel::cli
