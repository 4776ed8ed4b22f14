/*
 * Turns a node's deployment record into the configuration pane's three documents, and decides
 * whether a launch may be staged locally. The record readers pull loosely typed fields out of the
 * record, accepting a string where a number or a document is expected. launch_parameters assembles
 * them into the launch document, which open_config_pane stores as the pane's third document.
 * host_of and is_local_endpoint reduce an endpoint to a lower-cased host and compare it with the
 * harness host and loopback names, and launch_guard turns a mismatch into refusal text.
 * launch_locally checks the guard and queues the launch; stage_launch checks it again, writes the
 * parameters file named by the process id and only shows the command to run.
 */
#include "cli/cmd/mon/launch.hpp"

#include "cli/cmd/mon/anchor_dialog.hpp"
#include "cli/cmd/mon/fleet_view.hpp"
#include "cli/cmd/mon/node_config.hpp"
#include "cli/json_envelope.hpp"
#include "protocol/rails.hpp"
#include "text/host_url.hpp"
#include "text/url_userinfo.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace qel::cli {

namespace {

// Removes space, tab, newline, carriage return, vertical tab and form feed from both ends; an
// all-blank input becomes empty.
std::string_view trim_blanks(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Only the bytes A to Z change, so other bytes, including multi-byte UTF-8, pass through
// unchanged.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// A missing key gives 0. A JSON integer, signed or unsigned, is returned as it is. A string counts
// only when a parse consumes all of it, and any other value gives 0.
Json record_int(const Json& record, std::string_view key) {
    const Json* v = member(record, key);
    if (v == nullptr) return 0;
    if (v->is_number_integer()) return *v;
    if (v->is_string()) {
        const auto& s = v->get_ref<const std::string&>();
        std::int64_t i = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
        if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return i;
        // The signed read reports out-of-range above the int64 maximum, so such text is retried as
        // unsigned ("18446744073709551615" succeeds here). "-5" succeeds on the first read, while
        // "12abc", "" and "1.5" give 0.
        std::uint64_t u = 0;
        auto [p2, ec2] = std::from_chars(s.data(), s.data() + s.size(), u);
        if (ec2 == std::errc() && p2 == s.data() + s.size() && !s.empty()) return u;
    }
    return 0;
}

Json record_scalar(const Json& record, std::string_view key) {
    const Json* v = member(record, key);
    // An object, array, boolean or null value reads as JSON null, exactly as a missing key does.
    if (v == nullptr || !(v->is_number() || v->is_string())) return nullptr;
    return *v;
}

// A top-level field wins over the same name inside "universe". A string value is parsed as JSON;
// if that parse fails, the raw string is kept, and if neither place has the name the result is
// null.
Json record_doc(const Json& record, std::string_view name) {
    Json doc;
    if (const Json* v = member(record, name)) {
        doc = *v;
    } else if (const Json* u = member(record, "universe")) {
        if (const Json* d = member(*u, name)) doc = *d;
    }
    if (doc.is_string()) {
        auto parsed = protocol::parse_json_bounded(doc.get_ref<const std::string&>());
        if (parsed) doc = std::move(*parsed);
    }
    return doc;
}

// Unlike record_doc, this looks inside "universe" first and returns a string value unparsed, so
// the pane shows the record's own text.
Json pane_doc(const Json& record, std::string_view name) {
    if (const Json* u = member(record, "universe"))
        if (const Json* d = member(*u, name)) return *d;
    if (const Json* v = member(record, name)) return *v;
    return nullptr;
}

std::string pretty(const Json& value) { return dump_json_pretty(value); }

// Keys are set in a fixed order. "runtime" is 1 and labelled "Live" only when go_live_at is a
// non-empty string; a missing or empty value gives 0 and "BackTest".
Json launch_parameters(const Json& record) {
    Json p = Json::object();
    p["category"] = record_int(record, "category");
    p["target_id"] = record_int(record, "source_code_id");
    p["revision"] = record_int(record, "revision");
    p["manage"] = record_int(record, "manage");
    const Json* live = member(record, "go_live_at");
    const bool runtime = live != nullptr && live->is_string() && !live->get_ref<const std::string&>().empty();
    p["runtime"] = runtime ? 1 : 0;
    p["runtime_label"] = runtime ? "Live" : "BackTest";
    p["granularity"] = record_int(record, "granularity");
    p["begin_time"] = record_scalar(record, "begin_time");
    p["end_time"] = record_scalar(record, "end_time");
    p["restore_length"] = record_int(record, "restore_length");
    // author_uuid wins when it is a non-empty string. Otherwise a numeric author_id is written as
    // JSON text (7 becomes "7") and a string author_id is copied; with neither, the author is
    // empty.
    std::string author;
    if (const Json* a = member(record, "author_uuid"); a != nullptr && a->is_string() && !a->get_ref<const std::string&>().empty()) {
        author = a->get<std::string>();
    } else if (const Json* id = member(record, "author_id")) {
        if (id->is_number())
            author = dump_json(*id);
        else if (id->is_string())
            author = id->get<std::string>();
    }
    p["author_uuid"] = author;
    p["universe_in"] = record_doc(record, "universe_in");
    p["universe_out"] = record_doc(record, "universe_out");
    const Json* config = member(record, "display_configuration");
    // A missing display_configuration gives an empty object rather than null.
    p["parameters"] = config != nullptr ? *config : Json::object();
    return p;
}

void open_config_pane(FleetView& view, const std::string& id) {
    const FleetNode* n = view.node(id);
    // An unknown id returns without touching the status or the pane.
    if (n == nullptr) return;
    if (!n->deployment_json) {
        view.status = "config: node has no deployment record (graph-only node)";
        return;
    }
    const Json& record = *n->deployment_json;
    ConfigPane pane;
    pane.node_id = n->id;
    pane.node_name = n->label;
    // The order is relied on elsewhere: docs[2] is the launch document that launch_locally queues
    // and that config_capture prints.
    pane.docs = {pretty(pane_doc(record, "universe_in")), pretty(pane_doc(record, "universe_out")),
                 pretty(launch_parameters(record))};
    pane.choices = anchor_choices(record);
    pane.default_anchors = derive_default_anchors(pane.choices);
    const std::string key = node_ref_label(*n);
    // A cached anchor set is used only when it is non-empty; an empty cache entry falls back to
    // the derived defaults.
    if (auto it = view.anchor_cache.find(key); it != view.anchor_cache.end() && !it->second.empty())
        pane.anchors = it->second;
    else
        pane.anchors = pane.default_anchors;
    view.config_pane = std::move(pane);
    // The key tells a later step to load this node's stored configuration; config_capture does
    // this by taking the key out with std::exchange.
    view.pending_anchor_load = key;
}

EndpointHost host_of(std::string_view endpoint) {
    std::string_view rest = trim_blanks(endpoint);
    for (std::string_view scheme : {"wss://", "ws://", "https://", "http://"})
        while (rest.starts_with(scheme)) rest.remove_prefix(scheme.size());
    EndpointHost out;
    // Read as a host is read everywhere, so the host compared is the one a connection would dial.
    const std::string url = "ws://" + std::string(rest.substr(0, rest.find('?')));
    const auto parsed = text::read_host_url(url);
    if (!parsed) {
        // Shown in the refusal only: the text up to the path, query or port, a user part as "***@"
        // (masked first, so a password holding '/' is hidden whole).
        const std::string masked = text::mask_url_userinfo(rest);
        const std::string_view shown = std::string_view(masked).substr(0, masked.find_first_of("/?"));
        std::string_view cut = shown;
        // A bracketed IPv6 literal keeps its colons; any other host is cut at its first ':', which
        // drops a port.
        if (!cut.starts_with("[")) cut = cut.substr(0, cut.find(':'));
        // parsed stays false here, so is_local_endpoint refuses whatever host this yields; the
        // host is kept only for the refusal text.
        out.host = ascii_lower(cut);
        return out;
    }
    out.parsed = true;
    out.userinfo = parsed->userinfo.has_value();
    out.host = ascii_lower(parsed->host);
    return out;
}

bool is_local_endpoint(std::string_view ws_host, const std::optional<std::string>& local_ws) {
    const EndpointHost h = host_of(ws_host);
    // Unparseable text, a user part or an empty host is never local, even when the remaining text
    // would match a local name.
    if (!h.parsed || h.userinfo || h.host.empty()) return false;
    if (local_ws && !trim_blanks(*local_ws).empty()) {
        const EndpointHost harness = host_of(*local_ws);
        // The harness counts only when it also parses without a user part. Both hosts are
        // lower-cased, so a difference in case alone still matches.
        if (harness.parsed && !harness.userinfo && harness.host == h.host) return true;
    }
    for (std::string_view local : {"localhost", "127.0.0.1", "::1", "0.0.0.0", "[::1]"})
        if (h.host == local) return true;
    return h.host == kContainerHostAlias;
}

std::optional<std::string> launch_guard(std::string_view ws_host, const std::optional<std::string>& local_ws) {
    if (is_local_endpoint(ws_host, local_ws)) return std::nullopt;
    // The refusal names only the lower-cased host, never the full endpoint text.
    return fmt::format(
        "launch-locally REFUSED: '{}' is not a local endpoint — the monitor never starts a backtest on the live ring "
        "(set QEL_MON_LOCAL_WS to a harness to launch locally)",
        host_of(ws_host).host);
}

void launch_locally(FleetView& view) {
    if (!view.config_pane) return;
    if (auto refusal = launch_guard(view.ws_host, view.local_ws)) {
        view.config_pane->status = *refusal;
        return;
    }
    view.config_pane->status = fmt::format("launch-locally: dispatching to LOCAL {} (best-effort)", view.ws_host);
    // Only the launch document and the endpoint are queued. stage_launch checks the guard again
    // against the local_ws value it is given.
    view.pending_launch = PendingLaunch{view.config_pane->docs[2], view.ws_host};
}

std::string shell_quote(std::string_view word) {
    // Letters, digits and the listed punctuation pass unquoted, so "h:9000" stays as it is. An
    // empty word is never treated as safe and becomes ''.
    const bool safe = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-._~:/[]%+=,").find(c) != std::string_view::npos;
    });
    if (safe) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        // Each quote closes the quoted run, adds an escaped quote and reopens it, so it's becomes
        // 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

void stage_launch(FleetView& view, const PendingLaunch& launch, std::int64_t pid,
                  const std::optional<std::string>& local_ws, const std::filesystem::path& work_dir) {
    auto set_status = [&](std::string text) {
        if (view.config_pane) view.config_pane->status = std::move(text);
    };
    if (auto refusal = launch_guard(launch.ws_host, local_ws)) {
        set_status(*refusal);
        return;
    }
    const std::string file = launch_run_file_name(pid);
    // Staging stops at the first failing step and puts the reason in the status; on success only
    // the file has been written.
    if (auto written = write_working_file(work_dir / file, launch.params_json); !written) {
        set_status(fmt::format("launch-locally: could not stage params ({})", written.error()));
        return;
    }
    // Only the endpoint goes through shell_quote; the staged file name and the run name are placed
    // inside literal single quotes.
    const std::string command = fmt::format("QEL_MON_LOCAL_WS={} qel-cli backtest start --params '{}' --name '{}' --local",
                                            shell_quote(launch.ws_host), file, "mon-local");
    set_status(fmt::format("launch-locally: staged {} · session is LOCAL — run: {}", file, command));
}

}  // namespace qel::cli
