/*
 * Collects the ADD ANCHOR choices from a deployment record and runs the dialog that turns them
 * into anchors. anchor_choices gathers three things. Markets and their codes come from each
 * universe_in entry and its imports. Granularities come from the record's own "granularity", then
 * from those entries. Fields come from the first universe_out export item that has a "fields"
 * array. derive_default_anchors expands the choices into one anchor per market and code. The open
 * dialog keeps a market index, an ASCII case-folded code filter, a cursor into the filtered codes,
 * a granularity index and picked flags parallel to the fields; dialog_lines draws that state and
 * dialog_key changes it. Adding appends only anchors not already in the pane, closes the dialog
 * and stages the node's configuration save.
 */
#include "cli/cmd/mon/anchor_dialog.hpp"

#include "cli/backtests/rules.hpp"
#include "cli/cmd/mon/fleet_view.hpp"
#include "protocol/rails.hpp"
#include "text/utf8.hpp"
#include "tui/keys.hpp"
#include "tui/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace qel::cli {

namespace {

// record[key], else record["universe"][key]; a JSON text is parsed (null when it does not parse).
Json universe_doc(const Json& record, const char* key) {
    // doc stays null when the record is not an object or neither place holds the key; a key
    // directly on the record wins over the one nested under "universe".
    Json doc;
    if (record.is_object()) {
        if (auto it = record.find(key); it != record.end()) {
            doc = *it;
        } else if (auto u = record.find("universe"); u != record.end() && u->is_object()) {
            if (auto d = u->find(key); d != u->end()) doc = *d;
        }
    }
    // A string holding JSON text is parsed with the bounded parser, so a doc stored as an object
    // or as its serialized text reads the same; a parse failure gives null, which every caller
    // then skips through its is_object check.
    if (doc.is_string()) {
        auto parsed = protocol::parse_json_bounded(doc.get_ref<const std::string&>());
        doc = parsed ? std::move(*parsed) : Json(nullptr);
    }
    return doc;
}

// Keeps first-seen order by a linear search, so the lists stay in the order the record gives them.
template <class T>
void add_once(std::vector<T>& list, const T& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// "markets" and "securities" are parallel arrays: securities[i] holds the codes of markets[i]. A
// non-string or empty market name is skipped, and a missing, short or non-array securities list
// leaves that market without codes.
void read_markets(const Json& entry, AnchorChoices& choices) {
    auto markets = entry.find("markets");
    if (markets == entry.end() || !markets->is_array()) return;
    const Json* securities = nullptr;
    if (auto s = entry.find("securities"); s != entry.end() && s->is_array()) securities = &*s;
    for (std::size_t i = 0; i < markets->size(); ++i) {
        const Json& m = (*markets)[i];
        if (!m.is_string() || m.get_ref<const std::string&>().empty()) continue;
        const std::string& market = m.get_ref<const std::string&>();
        add_once(choices.markets, market);
        // Creates the market's entry in codes even when no codes follow, so each listed market has
        // a code list, possibly empty.
        auto& codes = choices.codes[market];
        if (securities == nullptr || i >= securities->size() || !(*securities)[i].is_array()) continue;
        for (const Json& code : (*securities)[i]) {
            if (!code.is_string()) continue;
            const std::string& text = code.get_ref<const std::string&>();
            // A code already containing '<' is kept as written; any other code is stored only in
            // its continuous_contract_code form, never raw.
            add_once(codes, text.find('<') != std::string::npos ? text : continuous_contract_code(text));
        }
    }
}

void read_granularities(const Json& entry, AnchorChoices& choices) {
    auto list = entry.find("granularities");
    if (list == entry.end() || !list->is_array()) return;
    for (const Json& g : *list) {
        if (!g.is_number_integer()) continue;
        // A negative integer cast to uint64 lands above 0xFFFFFFFF, so the check below drops it
        // along with zero; e.g. -60 becomes 2^64-60 and is skipped.
        const auto v = g.is_number_unsigned() ? g.get<std::uint64_t>() : static_cast<std::uint64_t>(g.get<std::int64_t>());
        if (v == 0 || v > 0xFFFFFFFFull) continue;
        add_once(choices.granularities, static_cast<std::uint32_t>(v));
    }
}

// Each universe_in entry, then each of its imports, in order.
template <class F>
void each_input_entry(const Json& universe_in, F&& visit) {
    // Only one level of imports is visited; imports inside an import are not read.
    if (!universe_in.is_object()) return;
    for (const auto& [name, entry] : universe_in.items()) {
        if (!entry.is_object()) continue;
        visit(entry);
        auto imports = entry.find("imports");
        if (imports == entry.end() || !imports->is_object()) continue;
        for (const auto& [iname, imp] : imports->items())
            if (imp.is_object()) visit(imp);
    }
}

// Folds only ASCII A–Z, so characters outside ASCII must match byte for byte; e.g. "If" finds
// "IF0", but "É" does not find "é".
bool ascii_contains_folded(std::string_view hay, std::string_view needle) {
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (auto& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    };
    return lower(hay).find(lower(needle)) != std::string::npos;
}

// Drops one whole UTF-8 character: continuation bytes (10xxxxxx) are popped until the lead or
// ASCII byte, which is popped too; e.g. "aé" (61 C3 A9) pops A9, then C3, leaving "a". An empty
// string is left as is.
void pop_utf8(std::string& s) {
    while (!s.empty()) {
        const auto b = static_cast<unsigned char>(s.back());
        s.pop_back();
        if ((b & 0xC0) != 0x80) break;
    }
}

// Anchors equal to one already in the pane are skipped, yet the cursor still moves to the last
// anchor and the status counts the whole list.
void add_anchors(FleetView& view, std::vector<Anchor> added) {
    auto& pane = *view.config_pane;
    for (auto& a : added)
        if (std::find(pane.anchors.begin(), pane.anchors.end(), a) == pane.anchors.end())
            pane.anchors.push_back(std::move(a));
    pane.anchor_cursor = pane.anchors.empty() ? 0 : pane.anchors.size() - 1;
    pane.dialog.reset();
    pane.status = fmt::format("added anchor(s) — {} total", pane.anchors.size());
    view.stage_config_save();
}

}  // namespace

AnchorChoices anchor_choices(const Json& record) {
    AnchorChoices choices;
    const Json in = universe_doc(record, "universe_in");
    const Json out = universe_doc(record, "universe_out");
    each_input_entry(in, [&](const Json& entry) { read_markets(entry, choices); });
    // The record's own granularity is pushed first without a duplicate check, so it becomes index
    // 0: the dialog's initial pick and the default anchors' granularity. Entry granularities after
    // it go through add_once and skip a value already present.
    if (record.is_object())
        if (auto g = record.find("granularity"); g != record.end() && g->is_number_integer()) {
            const auto v = g->is_number_unsigned() ? g->get<std::uint64_t>()
                                                   : static_cast<std::uint64_t>(g->get<std::int64_t>());
            if (v != 0 && v <= 0xFFFFFFFFull) choices.granularities.push_back(static_cast<std::uint32_t>(v));
        }
    each_input_entry(in, [&](const Json& entry) { read_granularities(entry, choices); });
    // With no granularity found the list holds a single 0, so index 0 is valid and the default
    // anchors carry granularity 0.
    if (choices.granularities.empty()) choices.granularities.push_back(0);
    if (out.is_object()) {
        for (const auto& [name, entry] : out.items()) {
            if (!entry.is_object()) continue;
            auto exp = entry.find("export");
            if (exp == entry.end() || !exp->is_object()) continue;
            for (const auto& [ename, item] : exp->items()) {
                if (!item.is_object()) continue;
                auto fields = item.find("fields");
                if (fields == item.end() || !fields->is_array()) continue;
                for (const Json& f : *fields)
                    if (f.is_string()) choices.fields.push_back(f.get<std::string>());
                // Only the first export item with a "fields" array is read, even if that array is
                // empty or holds no strings; fields are not deduplicated.
                return choices;
            }
        }
    }
    return choices;
}

std::vector<Anchor> derive_default_anchors(const AnchorChoices& choices) {
    std::vector<Anchor> out;
    const std::uint32_t gran = choices.granularities.empty() ? 0 : choices.granularities.front();
    for (const auto& market : choices.markets) {
        auto it = choices.codes.find(market);
        // Markets without a code list contribute no anchor; each anchor made here carries every
        // field.
        if (it == choices.codes.end()) continue;
        for (const auto& code : it->second) out.push_back(Anchor{market, code, gran, choices.fields});
    }
    return out;
}

std::optional<std::string> current_market(const AnchorDialog& dialog) {
    // Covers both an empty market list and an index past its end.
    if (dialog.market_index >= dialog.choices.markets.size()) return std::nullopt;
    return dialog.choices.markets[dialog.market_index];
}

// The bool marks the code at position code_cursor of the filtered list, not of the full list; e.g.
// codes A, B, C with a filter matching B and C and cursor 1 give (B,false), (C,true).
std::vector<std::pair<std::string, bool>> filtered_codes(const AnchorDialog& dialog) {
    std::vector<std::pair<std::string, bool>> out;
    const auto market = current_market(dialog);
    if (!market) return out;
    auto it = dialog.choices.codes.find(*market);
    if (it == dialog.choices.codes.end()) return out;
    for (const auto& code : it->second) {
        if (!dialog.filter.empty() && !ascii_contains_folded(code, dialog.filter)) continue;
        out.emplace_back(code, out.size() == dialog.code_cursor);
    }
    return out;
}

std::vector<std::string> picked_fields(const AnchorDialog& dialog) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < dialog.choices.fields.size(); ++i)
        if (i < dialog.picked.size() && dialog.picked[i]) out.push_back(dialog.choices.fields[i]);
    return out;
}

void cycle_market(AnchorDialog& dialog, int delta) {
    const auto n = static_cast<long>(dialog.choices.markets.size());
    if (n == 0) return;
    // The double modulo wraps negative steps: index 0, delta -1, n 3 gives ((-1 % 3) + 3) % 3 = 2.
    dialog.market_index = static_cast<std::size_t>(((static_cast<long>(dialog.market_index) + delta) % n + n) % n);
    // Cursor and filter are cleared because they referred to the previous market's codes.
    dialog.code_cursor = 0;
    dialog.filter.clear();
}

void move_code_cursor(AnchorDialog& dialog, int delta) {
    const auto count = static_cast<long>(filtered_codes(dialog).size());
    // With nothing matching the filter the cursor rests at 0; otherwise it is clamped to the list
    // without wrapping.
    if (count == 0) {
        dialog.code_cursor = 0;
        return;
    }
    dialog.code_cursor = static_cast<std::size_t>(std::clamp(static_cast<long>(dialog.code_cursor) + delta, 0L, count - 1));
}

std::vector<std::string> dialog_lines(const FleetView& view) {
    std::vector<std::string> out;
    if (!view.config_pane || !view.config_pane->dialog) return out;
    const AnchorDialog& d = *view.config_pane->dialog;
    out.emplace_back("╔ ADD ANCHOR ═══════════════════════════════ [esc] cancel");
    out.emplace_back("INSTRUMENT");
    out.push_back(fmt::format("  Market  ‹ {} ▾ ›   (from universe_out markets · ←/→ to cycle)",
                              current_market(d).value_or("—")));
    out.push_back(fmt::format("  Code    ⌕ '{}'  (type to filter · ↑/↓ select · honors <00>)", d.filter));
    const auto codes = filtered_codes(d);
    // At most 8 filtered codes and 20 fields are drawn; the cursors are not limited to the drawn
    // rows.
    for (std::size_t i = 0; i < codes.size() && i < 8; ++i)
        out.push_back(fmt::format("    {} {}", codes[i].second ? ">" : " ", codes[i].first));
    std::string grans;
    for (std::size_t i = 0; i < d.choices.granularities.size(); ++i) {
        if (i > 0) grans += ' ';
        // The chosen granularity is bracketed and the others padded by a space on each side, so
        // every item keeps the same width as the selection moves.
        grans += i == d.granularity_index ? fmt::format("[{}]", d.choices.granularities[i])
                                         : fmt::format(" {} ", d.choices.granularities[i]);
    }
    out.push_back(fmt::format("  Gran    {}   (export sample granularities · digit picks)", grans));
    out.emplace_back("FIELD(S) (tab moves · space toggles · ≥1 required)");
    const auto& fields = d.choices.fields;
    for (std::size_t i = 0; i < fields.size() && i < 20; ++i)
        out.push_back(fmt::format("  {} {} {}", i == d.field_cursor ? ">" : " ",
                                  i < d.picked.size() && d.picked[i] ? "[x]" : "[ ]", fields[i]));
    if (fields.size() > 20) out.push_back(fmt::format("  … (+{} more fields)", fields.size() - 20));
    out.emplace_back("rule: STALE if ANY picked field's newest bucket is behind the expected bucket for (market, gran)");
    out.push_back("[enter] add · [a]dd-all-codes-in-market · [esc] cancel    " + d.status);
    return out;
}

void dialog_key(FleetView& view, const tui::KeyEvent& key) {
    if (!view.config_pane || !view.config_pane->dialog) return;
    AnchorDialog& d = *view.config_pane->dialog;
    using tui::KeyCode;
    // An index outside the list yields granularity 0.
    const auto gran = [&]() -> std::uint32_t {
        return d.granularity_index < d.choices.granularities.size() ? d.choices.granularities[d.granularity_index] : 0;
    };
    switch (key.code) {
        case KeyCode::Esc: view.config_pane->dialog.reset(); return;
        case KeyCode::Left: cycle_market(d, -1); return;
        case KeyCode::Right: cycle_market(d, 1); return;
        case KeyCode::Up: move_code_cursor(d, -1); return;
        case KeyCode::Down: move_code_cursor(d, 1); return;
        case KeyCode::Tab:
            // Tab wraps the field cursor from the last field back to the first.
            if (!d.choices.fields.empty()) d.field_cursor = (d.field_cursor + 1) % d.choices.fields.size();
            return;
        case KeyCode::Backspace:
            // The filtered list changes, so the cursor returns to its first entry.
            pop_utf8(d.filter);
            d.code_cursor = 0;
            return;
        case KeyCode::Enter: {
            // Enter checks market, selected code and at least one picked field in that order; the
            // first failure sets the status and leaves the dialog open.
            const auto market = current_market(d);
            if (!market) {
                d.status = "no market selected";
                return;
            }
            const auto codes = filtered_codes(d);
            if (d.code_cursor >= codes.size()) {
                d.status = "no code selected (type to filter)";
                return;
            }
            auto fields = picked_fields(d);
            if (fields.empty()) {
                d.status = "pick at least one field (space toggles)";
                return;
            }
            add_anchors(view, {Anchor{*market, codes[d.code_cursor].first, gran(), std::move(fields)}});
            return;
        }
        // Only character keys continue past the switch; other keys are ignored.
        case KeyCode::Char: break;
        default: return;
    }
    const char32_t c = key.ch;
    if (c == ' ') {
        if (d.field_cursor < d.choices.fields.size()) {
            // picked may be shorter than fields, so it is grown with false before toggling.
            d.picked.resize(d.choices.fields.size(), false);
            d.picked[d.field_cursor] = !d.picked[d.field_cursor];
        }
        return;
    }
    // 'a' adds every code of the market, ignoring the filter and cursor, each with the picked
    // fields and the current granularity.
    if (c == 'a') {
        const auto market = current_market(d);
        if (!market) {
            d.status = "no market selected";
            return;
        }
        auto fields = picked_fields(d);
        if (fields.empty()) {
            d.status = "pick at least one field (space toggles)";
            return;
        }
        auto it = d.choices.codes.find(*market);
        if (it == d.choices.codes.end() || it->second.empty()) {
            d.status = "this market has no codes";
            return;
        }
        std::vector<Anchor> added;
        for (const auto& code : it->second) added.push_back(Anchor{*market, code, gran(), fields});
        add_anchors(view, std::move(added));
        return;
    }
    // '1' picks index 0 and '9' index 8; a digit beyond the list does nothing. Space, 'a' and 1–9
    // are consumed here, so they never reach the filter.
    if (c >= '1' && c <= '9') {
        const std::size_t index = static_cast<std::size_t>(c - '1');
        if (index < d.choices.granularities.size()) d.granularity_index = index;
        return;
    }
    // Any other character is appended as UTF-8 and the cursor reset, since the filtered list
    // changed.
    text::append_utf8(d.filter, c);
    d.code_cursor = 0;
}

}  // namespace qel::cli
