/*
 * Builds the text lines of the node detail screen for one node id from the FleetView's snapshot,
 * caches and log state. Sections follow in fixed order: header, identity and health, lineage,
 * record, output freshness, worker, linkage, log and a key hint, with each region heading marked
 * "▶ " when view.detail_region selects it. The exported helpers read raw deployment JSON and
 * anchor lists and feed the record and freshness regions. The screen only reads the view; the
 * region, linkage cursor, log scroll and stream choice are read from it, never set here.
 */
#include "cli/cmd/mon/node_detail_screen.hpp"

#include "cli/backtests/entry.hpp"
#include "cli/cmd/mon/anchor_dialog.hpp"
#include "cli/cmd/mon/fleet_text.hpp"
#include "cli/cmd/mon/fleet_view.hpp"
#include "cli/cmd/mon/health.hpp"
#include "cli/cmd/mon/topology.hpp"
#include "cli/json_envelope.hpp"
#include "protocol/rails.hpp"
#include "text/trim.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>

namespace qel::cli {

namespace {

std::string region_head(const FleetView& view, DetailRegion region, std::string_view text) {
    // Unfocused headings get two spaces in place of the two-character marker, so headings stay
    // aligned as focus moves.
    return std::string(view.detail_region == region ? "▶ " : "  ") + std::string(text);
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += sep;
        out += items[i];
    }
    return out;
}

std::string badge_of(const FleetView& view, const std::string& id) {
    const FleetNode* n = view.node(id);
    // "?" marks an id the view cannot resolve, such as a neighbour named by a relation but absent
    // from the snapshot.
    return n == nullptr ? std::string("?") : std::string(health_badge(n->health));
}

}  // namespace

// `universe` may be an object or a string holding JSON text, which is parsed with the bounded
// parser; a parse failure yields no names. Example:
// {"universe_in":{"e1":{"imports":{"A":1,"B":2}},"e2":{"imports":{"A":3}}}} with doc "universe_in"
// and key "imports" gives ["A","B"].
std::vector<std::string> universe_names(const Json& record, std::string_view doc, std::string_view key) {
    if (!record.is_object()) return {};
    auto it = record.find("universe");
    if (it == record.end()) return {};
    Json universe = *it;
    if (universe.is_string()) {
        auto parsed = protocol::parse_json_bounded(universe.get_ref<const std::string&>());
        if (!parsed) return {};
        universe = std::move(*parsed);
    }
    if (!universe.is_object()) return {};
    auto d = universe.find(std::string(doc));
    if (d == universe.end() || !d->is_object()) return {};
    // A std::set removes names shared by several entries and leaves them sorted for the output.
    std::set<std::string> names;
    for (const auto& [entry_name, entry] : d->items()) {
        // Malformed entries, or entries without an object under the key, are skipped rather than
        // failing the whole list.
        if (!entry.is_object()) continue;
        auto k = entry.find(std::string(key));
        if (k == entry.end() || !k->is_object()) continue;
        for (const auto& [name, value] : k->items()) names.insert(name);
    }
    return {names.begin(), names.end()};
}

std::optional<std::string> record_text(const Json& record, std::string_view key) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(std::string(key));
    if (it == record.end()) return std::nullopt;
    // Numbers print through dump_json, so 42 gives "42" and 1.5 gives "1.5"; booleans, null,
    // arrays, objects and blank strings give none.
    if (it->is_number()) return dump_json(*it);
    if (it->is_string() && !text::is_blank(it->get_ref<const std::string&>())) return it->get<std::string>();
    return std::nullopt;
}

bool is_anchored(const Freshness& stream, const std::vector<Anchor>& anchors) {
    return std::any_of(anchors.begin(), anchors.end(), [&](const Anchor& a) {
        // All three must match: an anchor on the same market and code but another granularity does
        // not cover the stream.
        return a.market == stream.market && a.code == stream.code && a.granularity == stream.period_s;
    });
}

std::vector<Anchor> node_anchors(const FleetView& view, const FleetNode& node) {
    // An empty cached list falls through to the derived default, so caching nothing never hides
    // the default anchors.
    if (auto it = view.anchor_cache.find(node_ref_label(node)); it != view.anchor_cache.end() && !it->second.empty())
        return it->second;
    if (!node.deployment_json) return {};
    return derive_default_anchors(anchor_choices(*node.deployment_json));
}

std::vector<std::string> node_detail_lines(const FleetView& view, const std::string& id) {
    std::vector<std::string> out;
    out.push_back(fmt::format("qel-mon   cluster: {}   ▸ NODE DETAIL", view.cluster_label));
    const FleetNode* np = view.node(id);
    if (np == nullptr) {
        out.emplace_back("  (node not found)");
        out.emplace_back("[esc]back [q]uit");
        return out;
    }
    const FleetNode& n = *np;
    // Namespace number 0 is shown as global, any other as private.
    const std::string ns = n.namespace_no == 0 ? "global" : "private";
    const std::string author = view.author_text(n.author_id);
    out.push_back(fmt::format("NODE  {}  {}  — {} cat={} ns={} rev={} meta_id={} sess={} author={}",
                              health_badge(n.health), n.label, health_name(n.health), category_label(n), ns,
                              n.revision, n.meta_id, n.session_id, author));
    // kDash when no root cause is known, SELF when the node is its own root cause, otherwise the
    // cause's display name.
    const std::string root = !n.root_cause ? std::string(kDash)
                                           : (*n.root_cause == n.id ? std::string("SELF") : view.display_name(*n.root_cause));
    out.push_back(fmt::format("HEALTH  {} {}   root-cause: {}", health_badge(n.health), health_name(n.health), root));
    out.push_back("  verdict: " + n.reason);

    // Lineage: the broken chain above the node, else every ancestor by tier and name.
    std::vector<std::string> lineage;
    const auto trace = trace_root_cause(view.snapshot, id);
    // A broken node with a chain of two or more shows the chain without its last element;
    // otherwise all reachable upstream ids are listed.
    if (is_broken(n.health) && trace.chain.size() > 1) {
        lineage.assign(trace.chain.begin(), trace.chain.end() - 1);
    } else {
        const auto ancestors = reachable(view.snapshot.upstream, id);
        lineage.assign(ancestors.begin(), ancestors.end());
        auto tier = [&](const std::string& a) {
            const FleetNode* x = view.node(a);
            // Ids missing from the view get tier 0 and so sort ahead of every known ancestor.
            return x == nullptr ? 0u : x->layer;
        };
        // Sorted by layer, then display name; stable_sort keeps the reachable() order for equal
        // keys.
        std::stable_sort(lineage.begin(), lineage.end(), [&](const std::string& a, const std::string& b) {
            const auto ta = tier(a), tb = tier(b);
            if (ta != tb) return ta < tb;
            return view.display_name(a) < view.display_name(b);
        });
    }
    if (lineage.empty()) {
        out.emplace_back("  lineage ▸ (global source — no ancestors)");
    } else {
        std::vector<std::string> entries;
        for (const auto& a : lineage) entries.push_back(badge_of(view, a) + " " + view.display_name(a));
        out.push_back(fmt::format("  lineage ▸ {}   ([u] → first broken ancestor)", joined(entries, "  ◂  ")));
    }

    // Record region.
    out.push_back(region_head(view, DetailRegion::Record, "RECORD ─ static facts (no live read needed)"));
    // live reads "yes" only for status 1, the same test that sets runtime to "Live" in the worker
    // region.
    out.push_back(fmt::format("  session={}  category={}  author={}  deploy-state={}({})  live={}", n.session_id,
                              category_label(n), author, BacktestState::short_name(n.back_test_state),
                              n.back_test_state, n.status == 1 ? "yes" : "no"));
    if (!n.strategy_uuid.empty()) out.push_back("  strategy_uuid=" + n.strategy_uuid);
    out.push_back(fmt::format("  anchor={}  granularity={}  ns={}",
                              n.market_code ? n.market_code->first.str() + " " + n.market_code->second.str() : std::string(kDash),
                              n.granularity == 0 ? std::string(kDash) : std::to_string(n.granularity), ns));
    if (!n.deployment_json) {
        out.emplace_back("  (no deployment record — relation-only node)");
    } else {
        const Json& rec = *n.deployment_json;
        if (auto in = universe_names(rec, "universe_in", "imports"); !in.empty())
            out.push_back("  universe_in ◂ " + truncate_chars(joined(in, ", "), 80));
        if (auto outs = universe_names(rec, "universe_out", "export"); !outs.empty())
            out.push_back("  universe_out ▸ " + truncate_chars(joined(outs, ", "), 80));
        const auto begin = record_text(rec, "begin_time");
        const auto end = record_text(rec, "end_time");
        if (begin || end)
            out.push_back(fmt::format("  window: {} → {}", begin.value_or(std::string(kDash)),
                                      end.value_or(std::string(kDash))));
        if (auto live = record_text(rec, "go_live_at")) out.push_back("  go-live: " + *live);
        const auto source = record_text(rec, "source_code_id");
        const auto unique = record_text(rec, "unique_id");
        if (source || unique)
            out.push_back(fmt::format("  source_code_id={}  unique_id={}", source.value_or(std::string(kDash)),
                                      unique.value_or(std::string(kDash))));
        if (auto fw = record_text(rec, "framework")) out.push_back("  framework=" + *fw);
        if (auto it = rec.find("display_configuration"); rec.is_object() && it != rec.end()) {
            const std::string text = dump_json(*it);
            // A configuration that dumps to "null" or "{}" carries nothing and is left off the
            // screen.
            if (!text.empty() && text != "null" && text != "{}") out.push_back("  config: " + truncate_chars(text, 90));
        }
    }
    if (n.failure_text && !text::is_blank(*n.failure_text)) out.push_back("  error: " + truncate_chars(*n.failure_text, 88));

    // Output freshness region.
    const auto anchors = node_anchors(view, n);
    // With no streams the heading still shows 0, and the body tells unreadable output apart from
    // freshness that was never computed.
    if (n.freshness_streams.empty()) {
        out.push_back(region_head(view, DetailRegion::OutputFreshness,
                                  fmt::format("OUTPUT FRESHNESS ─ verdict rolls up over {} anchor stream(s)", 0)));
        out.emplace_back(n.output_unreadable ? "  (output stream unreadable — author-scoped → Unknown)"
                                             : "  (freshness not computed for this node)");
    } else {
        std::vector<bool> anchored;
        // With no anchors at all every stream counts as anchored, so the verdict rolls up over all
        // of them.
        for (const auto& f : n.freshness_streams) anchored.push_back(anchors.empty() || is_anchored(f, anchors));
        const auto count = static_cast<std::size_t>(std::count(anchored.begin(), anchored.end(), true));
        out.push_back(region_head(view, DetailRegion::OutputFreshness,
                                  fmt::format("OUTPUT FRESHNESS ─ verdict rolls up over {} anchor stream(s)", count)));
        out.push_back("  " + pad_chars("Market", 8) + pad_chars("Code", 10) + pad_chars("Gran", 6) +
                      pad_chars("Expect", 8) + pad_chars("Actual", 8) + pad_chars("Age", 6) + pad_chars("St", 4) +
                      "Anchor");
        const Freshness* governing = nullptr;
        for (std::size_t i = 0; i < n.freshness_streams.size(); ++i) {
            const auto& f = n.freshness_streams[i];
            const Health st = stream_state(f);
            out.push_back("  " + pad_chars(truncate_chars(f.market, 7), 8) + pad_chars(truncate_chars(f.code, 9), 10) +
                          pad_chars(std::to_string(f.period_s), 6) + pad_chars(time_of_day_label(f.expected_ms), 8) +
                          pad_chars(time_of_day_label(f.newest_ms), 8) +
                          pad_chars(fmt::format("{}b", f.buckets_behind_neg), 6) +
                          pad_chars(health_badge(st), 4) + (anchored[i] ? "◄ anchor" : ""));
            if (!anchored[i]) continue;
            // The governing stream is the anchored one with the smallest Health value, ties going
            // to the smaller buckets_behind_neg; on a full tie the first stream listed is kept.
            // Example: two anchored streams of equal state with -3 and -1 buckets pick the -3 one.
            if (governing == nullptr || st < stream_state(*governing) ||
                (st == stream_state(*governing) && f.buckets_behind_neg < governing->buckets_behind_neg))
                governing = &f;
        }
        // Null only when no stream is anchored, which needs a non-empty anchor list that matches
        // none of the streams.
        if (governing != nullptr)
            out.push_back(fmt::format("  governing: {} {} g{} → {}", governing->market, governing->code,
                                      governing->period_s, health_badge(stream_state(*governing))));
    }

    // Worker region.
    out.push_back(region_head(view, DetailRegion::WorkerProcess, "WORKER / PROCESS"));
    // No telemetry means the worker was never polled; a poll reporting zero processes is shown as
    // down.
    if (!n.telemetry) {
        out.emplace_back("  workers: (not polled)");
    } else if (n.telemetry->procs == 0) {
        out.emplace_back("  workers: 0 · — down");
    } else {
        out.push_back(fmt::format("  workers: {} · {}", n.telemetry->procs, worker_label(n)));
        // The per-process line appears only when both CPU and memory were read; memory is divided
        // as an integer, so 2'500'000 shows as 2 MB.
        if (n.telemetry->w1_cpu && n.telemetry->w1_mem)
            out.push_back(fmt::format("  w1 compute · cpu {}% · mem {} MB",
                                      number_text(std::round(*n.telemetry->w1_cpu)), *n.telemetry->w1_mem / 1'000'000));
    }
    out.push_back(fmt::format("  back_test_state={}({})  status={}  task_status={}({})  runtime={}",
                              BacktestState::short_name(n.back_test_state), n.back_test_state, n.status,
                              TaskStatus::name(n.task_status), n.task_status, n.status == 1 ? "Live" : "—"));

    // Linkage region.
    const auto nbrs = view.neighbors(id);
    const bool linkage_focused = view.detail_region == DetailRegion::Linkage;
    out.push_back(region_head(
        view, DetailRegion::Linkage,
        fmt::format("LINKAGE ─ ◂ upstream producers · downstream consumers ▸ ({} edge(s))", nbrs.size())));
    if (nbrs.empty()) {
        // An empty neighbour list is final only for a connected node or a global one; otherwise
        // the relation read may still be pending.
        out.emplace_back(n.connected || n.namespace_no == 0 ? "  — no dependency edges (global source / leaf) —"
                                                            : "  — linkage not readable yet (relation read pending / timed out) —");
    } else {
        for (std::size_t i = 0; i < nbrs.size(); ++i) {
            const auto& [nid, up] = nbrs[i];
            // The "> " cursor is drawn only while the linkage region has focus, so a stale
            // linkage_cursor shows nothing elsewhere.
            out.push_back(fmt::format("{}{} {} {}", linkage_focused && i == view.linkage_cursor ? "> " : "  ",
                                      up ? "◂ upstream  " : "▸ downstream", badge_of(view, nid), view.display_name(nid)));
        }
        if (linkage_focused) out.emplace_back("  (↑/↓ select · ↵ jump to neighbor)");
    }

    // Log region.
    out.push_back(region_head(view, DetailRegion::Log, "LOG ─ worker tail · stream: " + stream_chips(view.detail_stream)));
    // Log lines held for another node are not shown, since view.log_lines belongs to
    // view.log_node.
    if (view.log_node == id && !view.log_lines.empty()) {
        std::size_t first_log = 0;
        // A first line in parentheses is a status note: it is printed apart and not counted among
        // log lines.
        if (view.log_lines.front().starts_with("(")) {
            out.push_back("  " + view.log_lines.front());
            first_log = 1;
        }
        const std::size_t count = view.log_lines.size() - first_log;
        if (count == 0) {
            out.emplace_back("  (no log lines)");
        } else {
            const std::size_t s = std::min(view.log_scroll, count - 1);
            const std::size_t last = count - s;  // 1-based line number of the window's end
            const std::size_t first = last > 5 ? last - 5 : 1;
            // The banner prints the raw scroll value, which can exceed the clamped offset the
            // window actually uses.
            if (view.log_scroll > 0)
                out.push_back(fmt::format("  ── scrolled +{} (showing {}–{} of {}) ──", view.log_scroll, first, last,
                                          count));
            // k is 1-based within the counted lines, so first_log + k - 1 skips a status note and
            // converts to a vector index.
            for (std::size_t k = first; k <= last; ++k) out.push_back("  " + view.log_lines[first_log + k - 1]);
        }
    } else {
        out.emplace_back("  (no log fetched yet)");
    }
    out.emplace_back(
        "[tab/⇧tab]region [↑↓]select/scroll [enter]open dep [u]→root [l]og [o]utput [1/2/3]stream [g]raph [esc]back "
        "[q]uit");
    return out;
}

}  // namespace qel::cli
