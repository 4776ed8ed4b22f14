/*
 * Implements the backtest picker: it loads the backtests the session can see, lets the user filter
 * them by name and scroll, and continues into the configure flow with the chosen row. A
 * `PickerState` holds everything shown. Key handling, page results and the first load each change
 * that state through small plain functions, and `render_picker` draws it. `run_picker_flow`
 * connects them: one task forwards terminal keys and other tasks load the first catalogue and
 * later pages, all sending `PickerWake` messages into one bounded inbox. The loop applies each
 * message in arrival order, asks for a new page after a key when needed, and redraws. Without a
 * terminal, the same state is rendered once as text.
 */
#include "cli/cmd/backtest_monitor/picker.hpp"

#include "cli/arith.hpp"
#include "cli/cmd/backtest_monitor/configure.hpp"
#include "cli/cmd/backtest_monitor/monitor_view.hpp"
#include "cli/cmd/backtest_monitor/plan.hpp"
#include "cli/output.hpp"
#include "cli/session/hosts.hpp"
#include "cli/session/require.hpp"
#include "cli/context.hpp"
#include "protocol/rails.hpp"
#include "runtime/bounded_queue.hpp"
#include "runtime/task_group.hpp"
#include "text/trim.hpp"
#include "text/utf8.hpp"
#include "tui/block.hpp"
#include "tui/event_source.hpp"
#include "tui/layout.hpp"
#include "tui/paragraph.hpp"
#include "tui/table.hpp"
#include "tui/terminal_backend.hpp"
#include "tui/terminal_guard.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace qel::cli {

namespace asio = boost::asio;

namespace {

// Glob with backtracking to the last '*'.
bool glob(const std::u32string& pattern, const std::u32string& name) {
    // `star` is the pattern index of the last '*' seen and `resume` is the name index it currently
    // absorbs up to. On a mismatch the '*' takes one more character and matching restarts just
    // after it. Example: pattern "*ab*" on "aab": 'a' fails against 'b', so the star absorbs one
    // character and "ab" then matches the rest.
    std::size_t p = 0, n = 0, star = std::u32string::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == U'*') {
            star = p++;
            resume = n;
        } else if (star != std::u32string::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == U'*') ++p;
    return p == pattern.size();
}

// Rows kept by a filter (all of them for none).
std::vector<PickerRow> filtered(std::vector<PickerRow> rows, const std::optional<std::string>& filter) {
    // The vector is taken by value, so callers move it in and the rows are filtered in place.
    if (!filter) return rows;
    std::erase_if(rows, [&](const PickerRow& r) { return !picker_filter_matches(*filter, r.name); });
    return rows;
}

std::optional<std::string> filter_of(std::optional<std::string> text) {
    // A blank filter is treated as no filter, so it never narrows the rows or shows on the status
    // line.
    if (!text || text::is_blank(*text)) return std::nullopt;
    return text;
}

}  // namespace

std::optional<PickerRow> PickerRow::from_entry(const BacktestEntry& entry, bool deployed) {
    // An id of 0 marks a record with no usable id. Such records are never shown, and they never
    // enter `known_ids`.
    if (entry.id == 0) return std::nullopt;
    PickerRow r;
    r.name = entry.display_name();
    r.state = std::string(BacktestState::name(entry.back_test_state));
    r.market = entry.market;
    r.source = entry.output_namespace;
    r.id = entry.id;
    r.deployed = deployed;
    return r;
}

bool picker_filter_matches(std::string_view filter, std::string_view name) {
    if (text::is_blank(filter)) return true;
    // The filter is wrapped in '*' so it matches anywhere in the name. Both sides go through
    // `search_fold` and are split into code points, so '?' stands for one character rather than
    // one byte.
    const std::u32string pattern = U"*" + text::code_points(search_fold(filter)) + U"*";
    return glob(pattern, text::code_points(search_fold(name)));
}

// Rows already loaded are narrowed locally so the screen updates at once. Paging then restarts
// from page 0 under the new filter. Bumping `generation` makes any page still in flight for the
// old filter be dropped, and `picker_page_to_request` sees the change and asks for page 0.
void apply_picker_filter(PickerState& state, std::optional<std::string> filter) {
    state.filter = filter_of(std::move(filter));
    state.rows = filtered(std::move(state.rows), state.filter);
    state.known_ids.clear();
    // `known_ids` must match the kept rows so that refetched pages do not duplicate them.
    for (const auto& r : state.rows) state.known_ids.insert(r.id);
    state.next_page = 0;
    state.more = true;
    state.loading = false;
    state.load_error.reset();
    state.regular_bound = protocol::ListingBound();
    state.regular_stop.reset();
    ++state.generation;
    state.selected = 0;
    state.scroll = 0;
}

void keep_picker_selection_visible(PickerState& state) {
    // A zero `visible_rows` is treated as 1 so the window arithmetic never divides the view into
    // nothing.
    const std::size_t p = std::max<std::size_t>(state.visible_rows, 1);
    if (state.selected < state.scroll) {
        state.scroll = state.selected;
    } else if (state.selected >= state.scroll + p) {
        // Example: with 10 visible rows, selected 15 and scroll 0, scroll becomes 6, so rows 6–15
        // show and the selection sits on the bottom line.
        state.scroll = state.selected + 1 - p;
    }
    // The scroll is capped so the last page stays full: 25 rows with 10 visible cap the scroll at
    // 15.
    state.scroll = std::min(state.scroll, saturating_sub(state.rows.size(), p));
}

void picker_move(PickerState& state, std::int64_t delta) {
    if (state.rows.empty()) return;
    const auto last = static_cast<std::int64_t>(state.rows.size() - 1);
    // Moves past either end stop at the first or last row. Home and End pass ±row count to land on
    // them.
    const auto target = std::clamp(static_cast<std::int64_t>(state.selected) + delta, std::int64_t{0}, last);
    state.selected = static_cast<std::size_t>(target);
    keep_picker_selection_visible(state);
}

std::optional<PickerRow> picker_chosen_row(const PickerState& state) {
    // A chosen index past the rows gives no row rather than reading out of range.
    if (!state.chosen || *state.chosen >= state.rows.size()) return std::nullopt;
    return state.rows[*state.chosen];
}

void append_page_rows(PickerState& state, const std::vector<Json>& records) {
    for (const auto& record : records) {
        auto row = PickerRow::from_entry(BacktestEntry::from_json(record), false);
        // The same id can come from the deployed catalogue and a regular page, or from a page
        // refetched after a filter change. Only the first row with a given id is kept.
        if (!row || state.known_ids.contains(row->id)) continue;
        state.known_ids.insert(row->id);
        state.rows.push_back(std::move(*row));
    }
}

void apply_picker_page(PickerState& state, const PickerPage& page) {
    // A page started for an older filter is dropped whole; the current loader's page is still due.
    if (page.generation != state.generation) return;
    state.loading = false;
    // On failure `next_page` and `more` stay unchanged, so the retry in `picker_page_to_request`
    // asks for the same page again.
    if (page.error) {
        state.load_error = fmt::format("page {} failed: {}", page.page, *page.error);
        return;
    }
    state.load_error.reset();
    // `regular_bound` may refuse the page. In that case no records from it are added, the stop
    // reason is kept for the status line, and `more` is cleared so paging ends for this
    // generation.
    if (auto stop = state.regular_bound.admit(page.page, page.records)) {
        state.more = false;
        state.regular_stop = std::move(stop);
        return;
    }
    append_page_rows(state, page.records);
    // Only a full page suggests more. Example: with a page size of 100, 100 records keep `more`
    // set, while 37 records or an empty page end it.
    state.more = !page.records.empty() && page.records.size() == state.page_size;
    state.next_page = page.page + 1;
}

std::optional<std::string> apply_picker_start(PickerState& state, PickerStart start) {
    state.starting = false;
    state.deployed_error = start.deployed_failure;
    // The deployed rows replace whatever rows are there, under the current name filter, and the
    // first regular page is then appended after them.
    state.rows = filtered(std::move(start.deployed), state.filter);
    state.known_ids.clear();
    for (const auto& r : state.rows) state.known_ids.insert(r.id);
    // A failed first page is asked again on the first key.
    state.next_page = 0;
    state.more = true;
    if (start.first_page) {
        // The first page was read with generation 0. It is stamped with the current generation so
        // that `apply_picker_page` accepts it.
        start.first_page->generation = state.generation;
        apply_picker_page(state, *start.first_page);
        // A first-page failure is returned before a deployed failure. Either one becomes the
        // reason an empty picker is reported as a failed lookup.
        if (start.first_page->error) return start.first_page->error;
    }
    return start.deployed_failure;
}

void handle_picker_key(PickerState& state, const tui::KeyEvent& key) {
    using tui::KeyCode;
    // Until the first load arrives only Ctrl‑C, Esc and q act, because there are no rows to move
    // over or filter.
    if (state.starting) {
        if (key.is_ctrl(U'c') || key.code == KeyCode::Esc || (key.code == KeyCode::Char && key.ch == U'q')) {
            state.quit = true;
        }
        return;
    }
    if (state.edit) {
        // Cancelling an edit also clears a filter already applied, which restarts paging.
        if (key.is_ctrl(U'c') || key.code == KeyCode::Esc) {
            state.edit.reset();
            if (state.filter) apply_picker_filter(state, std::nullopt);
        } else if (key.code == KeyCode::Enter) {
            auto text = std::move(*state.edit);
            state.edit.reset();
            apply_picker_filter(state, std::move(text));
        } else if (key.code == KeyCode::Backspace) {
            pop_char(*state.edit);
        } else if (key.code == KeyCode::Char) {
            append_char(*state.edit, key.ch);
        }
        return;
    }
    // Page Up/Down move by the number of rows last drawn, which is at least 1.
    const auto page = static_cast<std::int64_t>(std::max<std::size_t>(state.visible_rows, 1));
    switch (key.code) {
        case KeyCode::Esc:
            // Esc first clears an active filter. It quits only when no filter is set.
            if (state.filter) {
                apply_picker_filter(state, std::nullopt);
            } else {
                state.quit = true;
            }
            return;
        case KeyCode::Enter:
            if (!state.rows.empty()) state.chosen = state.selected;
            return;
        case KeyCode::Up: picker_move(state, -1); return;
        case KeyCode::Down: picker_move(state, 1); return;
        case KeyCode::PageUp: picker_move(state, -page); return;
        case KeyCode::PageDown: picker_move(state, page); return;
        case KeyCode::Home: picker_move(state, -static_cast<std::int64_t>(state.rows.size())); return;
        case KeyCode::End: picker_move(state, static_cast<std::int64_t>(state.rows.size())); return;
        case KeyCode::Char: break;
        default: return;
    }
    // Ctrl‑C arrives as a Char key, so it is checked here alongside q and the j/k vi moves.
    if (key.is_ctrl(U'c') || key.ch == U'q') {
        state.quit = true;
    } else if (key.ch == U'k') {
        picker_move(state, -1);
    } else if (key.ch == U'j') {
        picker_move(state, 1);
    } else if (key.ch == U'/') {
        // Editing starts from the current filter text so it can be amended.
        state.edit = state.filter.value_or("");
    }
}

std::optional<std::uint32_t> picker_page_to_request(PickerState& state, std::uint64_t generation_before_key) {
    bool start = false;
    // A filter change always starts a request, even while another is loading, because the older
    // page will be dropped by generation.
    if (state.generation != generation_before_key) {
        start = true;
    } else if (state.load_error && !state.loading) {
        start = true;  // the failed page, again
    } else if (state.more && !state.loading && !state.rows.empty() &&
               state.selected + std::max<std::size_t>(state.visible_rows, 1) >= state.rows.size()) {
        start = true;
    }
    if (!start) return std::nullopt;
    // `loading` is set here, so no second request starts until a page for this generation arrives.
    state.loading = true;
    return state.next_page;
}

void render_picker(tui::Frame& frame, tui::Rect area, PickerState& state) {
    using tui::Constraint;
    using tui::Line;
    auto parts = tui::split_vertical(area, {Constraint::min(1), Constraint::length(1)});
    const std::size_t count = state.rows.size();
    // The table loses three lines to its top and bottom borders and header. The result is written
    // back so paging and `picker_page_to_request` use the height actually drawn.
    state.visible_rows = std::max<std::size_t>(saturating_sub(parts[0].height, 3), 1);
    state.scroll = std::min(state.scroll, saturating_sub(count, state.visible_rows));
    // A terminal that shrank can leave the selection below the window, so the window is moved down
    // to keep it visible.
    if (state.selected >= state.scroll + state.visible_rows) state.scroll = state.selected + 1 - state.visible_rows;

    const std::size_t first = state.scroll;
    const std::size_t last = std::min(count, first + state.visible_rows);
    std::vector<tui::Row> rows;
    rows.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) {
        const PickerRow& r = state.rows[i];
        rows.emplace_back(std::vector<Line>{Line(std::to_string(r.id)), Line(std::string_view(r.name)),
                                            Line(std::string_view(r.state)), Line(std::string_view(r.market)),
                                            Line(std::string_view(r.source)), Line(r.deployed ? "yes" : "no")});
    }
    tui::Table table(std::move(rows), {Constraint::length(8), Constraint::min(16), Constraint::length(10),
                                       Constraint::length(10), Constraint::length(12), Constraint::length(10)});
    table.header(tui::Row{"id", "name", "state", "market", "source", "deployed?"})
        .block(tui::Block::bordered(Line(fmt::format("backtests ({})", count))))
        .highlight_style(tui::Style().reversed());
    // The table highlights by its own row index, so the selection is shifted by the first shown
    // row. The selection is skipped when it is outside the window.
    if (state.selected >= first && state.selected < last) table.select(state.selected - first);
    frame.render(table, parts[0]);

    std::string status;
    // The status line shows, in order of priority: start-up, filter editing, then a position line
    // with the loading state or an empty-list message.
    if (state.starting) {
        status = "loading…  (q quit)";
    } else if (state.edit) {
        status = fmt::format("filter: /{}   (type to filter · Enter apply · Esc clear/cancel)", *state.edit);
    } else {
        const std::string f = state.filter ? fmt::format("filtering \"{}\"  ", *state.filter) : std::string();
        if (count > 0) {
            std::string load;
            if (state.loading) {
                load = fmt::format("loading page {}…", state.next_page);
            } else if (state.load_error) {
                load = fmt::format("{} loaded; {} (a key retries)", count, *state.load_error);
            } else if (state.regular_stop) {
                load = fmt::format("{} loaded; {}", count, *state.regular_stop);
            } else if (state.more) {
                load = fmt::format("{} loaded (more — scroll)", count);
            } else {
                load = fmt::format("{} total", count);
            }
            if (state.deployed_error) load += fmt::format("; deployed catalogue failed: {}", *state.deployed_error);
            status = fmt::format("backtest {}/{}  {}{}  (↑↓ move · / filter · Enter select · q quit)", state.selected + 1,
                                 count, f, load);
        } else if (!state.filter) {
            // With no rows and no filter, a load error is shown if there is one. Otherwise the
            // empty catalogue is put down to being logged in as someone other than the author.
            status = state.load_error ? fmt::format("no backtests loaded; {} (a key retries)", *state.load_error)
                                      : std::string("no backtests visible — check you are logged in as the author");
        } else {
            status = fmt::format("{}no matches  (/ edit filter · Esc clear · q quit)", f);
        }
    }
    frame.render(tui::Paragraph(tui::Text(Line(status))).style(tui::Style().reversed()), parts[1]);
}

namespace {

// This is the longest the flow waits for page loaders still running after the picker ends.
constexpr auto kLoaderStopLimit = std::chrono::seconds(2);

// Each wake carries one thing: the first load, a page, a terminal event, or the end of terminal
// events. The helpers below set exactly one of them.
struct PickerWake {
    std::optional<PickerStart> start;
    std::optional<PickerPage> page;
    std::optional<tui::Event> key;
    bool keys_ended = false;
};
using PickerInbox = runtime::BoundedQueue<PickerWake>;
using SharedRailsClient = std::shared_ptr<const protocol::RailsClient>;

PickerWake start_wake(PickerStart start) {
    PickerWake w;
    w.start = std::move(start);
    return w;
}

PickerWake page_wake(PickerPage page) {
    PickerWake w;
    w.page = std::move(page);
    return w;
}

PickerWake picker_key_wake(tui::Event key) {
    PickerWake w;
    w.key = key;
    return w;
}

PickerWake keys_ended() {
    PickerWake w;
    w.keys_ended = true;
    return w;
}

PickerPage make_page(std::uint64_t generation, std::uint32_t page) {
    PickerPage p;
    p.generation = generation;
    p.page = page;
    return p;
}

// One regular page; a failure is delivered as a failed page.
asio::awaitable<PickerPage> read_picker_page(const protocol::RailsClient& client, std::uint32_t page,
                                             std::uint32_t page_size, std::optional<std::string> filter,
                                             std::uint64_t generation) {
    // A request failure does not propagate. It becomes a page with `error` set, carrying this page
    // number and generation, so the state can retry it.
    auto answer = co_await client.query_page(protocol::backtest_listing_query(page_size, std::move(filter)), page);
    PickerPage result = make_page(generation, page);
    if (answer) {
        result.records = protocol::take_records(*answer, "backtests");
    } else {
        result.error = answer.error().message();
    }
    co_return result;
}

// One regular page for a generation of the filter. The loader owns everything it uses: a loader
// still waiting on Rails when the picker ends is left behind.
asio::awaitable<void> load_picker_page(SharedRailsClient client, std::uint32_t page, std::uint32_t page_size,
                                       std::optional<std::string> filter, std::uint64_t generation,
                                       PickerInbox::Sender sender) {
    // The client is held by shared pointer and the filter by copy, so the task does not depend on
    // the flow's locals if it outlives them.
    PickerPage result = co_await read_picker_page(*client, page, page_size, std::move(filter), generation);
    (void)co_await sender.send(page_wake(std::move(result)));
}

// The deployed catalogue in full (one row per id, highest id first), then the first regular page
// with the name filter.
asio::awaitable<PickerStart> read_picker_start(SharedRailsClient client, std::optional<std::string> name) {
    PickerStart start;
    std::optional<std::string> no_name;
    // The deployed catalogue is read unfiltered. The name filter is applied locally by
    // `apply_picker_start`, so that clearing the filter later does not need another sweep.
    auto sweep = co_await client->query_deployed_backtests_all(PICKER_PAGE_SIZE, no_name);
    if (!sweep) {
        start.deployed_failure = sweep.error().message();
    } else {
        // An incomplete sweep still yields the rows it got; the failure is only reported.
        if (!sweep->complete && sweep->last_error) start.deployed_failure = *sweep->last_error;
        std::unordered_set<std::uint32_t> seen;
        for (auto& record : sweep->records) {
            auto row = PickerRow::from_entry(BacktestEntry::from_json(record), true);
            // The first record for an id wins. The stable sort then orders by id descending and
            // keeps that order for equal ids.
            if (row && seen.insert(row->id).second) start.deployed.push_back(std::move(*row));
            record = Json();  // only the row is kept
        }
        std::stable_sort(start.deployed.begin(), start.deployed.end(),
                         [](const PickerRow& a, const PickerRow& b) { return a.id > b.id; });
    }
    // The records, or an error quoting a large body, go before the first page is read.
    sweep.emplace();
    // The first regular page uses the name filter and is tagged with generation 0, which
    // `apply_picker_start` replaces.
    start.first_page = co_await read_picker_page(*client, 0, PICKER_PAGE_SIZE, std::move(name), 0);
    co_return start;
}

asio::awaitable<void> load_picker_start(SharedRailsClient client, std::optional<std::string> name,
                                        PickerInbox::Sender sender) {
    PickerStart start = co_await read_picker_start(std::move(client), std::move(name));
    (void)co_await sender.send(start_wake(std::move(start)));
}

asio::awaitable<void> forward_picker_keys(tui::TerminalEvents events, PickerInbox::Sender sender) {
    while (true) {
        auto event = co_await events.next();
        // When the terminal events end, the main loop is told with a `keys_ended` wake. A failed
        // send means the inbox is gone, so the task stops without it.
        if (!event) break;
        if (!co_await sender.send(picker_key_wake(*event))) co_return;
    }
    (void)co_await sender.send(keys_ended());
}

std::optional<std::size_t> select_from_env(const PickerState& state, std::string_view value) {
    // Only ASCII spaces and the control characters tab through carriage return are trimmed.
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
        return s;
    };
    auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
        // Only plain digits are accepted, so signs, spaces inside the text and an empty string
        // give no number.
        if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        std::uint64_t n = 0;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
        return n;
    };
    const std::string_view v = trim(value);
    // "#N" picks the N-th row by position, for example "#0" picks the first row. Any other value
    // is matched against row ids, for example "1234" picks the row with id 1234. An out-of-range
    // "#N" then fails the id parse as well.
    if (!v.empty() && v.front() == '#') {
        if (auto i = number(v.substr(1)); i && *i < state.rows.size()) return static_cast<std::size_t>(*i);
    }
    if (auto id = number(v); id && *id <= UINT32_MAX) {
        for (std::size_t i = 0; i < state.rows.size(); ++i) {
            if (state.rows[i].id == *id) return i;
        }
    }
    return std::nullopt;
}

void report_terminal_error(const Reporter& report, const tui::TuiError& error) {
    (void)report.error(ExitStatus::Failure, fmt::format("picker terminal error: {}", error.message()));
}

}  // namespace

asio::awaitable<ExitStatus> run_picker_flow(MonitorArgs args, Session session, CommandContext& ctx) {
    // A failure to build the client ends the flow with its status before any screen is taken.
    auto built = build_rails_client(ctx, session);
    if (!built) co_return built.error();
    // The client is shared so loaders left running after the flow returns still own it.
    const auto client = std::make_shared<const protocol::RailsClient>(std::move(*built));

    PickerState state;
    state.filter = filter_of(args.name);
    // With a failure, an empty picker is a failed lookup. Without one, it is a usage error about
    // whose backtests the session can see.
    auto report_no_rows = [&ctx](const std::optional<std::string>& failure) {
        if (failure) {
            return ctx.report.error(ExitStatus::Failure, fmt::format("backtest catalogue lookup failed: {}", *failure));
        }
        return ctx.report.error(ExitStatus::Usage,
                                "no backtests are visible to this session — the catalogue is scoped to the AUTHOR, so "
                                "verify you are logged in as the backtest's owner");
    };

    // The screen is taken before the catalogue is read, so that a slow Rails shows "loading…" and
    // can be left with q; without a terminal the catalogue's failures are still reported first.
    const bool capture = ctx.env.get("QEL_MONITOR_PICKER_CAPTURE").has_value();
    auto ex = co_await asio::this_coro::executor;
    std::optional<tui::TuiError> screen_error;
    std::optional<tui::TerminalGuard> guard;
    std::optional<tui::Terminal> terminal;
    std::optional<tui::TerminalEvents> events;
    if (!capture) {
        tui::TerminalSetup setup;
        setup.mouse_capture = true;
        auto acquired = tui::TerminalGuard::acquire(setup);
        if (acquired) {
            guard.emplace(std::move(*acquired));
            auto created = tui::Terminal::create(std::make_unique<tui::TerminalBackend>(1, guard->tty_fd()));
            // Events are opened only when the terminal was created. Either failure restores the
            // screen and is kept to report later.
            auto opened = created ? tui::TerminalEvents::open(ex, guard->tty_fd())
                                  : std::expected<tui::TerminalEvents, tui::TuiError>(std::unexpected(created.error()));
            if (opened) {
                terminal.emplace(std::move(*created));
                events.emplace(std::move(*opened));
            } else {
                guard->restore();
                screen_error = opened.error();
            }
        } else {
            screen_error = acquired.error();
        }
    }

    if (!events) {
        // This path covers both capture mode and a terminal that could not be opened. The
        // catalogue is read first, so an empty or failed catalogue is reported before any terminal
        // error.
        PickerStart start = co_await read_picker_start(client, args.name);
        const auto failure = apply_picker_start(state, std::move(start));
        if (state.rows.empty()) co_return report_no_rows(failure);
        if (screen_error) {
            report_terminal_error(ctx.report, *screen_error);
            co_return ExitStatus::Failure;
        }
        const auto select = ctx.env.get("QEL_MONITOR_PICKER_SELECT");
        // An unmatched select value falls back to the first row.
        if (select) state.selected = select_from_env(state, *select).value_or(0);
        ctx.out.write(fmt::format("===== FRAME: BACKTEST PICKER ({} rows) =====\n", state.rows.size()));
        ctx.out.write(tui::render_to_text(kScreenWidth, kScreenHeight,
                                          [&](tui::Frame& f) { render_picker(f, f.area(), state); }));
        // Without a select value, capture mode stops after the frame. With one, the selected row
        // continues into the configure flow.
        if (!select) co_return ctx.out.finish(ctx.report.label(), ExitStatus::Ok, ctx.err);
        state.chosen = state.selected;
    } else {
        // Keys, the first load and page loads all arrive through this one queue, so the state is
        // only changed by this loop.
        auto [sender, receiver] = PickerInbox::make(ex, PICKER_PAGE_QUEUE);
        runtime::TaskGroup tasks(ex);
        tasks.spawn(forward_picker_keys(std::move(*events), sender));
        state.starting = true;
        tasks.spawn(load_picker_start(client, args.name, sender));
        auto draw = [&] { (void)terminal->draw([&](tui::Frame& f) { render_picker(f, f.area(), state); }); };
        draw();
        // The outer optional is set only when the first load left no rows. The inner value is the
        // failure to report, if there was one.
        std::optional<std::optional<std::string>> nothing_to_pick;  // set: the first load left no rows
        while (!state.chosen && !state.quit) {
            auto wake = co_await receiver.recv();
            if (!wake || wake->keys_ended) break;
            if (wake->start) {
                auto failure = apply_picker_start(state, std::move(*wake->start));
                if (state.rows.empty()) {
                    nothing_to_pick = std::move(failure);
                    break;
                }
            } else if (wake->page) {
                apply_picker_page(state, *wake->page);
            } else if (wake->key) {
                const auto* key = std::get_if<tui::KeyEvent>(&*wake->key);
                if (key != nullptr) {
                    // The generation before the key lets `picker_page_to_request` tell that the
                    // key changed the filter.
                    const auto generation = state.generation;
                    handle_picker_key(state, *key);
                    if (auto page = picker_page_to_request(state, generation)) {
                        tasks.spawn(
                            load_picker_page(client, *page, state.page_size, state.filter, state.generation, sender));
                    }
                }
            }
            draw();
        }
        // The screen is restored before any report or the configure flow writes output.
        guard->restore();
        if (state.starting) {
            // Quit before the catalogue answered: nothing waits for it.
            tasks.cancel_all();
            co_return ExitStatus::Ok;
        }
        // Loaders are given up to `kLoaderStopLimit` to finish before the flow moves on.
        co_await tasks.stop(kLoaderStopLimit);
        if (nothing_to_pick) co_return report_no_rows(*nothing_to_pick);
    }

    auto row = picker_chosen_row(state);
    // Quitting, or a selection that no longer points at a row, ends the flow with success.
    if (!row) co_return ExitStatus::Ok;
    co_return co_await run_configure_flow(std::move(args), std::move(session), std::move(*row), ctx);
}

}  // namespace qel::cli
