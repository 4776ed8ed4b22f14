/*
 * Draws and drives the configuration pane: tabs over three JSON documents shown read-only, the
 * anchor list and the launch footer. Keys move the document tab, its scroll and the anchor cursor
 * in place. Anchor edits change pane.anchors and call stage_config_save. File writes and clipboard
 * copies are left in view.pending_write and view.pending_yank for the main loop.
 * apply_stored_config and add_saved_launch_entry bring stored results back, touching the pane only
 * when it is still open on the same node.
 */
#include "cli/cmd/mon/config_pane.hpp"

#include "cli/cmd/mon/fleet_text.hpp"
#include "cli/cmd/mon/fleet_view.hpp"
#include "cli/cmd/mon/launch.hpp"
#include "tui/keys.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::cli {

namespace {

// Empty text gives no lines, and a trailing newline gives a final empty line; e.g. "a\nb\n" yields
// "a", "b", "".
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// The configuration pane is open on the node stored under `key`.
bool pane_open_on(const FleetView& view, const std::string& key) {
    // Store keys are node_ref_label of the node; when the node is no longer in the view, its raw
    // id is compared instead.
    if (!view.config_pane) return false;
    const FleetNode* n = view.node(view.config_pane->node_id);
    return (n != nullptr ? node_ref_label(*n) : view.config_pane->node_id) == key;
}

}  // namespace

// Commas go only between fields; e.g. fields a to f with shown 4 give "a,b,c,d… (+2)".
std::string anchor_fields_text(const std::vector<std::string>& fields, std::size_t shown) {
    std::string out;
    for (std::size_t i = 0; i < fields.size() && i < shown; ++i) {
        if (i > 0) out += ',';
        out += fields[i];
    }
    if (fields.size() > shown) out += fmt::format("… (+{})", fields.size() - shown);
    return out;
}

std::vector<std::string> config_pane_lines(const FleetView& view) {
    std::vector<std::string> out;
    if (!view.config_pane) return out;
    const ConfigPane& pane = *view.config_pane;
    out.push_back(fmt::format("CONFIG ─ {}   [READ-ONLY JSON]   [esc] close", pane.node_id));
    std::string tabs;
    // Three tabs, matching docs and kDocNames, both indexed by doc_index.
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0) tabs += ' ';
        tabs += i == pane.doc_index ? fmt::format("[{}]", ConfigPane::kDocNames[i]) : fmt::format(" {} ", ConfigPane::kDocNames[i]);
    }
    out.push_back(fmt::format("‹ {} ›   ‹tab⇄ switch doc›  [y]ank  [w]rite-to-file   (JSON pane is READ-ONLY)", tabs));
    out.push_back(fmt::format("── REGION 1 · {} ──", ConfigPane::kDocNames[pane.doc_index]));
    const auto lines = split_lines(pane.docs[pane.doc_index]);
    if (lines.empty()) {
        out.emplace_back("  (empty / null document)");
    } else {
        // The scroll is clamped to the last line, so a scroll kept from a longer document still
        // shows its end; at most 24 lines are drawn.
        const std::size_t first = std::min(pane.scroll, lines.size() - 1);
        for (std::size_t i = first; i < lines.size() && i < first + 24; ++i) out.push_back(lines[i]);
    }
    out.emplace_back("── REGION 2 · ANCHOR SET (verdict streams) ──");
    out.push_back(fmt::format("{:<8}{:<10}{:<7}field(s)", "market", "code", "gran"));
    for (std::size_t i = 0; i < pane.anchors.size(); ++i) {
        const auto& a = pane.anchors[i];
        // Column widths 8, 10 and 7 match the header row above; at most 4 fields are listed per
        // anchor.
        out.push_back(std::string(i == pane.anchor_cursor ? "> " : "  ") + pad_chars(a.market, 8) + pad_chars(a.code, 10) +
                      pad_chars(fmt::format("g{}", a.granularity), 7) + anchor_fields_text(a.fields, 4) + " ◄ anchor");
    }
    if (pane.anchors.empty()) out.emplace_back("  no anchors — verdict cannot be computed ([+] add one)");
    out.emplace_back("[+]add-anchor · [-]remove · [z]reset · persists in node config");
    out.push_back("LAUNCH:  [x]export-launch-json  [s]ave-as-launch-entry  [L]aunch-locally    " + pane.status);
    if (!pane.launch_entries.empty()) {
        std::string names;
        for (std::size_t i = 0; i < pane.launch_entries.size(); ++i) {
            if (i > 0) names += ", ";
            names += pane.launch_entries[i].name;
        }
        out.push_back("saved launch entries: " + names);
    }
    return out;
}

void config_pane_key(FleetView& view, const tui::KeyEvent& key) {
    if (!view.config_pane) return;
    ConfigPane& pane = *view.config_pane;
    using tui::KeyCode;
    const std::string_view doc_name = ConfigPane::kDocNames[pane.doc_index];
    switch (key.code) {
        case KeyCode::Esc: view.config_pane.reset(); return;
        case KeyCode::Left:
            // Adding 2 modulo 3 steps back without unsigned underflow: tab 0 goes to 2. Changing
            // document restarts its scroll at the top.
            pane.doc_index = (pane.doc_index + 2) % 3;
            pane.scroll = 0;
            return;
        case KeyCode::Right:
        case KeyCode::Tab:
            pane.doc_index = (pane.doc_index + 1) % 3;
            pane.scroll = 0;
            return;
        // Up/Down and k/j move the anchor cursor, while [ and ] scroll the document.
        case KeyCode::Up:
            if (pane.anchor_cursor > 0) --pane.anchor_cursor;
            return;
        case KeyCode::Down:
            if (pane.anchor_cursor + 1 < pane.anchors.size()) ++pane.anchor_cursor;
            return;
        case KeyCode::Char: break;
        default: return;
    }
    switch (key.ch) {
        case 'k':
            if (pane.anchor_cursor > 0) --pane.anchor_cursor;
            return;
        case 'j':
            if (pane.anchor_cursor + 1 < pane.anchors.size()) ++pane.anchor_cursor;
            return;
        case '[':
            if (pane.scroll > 0) --pane.scroll;
            return;
        case ']': {
            const auto n = split_lines(pane.docs[pane.doc_index]).size();
            // Scrolling stops at the last line; an empty document keeps scroll 0.
            pane.scroll = std::min(pane.scroll + 1, n == 0 ? 0 : n - 1);
            return;
        }
        case '+':
        case '=':
            // The dialog needs at least one market and one field to offer.
            if (pane.choices.markets.empty() || pane.choices.fields.empty()) {
                pane.status = "cannot add: node universe has no pickable market/field";
                return;
            }
            pane.dialog = AnchorDialog{};
            pane.dialog->choices = pane.choices;
            // picked starts with one false flag per field, so Enter refuses until a field is
            // toggled.
            pane.dialog->picked.assign(pane.choices.fields.size(), false);
            return;
        case '-': {
            if (pane.anchor_cursor >= pane.anchors.size()) return;
            // Copied before the erase so the status can still name it.
            const Anchor removed = pane.anchors[pane.anchor_cursor];
            pane.anchors.erase(pane.anchors.begin() + static_cast<std::ptrdiff_t>(pane.anchor_cursor));
            // The cursor keeps its position, or moves to the new last anchor when the last one was
            // removed.
            pane.anchor_cursor = pane.anchors.empty() ? 0 : std::min(pane.anchor_cursor, pane.anchors.size() - 1);
            pane.status = fmt::format("removed anchor {} {}", removed.market, removed.code);
            view.stage_config_save();
            return;
        }
        case 'z':
            // Replaces every edit with the anchors derived from the deployment record and saves
            // that set.
            pane.anchors = pane.default_anchors;
            pane.anchor_cursor = 0;
            pane.status = fmt::format("reset to derived default ({} stream(s), all fields)", pane.anchors.size());
            view.stage_config_save();
            return;
        case 's': {
            // Listed and announced by add_saved_launch_entry once the main loop has written it.
            LaunchEntry entry{launch_entry_name(pane.node_name, pane.launch_entries.size()), pane.docs[2]};
            view.stage_config_save(std::move(entry));
            return;
        }
        case 'x': {
            const std::string path = launch_export_file_name(pane.node_name);
            // The write is only queued; the status is set before the main loop writes the file.
            view.pending_write = PendingWrite{path, pane.docs[2]};
            pane.status = "exported launch JSON → " + path;
            return;
        }
        case 'w': {
            const std::string path = region_file_name(pane.node_name, doc_name);
            view.pending_write = PendingWrite{path, pane.docs[pane.doc_index]};
            pane.status = fmt::format("wrote {} → {}", doc_name, path);
            return;
        }
        case 'y':
            view.pending_yank = pane.docs[pane.doc_index];
            pane.status = fmt::format("yanked {} ({} bytes) → clipboard (OSC 52; [w] if no support)", doc_name,
                                      pane.docs[pane.doc_index].size());
            return;
        case 'L': launch_locally(view); return;
        case 'q': view.quit = true; return;
        default: return;
    }
}

void apply_stored_config(FleetView& view, const std::string& key, const NodeConfigStore& store) {
    auto it = store.nodes.find(key);
    if (it == store.nodes.end()) return;
    // Anchors are applied even when the pane is closed or shows another node.
    view.apply_anchors(key, it->second.anchors);
    if (!pane_open_on(view, key)) return;
    // Stored entries come first; pane entries absent from the store, such as ones saved since the
    // read, are moved after them.
    std::vector<LaunchEntry> entries = it->second.launch_entries;
    for (auto& e : view.config_pane->launch_entries)
        if (std::find(entries.begin(), entries.end(), e) == entries.end()) entries.push_back(std::move(e));
    view.config_pane->launch_entries = std::move(entries);
}

void add_saved_launch_entry(FleetView& view, const std::string& key, LaunchEntry entry) {
    // A result for a node whose pane was closed or switched is dropped.
    if (!pane_open_on(view, key)) return;
    ConfigPane& pane = *view.config_pane;
    pane.launch_entries.push_back(std::move(entry));
    pane.status = fmt::format("saved launch entry '{}' ({} total)", pane.launch_entries.back().name,
                              pane.launch_entries.size());
}

}  // namespace qel::cli
