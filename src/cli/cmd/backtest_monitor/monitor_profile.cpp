/*
 * Reads, checks and writes the monitor profile. Reading parses the text as strict JSON with
 * positions. ProfileReader then turns each record into its typed struct and stops at the first bad
 * value with its location, and any version other than MONITOR_PROFILE_VERSION is refused.
 * validate_monitor_profile checks the content separately and derives the query window. Writing
 * builds JSON from the configure screen's values and replaces the file atomically, and
 * default_profile_path derives a file name from the plan's name and session.
 */
#include "cli/cmd/backtest_monitor/monitor_profile.hpp"

#include "cli/cmd/backtest_monitor/criteria.hpp"
#include "cli/strict_json.hpp"
#include "runtime/atomic_file.hpp"
#include "runtime/regular_file.hpp"
#include "text/trim.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <limits>

namespace qel::cli {

namespace fs = std::filesystem;

namespace {

// Reads the typed records from a parsed document, naming where each problem lies.
class ProfileReader : LocatedJsonReader {
public:
    using LocatedJsonReader::LocatedJsonReader;

    // Each record call lists its keys in order, then the keys that must be present. Results come
    // back indexed in the order of the first list: required slots are dereferenced directly and
    // optional ones are passed on as possibly absent. The first failure ends reading with its
    // message.
    Read<MonitorConfig> config(const Json& v) {
        MonitorConfig out;
        auto fields = record(v, "", "MonitorConfig", {"version", "backtest", "sv", "log"}, 4,
                             {"version", "backtest", "sv", "log"});
        if (!fields) return std::unexpected(fields.error());
        auto version = u32(*(*fields)[0], fields->pointers[0]);
        if (!version) return std::unexpected(version.error());
        out.version = *version;
        auto backtest = backtest_ref(*(*fields)[1], fields->pointers[1]);
        if (!backtest) return std::unexpected(backtest.error());
        out.backtest = std::move(*backtest);
        auto sv = sv_criteria(*(*fields)[2], fields->pointers[2]);
        if (!sv) return std::unexpected(sv.error());
        out.sv = std::move(*sv);
        auto log = log_criteria(*(*fields)[3], fields->pointers[3]);
        if (!log) return std::unexpected(log.error());
        out.log = *log;
        return out;
    }

private:
    // Only the exact lowercase strings "query" and "subscribe" are accepted, so "Query" fails as
    // an unknown variant.
    Read<SvMode> mode(const Json& v, const std::string& pointer) const {
        if (!v.is_string()) return std::unexpected(invalid_type(v, pointer, "variant identifier"));
        const auto& s = v.get_ref<const std::string&>();
        if (s == "query") return SvMode::Query;
        if (s == "subscribe") return SvMode::Subscribe;
        return std::unexpected(
            fmt::format("unknown variant `{}`, expected `query` or `subscribe` at {}", s, at(pointer)));
    }

    // All three keys may be missing. An empty record therefore yields a BacktestRef with nothing
    // set, which validate_monitor_profile later refuses.
    Read<BacktestRef> backtest_ref(const Json& v, const std::string& pointer) {
        // Every value is optional, also in the array form.
        auto f = record(v, pointer, "BacktestRef", {"id", "name", "session_id"}, 0, {});
        if (!f) return std::unexpected(f.error());
        BacktestRef out;
        auto id = optional_u32((*f)[0], f->pointers[0]);
        if (!id) return std::unexpected(id.error());
        auto name = optional_text((*f)[1], f->pointers[1]);
        if (!name) return std::unexpected(name.error());
        auto session_id = optional_u32((*f)[2], f->pointers[2]);
        if (!session_id) return std::unexpected(session_id.error());
        out.id = *id;
        out.name = std::move(*name);
        out.session_id = *session_id;
        return out;
    }

    Read<SvCriteria> sv_criteria(const Json& v, const std::string& pointer) {
        auto f = record(v, pointer, "SvCriteria",
                        {"mode", "market", "code", "qualified_name", "namespace", "granularity", "fields", "from", "to"},
                        9, {"mode", "market", "code", "qualified_name", "namespace", "granularity", "fields"});
        if (!f) return std::unexpected(f.error());
        SvCriteria out;
        auto m = mode(*(*f)[0], f->pointers[0]);
        if (!m) return std::unexpected(m.error());
        out.mode = *m;
        // Slots 1 to 4 map in order to market, code, qualified_name and namespace, and the loop
        // stops at the first value that is not text.
        std::string* texts[] = {&out.market, &out.code, &out.qualified_name, &out.namespace_name};
        for (std::size_t i = 0; i < 4; ++i) {
            auto t = text(*(*f)[i + 1], f->pointers[i + 1]);
            if (!t) return std::unexpected(t.error());
            *texts[i] = std::move(*t);
        }
        auto granularity = u32(*(*f)[5], f->pointers[5]);
        if (!granularity) return std::unexpected(granularity.error());
        out.granularity = *granularity;
        auto fields = text_list(*(*f)[6], f->pointers[6]);
        if (!fields) return std::unexpected(fields.error());
        out.fields = std::move(*fields);
        // from and to stay raw text here; only validate_monitor_profile parses them as times, and
        // only in query mode.
        auto from = optional_text((*f)[7], f->pointers[7]);
        if (!from) return std::unexpected(from.error());
        out.from = std::move(*from);
        auto to = optional_text((*f)[8], f->pointers[8]);
        if (!to) return std::unexpected(to.error());
        out.to = std::move(*to);
        return out;
    }

    Read<LogCriteria> log_criteria(const Json& v, const std::string& pointer) {
        // Only interval is required. A missing worker_no leaves the command's worker in effect
        // (see args_from_profile).
        auto f = record(v, pointer, "LogCriteria", {"worker_no", "interval"}, 2, {"interval"});
        if (!f) return std::unexpected(f.error());
        LogCriteria out;
        auto worker = optional_u32((*f)[0], f->pointers[0]);
        if (!worker) return std::unexpected(worker.error());
        out.worker_no = *worker;
        auto interval = u64(*(*f)[1], f->pointers[1]);
        if (!interval) return std::unexpected(interval.error());
        out.interval = *interval;
        return out;
    }
};

// Unicode letters (Lu, Ll, Lt, Lm, Lo) and numbers (Nd, Nl, No) count; marks, punctuation, symbols
// and separators do not.
bool is_alphanumeric(utf8proc_int32_t cp) {
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO: return true;
        default: return false;
    }
}

}  // namespace

// An empty name and a blank from or to are left out, and from and to are stored trimmed of ASCII
// spaces (" 1700 " → "1700"). Every other key is always written, worker_no even when it is 0.
std::string serialize_monitor_profile(const MonitorProfileValues& values) {
    Json backtest = Json::object();
    backtest["id"] = values.backtest_id;
    if (!values.backtest_name.empty()) backtest["name"] = values.backtest_name;
    backtest["session_id"] = values.backtest_id;
    Json fields = Json::array();
    for (const auto& f : values.fields) fields.push_back(f);
    Json sv = Json::object();
    sv["mode"] = values.query ? "query" : "subscribe";
    sv["market"] = values.market;
    sv["code"] = values.code;
    sv["qualified_name"] = values.qualified_name;
    sv["namespace"] = values.namespace_name;
    sv["granularity"] = values.granularity;
    sv["fields"] = std::move(fields);
    if (auto from = text::trim_ascii_space(values.from); !from.empty()) sv["from"] = std::string(from);
    if (auto to = text::trim_ascii_space(values.to); !to.empty()) sv["to"] = std::string(to);
    Json log = Json::object();
    log["worker_no"] = values.worker_no;
    log["interval"] = values.interval;
    Json doc = Json::object();
    doc["version"] = MONITOR_PROFILE_VERSION;
    doc["backtest"] = std::move(backtest);
    doc["sv"] = std::move(sv);
    doc["log"] = std::move(log);
    return dump_json_pretty(doc);
}

std::expected<void, std::string> write_monitor_profile(const MonitorProfileValues& values, const fs::path& path) {
    const std::string bytes = serialize_monitor_profile(values);
    // For example, a path ending in profile.json gives the temporary prefix ".profile.json.tmp.".
    const std::string prefix = fmt::format(".{}.tmp.", path.filename().string());
    // A set error code means the replacement failed, and its message goes into the returned text.
    if (auto ec = runtime::replace_file_atomically(path, bytes, prefix)) {
        return std::unexpected(fmt::format("write monitor profile '{}': {}", path.string(), ec.message()));
    }
    return {};
}

std::expected<MonitorConfig, std::string> parse_monitor_profile(std::string_view text) {
    auto parsed = parse_strict_json_located(text, 128);
    if (!parsed) return std::unexpected(fmt::format("parse monitor profile: {}", parsed.error()));
    ProfileReader reader(text, parsed->second);
    // The location data from the parse goes to the reader so that errors can name a line and
    // column.
    auto config = reader.config(parsed->first);
    if (!config) return std::unexpected(fmt::format("parse monitor profile: {}", config.error()));
    // Only the exact current version passes. Any other number, lower or higher, is refused after
    // the whole file has been read.
    if (config->version != MONITOR_PROFILE_VERSION) {
        return std::unexpected(fmt::format("unsupported monitor-profile version {} (this build supports 1..={})",
                                           config->version, MONITOR_PROFILE_VERSION));
    }
    return config;
}

std::expected<MonitorConfig, std::string> read_monitor_profile(const fs::path& path) {
    auto bytes = runtime::read_regular_file(path, MONITOR_PROFILE_MAX_BYTES);
    if (!bytes) return std::unexpected(fmt::format("read monitor profile '{}': {}", path.string(), bytes.error().reason()));
    return parse_monitor_profile(*bytes);
}

// Checks run in a fixed order and the first failure is returned: backtest reference, the four text
// criteria (blank counts as empty), granularity, fields, then the time window in query mode only.
std::expected<std::optional<QueryWindow>, std::string> validate_monitor_profile(const MonitorConfig& config) {
    if (!monitor_profile_target(config.backtest)) {
        return std::unexpected(std::string("monitor profile has no backtest reference (need id, session_id, or name)"));
    }
    const SvCriteria& sv = config.sv;
    if (text::is_blank(sv.market)) return std::unexpected(std::string("monitor profile sv.market must not be empty"));
    if (text::is_blank(sv.code)) return std::unexpected(std::string("monitor profile sv.code must not be empty"));
    if (text::is_blank(sv.qualified_name)) {
        return std::unexpected(std::string("monitor profile sv.qualified_name must not be empty"));
    }
    if (text::is_blank(sv.namespace_name)) {
        return std::unexpected(std::string("monitor profile sv.namespace must not be empty"));
    }
    if (sv.granularity == 0) return std::unexpected(std::string("monitor profile sv.granularity must be > 0"));
    // std::all_of is true for an empty range, so a list with no fields fails, and so does a list
    // of only blank ones such as ["", " "].
    if (std::all_of(sv.fields.begin(), sv.fields.end(), [](const std::string& f) { return text::is_blank(f); })) {
        return std::unexpected(std::string("monitor profile sv.fields must list at least one column"));
    }
    // Subscribe mode returns here, so from and to are never parsed and may hold any text.
    if (sv.mode == SvMode::Subscribe) return std::optional<QueryWindow>();
    auto from = parse_time_ms(sv.from.value_or(""), 0);
    if (!from) return std::unexpected(from.error());
    auto to = parse_time_ms(sv.to.value_or(""), SV_OPEN_END_MS);
    if (!to) return std::unexpected(to.error());
    // The window must not be empty: from 1000 with to 1000 fails, while to 1001 passes.
    if (*to <= *from) {
        return std::unexpected(
            fmt::format("monitor profile query 'to' ({}) must be after 'from' ({})", *to, *from));
    }
    return std::optional<QueryWindow>(QueryWindow{*from, *to});
}

std::optional<std::string> monitor_profile_target(const BacktestRef& ref) {
    // session_id wins over id, which wins over name. {id 7, session_id 42} gives "42", and a name
    // set to "" still counts as a target.
    if (ref.session_id) return std::to_string(*ref.session_id);
    if (ref.id) return std::to_string(*ref.id);
    if (ref.name) return *ref.name;
    return std::nullopt;
}

std::string default_profile_path(const MonitorPlan& plan) {
    std::string slug;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(plan.name.data());
    auto left = static_cast<utf8proc_ssize_t>(plan.name.size());
    // Walks the name one UTF-8 character at a time, copying letters and digits with all their
    // bytes and turning anything else into a single '_'.
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {  // an invalid byte stands for one character
            slug += '_';
            // Stepping one byte on a failed decode keeps the loop moving past invalid input.
            ++p;
            --left;
            continue;
        }
        if (is_alphanumeric(cp)) {
            slug.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        } else {
            slug += '_';
        }
        p += n;
        left -= n;
    }
    // Only an empty name leaves the slug empty, because each character or invalid byte adds at
    // least one byte. For example, name "Mean rev 2" with session 17 gives
    // "qel-monitor-Mean_rev_2-17.json".
    if (slug.empty()) slug = "backtest";
    return fmt::format("qel-monitor-{}-{}.json", slug, plan.session_id);
}

}  // namespace qel::cli
