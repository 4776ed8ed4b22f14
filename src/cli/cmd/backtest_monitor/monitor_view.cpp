/*
 * Turns backtest monitor events and key presses into view state: log lines go into a bounded ring
 * with an optional case-folded search, and SV rows go into a grid kept newest-first with a
 * selection and a detail popup. apply_event and handle_key are the two entry points, and every
 * other public method is reached through them or called directly. Search matches are stored as
 * serial numbers counted against log_dropped_, so trimming the ring only removes old serials. The
 * drawing code writes back log_height, sv_height and detail_height, and the scroll and page
 * arithmetic here reads those values.
 */
#include "cli/cmd/backtest_monitor/monitor_view.hpp"

#include "cli/arith.hpp"
#include "cli/backtests/entry.hpp"
#include "text/ascii.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>

namespace qel::cli {

namespace {

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

using text::ascii_lower;

}  // namespace

std::string cell_text(const Json* value) {
    if (value == nullptr || value->is_null()) return {};
    if (value->is_string()) return value->get<std::string>();
    return dump_json(*value);
}

SvGridRow make_sv_grid_row(const Json& row, const std::vector<std::string>& columns) {
    SvGridRow r;
    const bool object = row.is_object();
    auto entry = [&](const std::string& key) -> const Json* {
        if (!object) return nullptr;
        auto it = row.find(key);
        return it == row.end() ? nullptr : &*it;
    };
    // Only an integer "time" counts. A negative signed value, a float or a missing key leaves the
    // tag at 0, so for example a time of -5 shows as "0".
    if (const Json* t = entry("time"); t != nullptr && t->is_number_integer()) {
        if (t->is_number_unsigned()) {
            r.time_tag = t->get<std::uint64_t>();
        } else if (t->get<std::int64_t>() >= 0) {
            r.time_tag = static_cast<std::uint64_t>(t->get<std::int64_t>());
        }
    }
    r.time_text = r.time_tag == SV_LIVE_TIME_TAG ? std::string("live") : std::to_string(r.time_tag);
    r.market = cell_text(entry("market"));
    r.code = cell_text(entry("code"));
    r.cells.reserve(columns.size());
    for (const auto& c : columns) r.cells.push_back(cell_text(entry(c)));
    // A row that is not an object has no fields, and every cell is empty because entry() returns
    // null for each key.
    if (object) {
        r.fields.reserve(row.size());
        for (auto it = row.begin(); it != row.end(); ++it) r.fields.emplace_back(it.key(), cell_text(&it.value()));
    }
    return r;
}

std::string search_fold(std::string_view text, std::vector<std::uint32_t>* origin) {
    std::string out;
    out.reserve(text.size());
    if (origin != nullptr) {
        origin->clear();
        // One origin entry is written per output byte, plus one closing entry. The output size is
        // not known in advance, so this reservation is only a hint.
        origin->reserve(text.size() + 1);
    }
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += ascii_lower(static_cast<char>(c));
            if (origin != nullptr) origin->push_back(static_cast<std::uint32_t>(i));
            ++i;
            continue;
        }
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                        static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
        if (n <= 0) {
            // A byte that does not decode stands for itself.
            out += text[i];
            if (origin != nullptr) origin->push_back(static_cast<std::uint32_t>(i));
            ++i;
            continue;
        }
        utf8proc_uint8_t buf[4];
        // The lower-case form can be a different byte length from the source character. Every byte
        // it produces maps back to the source start offset i, so a match inside it maps to the
        // whole source character.
        const auto len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
        if (origin != nullptr) origin->insert(origin->end(), static_cast<std::size_t>(len), static_cast<std::uint32_t>(i));
        i += static_cast<std::size_t>(n);
    }
    // This closing entry lets a match that ends at the last folded byte map to text.size(), since
    // search_occurrences indexes origin[end].
    if (origin != nullptr) origin->push_back(static_cast<std::uint32_t>(text.size()));
    return out;
}

std::vector<std::pair<std::size_t, std::size_t>> search_occurrences(std::string_view line,
                                                                    std::string_view folded_needle) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    if (folded_needle.empty()) return out;
    std::vector<std::uint32_t> origin;
    // Matching runs on the folded text, and origin maps the bytes back. For example, "xAbAb" with
    // needle "ab" folds to "xabab" and gives (1,3) and (3,5), because each search resumes at the
    // previous end.
    const std::string folded = search_fold(line, &origin);
    std::size_t pos = 0;
    while ((pos = folded.find(folded_needle, pos)) != std::string::npos) {
        const std::size_t end = pos + folded_needle.size();
        out.emplace_back(origin[pos], origin[end]);
        pos = end;
    }
    return out;
}

std::string monitor_view_title(const MonitorPlan& plan, std::optional<bool> query_mode) {
    std::string t = fmt::format("{} {}/{} g={}", series_qualified_name(plan), plan.market, plan.code, plan.granularity);
    if (query_mode) t += *query_mode ? " [query]" : " [subscribe]";
    return t;
}

MonitorView::MonitorView(const MonitorPlan& plan, std::optional<bool> query_mode)
    : columns(plan.fields),
      backtest_name(plan.name),
      title(monitor_view_title(plan, query_mode)),
      state_name(BacktestState::name(plan.back_test_state)),
      target(plan),
      session_id(plan.session_id) {}

std::vector<std::size_t> MonitorView::matches() const {
    std::vector<std::size_t> out;
    out.reserve(match_serials_.size());
    // Each serial minus log_dropped_ gives an index into the current log_lines.
    for (std::size_t i = 0; i < match_serials_.size(); ++i) out.push_back(match_line(i));
    return out;
}

bool MonitorView::line_matches(std::string_view line) const {
    if (folded_needle_.empty()) return false;
    if (is_ascii(line)) {
        // The common case without a copy: ASCII folds byte for byte.
        const std::string_view n = folded_needle_;
        if (n.size() > line.size()) return false;
        for (std::size_t i = 0; i + n.size() <= line.size(); ++i) {
            std::size_t k = 0;
            while (k < n.size() && ascii_lower(line[i + k]) == n[k]) ++k;
            if (k == n.size()) return true;
        }
        return false;
    }
    // fold_scratch_ is mutable, so this const method can reuse its buffer on non-ASCII lines.
    fold_scratch_ = search_fold(line);
    return fold_scratch_.find(folded_needle_) != std::string::npos;
}

void MonitorView::recompute_matches() {
    match_serials_.clear();
    // Each match is stored as the line's serial, which is log_dropped_ plus its current index.
    // current_match resets to 0 when it falls past the new list.
    folded_needle_ = search ? search_fold(*search) : std::string();
    if (!folded_needle_.empty()) {
        for (std::size_t i = 0; i < log_lines.size(); ++i) {
            if (line_matches(log_lines[i])) match_serials_.push_back(log_dropped_ + i);
        }
    }
    if (current_match >= match_serials_.size()) current_match = 0;
}

void MonitorView::append_log(std::string line) {
    // Kept incrementally, with the result a full recomputation would give.
    const bool track = search && !search_editing && !folded_needle_.empty();
    const bool hit = track && line_matches(line);
    log_lines.push_back(std::move(line));
    // The serial is taken before trimming. With a full ring of 50000 and log_dropped_ 0, the new
    // line gets serial 50000; after one pop log_dropped_ is 1, so match_line gives 49999, the last
    // index.
    if (hit) match_serials_.push_back(log_dropped_ + log_lines.size() - 1);
    while (log_lines.size() > MONITOR_LOG_RING) {
        log_lines.pop_front();
        ++log_dropped_;
    }
    while (!match_serials_.empty() && match_serials_.front() < log_dropped_) match_serials_.pop_front();
    if (log_follow) log_scroll = saturating_sub(log_lines.size(), log_height);
    if (search && !search_editing && current_match >= match_serials_.size()) current_match = 0;
}

void MonitorView::place_row(SvGridRow row) {
    const auto tag = row.time_tag;
    // Rows stay ordered by time tag, newest first: the identity is looked up among equal tags.
    auto first = std::partition_point(rows.begin(), rows.end(), [&](const SvGridRow& r) { return r.time_tag > tag; });
    auto last = std::partition_point(first, rows.end(), [&](const SvGridRow& r) { return r.time_tag == tag; });
    auto same = std::find_if(first, last, [&](const SvGridRow& r) { return r.market == row.market && r.code == row.code; });
    if (same != last) {
        *same = std::move(row);
    } else {
        const auto p = static_cast<std::size_t>(last - rows.begin());
        rows.insert(last, std::move(row));
        if (sv_follow) {
            // While following, the selection is pinned to the newest row. Otherwise any selected
            // or detailed index at or past the insert point shifts by one, so it keeps pointing at
            // the same row.
            if (selected) selected = 0;
        } else if (selected && *selected >= p) {
            ++*selected;
        }
        if (detail && *detail >= p) ++*detail;
        while (rows.size() > MONITOR_ROW_RING) rows.pop_back();
    }
    if (rows.empty()) {
        selected.reset();
        detail.reset();
    } else {
        if (selected) selected = std::min(*selected, rows.size() - 1);
        if (detail) detail = std::min(*detail, rows.size() - 1);
    }
    if (sv_follow) sv_scroll = 0;
}

void MonitorView::apply_event(const MonitorEvent& event) {
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, MonitorEvent::Log>) {
                append_log(e.line);
            } else if constexpr (std::is_same_v<E, MonitorEvent::Sv>) {
                place_row(make_sv_grid_row(e.row, columns));
            } else if constexpr (std::is_same_v<E, MonitorEvent::Progress>) {
                progress = ViewProgress{e.fraction, e.reached};
            } else if constexpr (std::is_same_v<E, MonitorEvent::Terminal>) {
                state_name = BacktestState::name(e.back_test_state);
            } else if constexpr (std::is_same_v<E, MonitorEvent::CodeResolved>) {
                target.market = e.market;
                target.code = e.code;
                // A resolved code retitles the view with no [query]/[subscribe] suffix.
                title = monitor_view_title(target, std::nullopt);
            }
        },
        event.value);
}

void MonitorView::apply_criteria() {
    if (!editor) return;
    auto v = validate_criteria(*editor, target);
    if (!v) {
        // When validation fails, the form stays open and shows the error. The grid and target are
        // left untouched.
        editor->error = v.error();
        return;
    }
    // The columns are swapped before the rows are cleared, so every row built from now on uses the
    // new fields. The run loop reads pending_reissue to restart the stream.
    columns = v->fields;
    rows.clear();
    selected.reset();
    detail.reset();
    sv_scroll = 0;
    sv_follow = true;
    target = v->target;
    title = monitor_view_title(target, v->query);
    pending_reissue = std::move(*v);
    editor.reset();
}

void MonitorView::start_search() {
    search = std::string();
    // The committed match list is emptied while the user types. type_search only refolds the
    // needle and does not search again.
    match_serials_.clear();
    folded_needle_.clear();
    current_match = 0;
    search_editing = true;
}

void MonitorView::type_search(char32_t ch) {
    if (!search) search = std::string();
    append_char(*search, ch);
    folded_needle_ = search_fold(*search);
}

void MonitorView::finish_search() {
    search_editing = false;
    recompute_matches();
    if (!match_serials_.empty()) {
        current_match = 0;
        // After a search is committed, the view jumps to the oldest match.
        jump_to_line(match_line(0));
    }
}

void MonitorView::clear_search() {
    search.reset();
    search_editing = false;
    match_serials_.clear();
    folded_needle_.clear();
    current_match = 0;
}

void MonitorView::next_match() {
    if (!search || match_serials_.empty()) return;
    current_match = (current_match + 1) % match_serials_.size();
    jump_to_line(match_line(current_match));
}

void MonitorView::previous_match() {
    if (!search || match_serials_.empty()) return;
    const auto n = match_serials_.size();
    // Adding n before subtracting avoids unsigned wrap-around: with n=3 and current 0, the result
    // is 2.
    current_match = (current_match + n - 1) % n;
    jump_to_line(match_line(current_match));
}

void MonitorView::jump_to_line(std::size_t line) {
    log_follow = false;
    log_scroll = std::min(saturating_sub(log_lines.size(), log_height), saturating_sub(line, log_height / 2));
}

void MonitorView::select_row(std::size_t i) {
    selected = i;
    // Follow mode stays on only when the newest row is selected.
    sv_follow = i == 0;
    const std::size_t h = std::max<std::size_t>(sv_height, 1);
    if (i < sv_scroll) {
        // Scrolling is the minimum needed to keep the row visible. With scroll 0, height 20 and
        // i=25, the scroll becomes 6. A height of 0 is treated as 1 so the range is never empty.
        sv_scroll = i;
    } else if (i >= sv_scroll + h) {
        sv_scroll = i + 1 - h;
    }
    sv_scroll = std::min(sv_scroll, saturating_sub(rows.size(), sv_height));
}

void MonitorView::select_next() {
    if (rows.empty()) return;
    if (!selected) return select_row(0);
    select_row(std::min(*selected + 1, rows.size() - 1));
}

void MonitorView::select_previous() {
    if (rows.empty()) return;
    if (!selected) return select_row(0);
    select_row(*selected > 0 ? *selected - 1 : 0);
}

void MonitorView::toggle_detail() {
    if (detail) {
        detail.reset();
        return;
    }
    // The popup opens on the selection, or on row 0 when nothing is selected. With no selection
    // and no rows, nothing happens.
    if (!selected && rows.empty()) return;
    const std::size_t i = selected.value_or(0);
    selected = i;
    detail = i;
    detail_scroll = 0;
}

void MonitorView::detail_step(bool forward) {
    if (!detail) return;
    if (forward) {
        select_next();
    } else {
        select_previous();
    }
    // The detail popup follows the selection, and each step resets its scroll.
    detail = selected;
    detail_scroll = 0;
}

std::size_t MonitorView::page_size() const {
    // An open detail popup takes priority over the active tab. The result is at least 1, so paging
    // always moves.
    std::size_t p = detail ? detail_height : tab == MonitorTab::Log ? log_height : sv_height;
    return std::max<std::size_t>(p, 1);
}

namespace {

std::size_t clamp_add(std::size_t value, std::int64_t delta, std::size_t max) {
    // value is capped at INT64_MAX/2 before delta is added, which keeps the signed addition in
    // range. A negative sum becomes 0: for example, 3 plus -10 gives 0.
    std::int64_t v = static_cast<std::int64_t>(std::min<std::size_t>(value, INT64_MAX / 2)) + delta;
    if (v < 0) v = 0;
    return std::min(static_cast<std::size_t>(v), max);
}

}  // namespace

void MonitorView::scroll_by(std::int64_t delta) {
    if (detail) {
        detail_scroll = clamp_add(detail_scroll, delta, saturating_sub(detail_line_count, detail_height));
    } else if (tab == MonitorTab::Log) {
        log_scroll = clamp_add(log_scroll, delta, saturating_sub(log_lines.size(), log_height));
        // Scrolling up pauses log follow. Scrolling down does not turn it back on; End does that.
        if (delta < 0) log_follow = false;
    } else {
        sv_scroll = clamp_add(sv_scroll, delta, saturating_sub(rows.size(), sv_height));
        // Grid rows are newest first, so scrolling down moves toward older rows and ends grid
        // follow.
        if (delta > 0) sv_follow = false;
    }
}

void MonitorView::scroll_newest() {
    if (tab == MonitorTab::Log) {
        log_follow = true;
        log_scroll = saturating_sub(log_lines.size(), log_height);
    } else {
        sv_follow = true;
        sv_scroll = 0;
        if (!rows.empty()) selected = 0;
    }
}

void MonitorView::scroll_oldest() {
    if (tab == MonitorTab::Log) {
        log_follow = false;
        log_scroll = 0;
    } else {
        sv_follow = false;
        sv_scroll = saturating_sub(rows.size(), sv_height);
        if (!rows.empty()) selected = rows.size() - 1;
    }
}

void MonitorView::open_editor() { editor = open_criteria_editor(target, columns); }

void MonitorView::handle_key(const tui::KeyEvent& key) {
    // Ctrl-C quits in every mode, including while the form or search is open.
    if (key.is_ctrl(U'c')) {
        quit = true;
        return;
    }
    // Handlers are tried in this order: an open form first, then the detail popup, then search
    // editing.
    if (editor) return handle_editor_key(key);
    if (detail) return handle_detail_key(key);
    if (search_editing) return handle_search_key(key);
    handle_normal_key(key);
}

void MonitorView::handle_editor_key(const tui::KeyEvent& key) {
    using tui::KeyCode;
    switch (key.code) {
        case KeyCode::Tab:
        case KeyCode::Down: editor->focus_next(); break;
        case KeyCode::BackTab:
        case KeyCode::Up: editor->focus_previous(); break;
        case KeyCode::Left:
        case KeyCode::Right: editor->toggle_mode(); break;
        case KeyCode::Backspace: editor->delete_char(); break;
        case KeyCode::Enter: apply_criteria(); break;
        case KeyCode::Esc: editor.reset(); break;
        case KeyCode::Char: editor->type_char(key.ch); break;
        default: break;
    }
}

void MonitorView::handle_detail_key(const tui::KeyEvent& key) {
    using tui::KeyCode;
    switch (key.code) {
        case KeyCode::Up: scroll_by(-1); break;
        case KeyCode::Down: scroll_by(1); break;
        case KeyCode::PageUp: detail_step(false); break;
        case KeyCode::PageDown: detail_step(true); break;
        case KeyCode::Esc: detail.reset(); break;
        case KeyCode::Char:
            // q, Space and Esc all close the popup. k and j mirror Up and Down.
            if (key.ch == U'q' || key.ch == U' ') {
                detail.reset();
            } else if (key.ch == U'k') {
                scroll_by(-1);
            } else if (key.ch == U'j') {
                scroll_by(1);
            }
            break;
        default: break;
    }
}

void MonitorView::handle_search_key(const tui::KeyEvent& key) {
    using tui::KeyCode;
    switch (key.code) {
        case KeyCode::Backspace:
            if (search) {
                pop_char(*search);
                // The needle is refolded after every edit. The committed matches change only on
                // Enter.
                folded_needle_ = search_fold(*search);
            }
            break;
        case KeyCode::Enter: finish_search(); break;
        // Esc drops the whole search rather than only the typed text.
        case KeyCode::Esc: clear_search(); break;
        case KeyCode::Char: type_search(key.ch); break;
        default: break;
    }
}

void MonitorView::handle_normal_key(const tui::KeyEvent& key) {
    using tui::KeyCode;
    const bool log = tab == MonitorTab::Log;
    switch (key.code) {
        case KeyCode::Tab:
        // Tab and BackTab both switch to the other tab, since there are only two.
        case KeyCode::BackTab: tab = log ? MonitorTab::SvGrid : MonitorTab::Log; return;
        case KeyCode::Up: log ? scroll_by(-1) : select_previous(); return;
        case KeyCode::Down: log ? scroll_by(1) : select_next(); return;
        case KeyCode::PageUp: scroll_by(-static_cast<std::int64_t>(page_size())); return;
        case KeyCode::PageDown: scroll_by(static_cast<std::int64_t>(page_size())); return;
        case KeyCode::Home: scroll_oldest(); return;
        case KeyCode::End: scroll_newest(); return;
        case KeyCode::Esc: clear_search(); return;
        case KeyCode::Char: break;
        default: return;
    }
    // With or without modifiers (Shift).
    if (key.ch == U'/') {
        if (log) start_search();
        return;
    }
    if (key.ch == U'G') {
        if (!log) scroll_newest();
        return;
    }
    if (key.ch == U'N') {
        if (log) previous_match();
        return;
    }
    // The remaining single-letter keys act only when no modifier is held.
    if (!key.no_modifiers()) return;
    switch (key.ch) {
        case U'q': quit = true; break;
        case U'k':
            if (!log) select_previous();
            break;
        case U'j':
            if (!log) select_next();
            break;
        case U' ':
            if (!log) toggle_detail();
            break;
        case U'n':
            if (log) next_match();
            break;
        case U'e': open_editor(); break;
        default: break;
    }
}

}  // namespace qel::cli
