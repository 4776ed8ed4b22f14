#pragma once
// The backtest picker: every backtest the session can see (deployed ones in full, regular ones a
// page at a time as the user scrolls), filtered by name, one chosen to configure. Plain state and
// drawing here; the flow that loads, runs the screen and continues into the configure screen is
// run_picker_flow.

#include "cli/cmd/backtest_monitor/args.hpp"
#include "cli/backtests/entry.hpp"
#include "cli/session/store.hpp"
#include "cli/exit_status.hpp"
#include "protocol/rails.hpp"
#include "tui/keys.hpp"
#include "tui/terminal.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qel::cli {

struct CommandContext;

inline constexpr std::uint32_t PICKER_PAGE_SIZE = 100;
inline constexpr std::size_t PICKER_PAGE_QUEUE = 8;

struct PickerRow {
    std::string name;
    std::string state;
    std::string market;
    std::string source;
    std::uint32_t id = 0;
    bool deployed = false;

    // None for a record without an id.
    static std::optional<PickerRow> from_entry(const BacktestEntry& entry, bool deployed);
};

// One regular page as a loader delivers it.
struct PickerPage {
    std::uint64_t generation = 0;
    std::uint32_t page = 0;
    std::vector<Json> records;
    std::optional<std::string> error;  // the request failed
};

// What the picker loads before it can show rows: the deployed catalogue in full and the first
// regular page.
struct PickerStart {
    std::vector<PickerRow> deployed;               // one per id, highest id first
    std::optional<std::string> deployed_failure;   // the sweep failed or stopped early
    std::optional<PickerPage> first_page;
};

struct PickerState {
    std::optional<std::size_t> chosen;
    std::vector<PickerRow> rows;
    std::unordered_set<std::uint32_t> known_ids;
    std::optional<std::string> filter;
    std::uint64_t generation = 0;
    std::uint32_t page_size = PICKER_PAGE_SIZE;
    std::uint32_t next_page = 0;
    bool more = false;
    bool loading = false;
    std::optional<std::string> edit;
    std::size_t selected = 0;
    std::size_t visible_rows = 20;
    std::size_t scroll = 0;
    bool quit = false;
    // The last page that failed, shown on the status line; it is asked again on the next key.
    std::optional<std::string> load_error;
    // The deployed catalogue could not be read at start; named on the status line.
    std::optional<std::string> deployed_error;
    // The regular pages of this generation, and why they ended when a page was refused (no new
    // records, or records past what a listing may hold): named on the status line, never asked again.
    protocol::ListingBound regular_bound;
    std::optional<std::string> regular_stop;
    // The first load has not arrived yet: the screen says so and only quitting keys act.
    bool starting = false;
};

// Case-insensitive glob of "*{filter}*" on the name ('*' any run, '?' one character); a blank
// filter keeps every row.
bool picker_filter_matches(std::string_view filter, std::string_view name);
void apply_picker_filter(PickerState& state, std::optional<std::string> filter);
void picker_move(PickerState& state, std::int64_t delta);
void keep_picker_selection_visible(PickerState& state);
std::optional<PickerRow> picker_chosen_row(const PickerState& state);
// Regular records, after the rows already there; known ids are skipped.
void append_page_rows(PickerState& state, const std::vector<Json>& records);
// A loader's page: only one of the current generation counts.
void apply_picker_page(PickerState& state, const PickerPage& page);
// The first load into the state; the failure that makes an empty picker a failed lookup, if any.
std::optional<std::string> apply_picker_start(PickerState& state, PickerStart start);
void handle_picker_key(PickerState& state, const tui::KeyEvent& key);
// After a key: the page a loader should fetch now (and `loading` set), if any.
std::optional<std::uint32_t> picker_page_to_request(PickerState& state, std::uint64_t generation_before_key);
void render_picker(tui::Frame& frame, tui::Rect area, PickerState& state);

// No target and no --config: the picker, then the configure screen, then the view.
boost::asio::awaitable<ExitStatus> run_picker_flow(MonitorArgs args, Session session, CommandContext& ctx);

}  // namespace qel::cli
