/*
 * Reads, writes and names the per-user node configuration store and the working files the fleet
 * monitor leaves in the current directory. Loading runs the text through the located strict JSON
 * parse, then StoreReader walks NodeConfigStore, NodeConfig, Anchor and LaunchEntry records,
 * passing each value's JSON pointer down so an error can name its place; the version is checked
 * only after the typed read succeeds. Saving loads the existing store first, sets one node's entry
 * and writes the whole map back, so other nodes' entries survive. Both the store and working files
 * go through runtime::replace_file_atomically with a hidden ".{name}.tmp." prefix, and the slug
 * helpers turn node names into file-name pieces.
 */
#include "cli/cmd/mon/node_config.hpp"

#include "cli/context.hpp"
#include "cli/json_envelope.hpp"
#include "cli/strict_json.hpp"
#include "runtime/atomic_file.hpp"
#include "runtime/regular_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace qel::cli {

namespace fs = std::filesystem;

namespace {

// The typed records of a parsed store, naming where each problem lies.
class StoreReader : LocatedJsonReader {
public:
    using LocatedJsonReader::LocatedJsonReader;

    Read<NodeConfigStore> store(const Json& v) {
        // `version` is dereferenced below without a null check while `nodes` is tested for null,
        // so a store may omit `nodes` and then loads with an empty map.
        auto f = record(v, "", "NodeConfigStore", {"version", "nodes"}, 1, {"version"});
        if (!f) return std::unexpected(f.error());
        NodeConfigStore out;
        auto version = u32(*f->values[0], f->pointers[0]);
        if (!version) return std::unexpected(version.error());
        out.version = *version;
        if (const Json* nodes = f->values[1]) {
            if (!nodes->is_object()) return std::unexpected(invalid_type(*nodes, f->pointers[1], "a map"));
            for (auto it = nodes->begin(); it != nodes->end(); ++it) {
                // The child pointer is the parent's pointer plus the escaped key, so an error deep
                // inside one node's anchors names that node.
                auto config = node_config(it.value(), f->pointers[1] + "/" + json_pointer_component(it.key()));
                if (!config) return std::unexpected(config.error());
                // insert_or_assign makes a repeated key replace the earlier entry, matching the
                // map exemption given to the strict parser in parse().
                out.nodes.insert_or_assign(it.key(), std::move(*config));
            }
        }
        return out;
    }

private:
    Read<NodeConfig> node_config(const Json& v, const std::string& pointer) const {
        // Both lists are optional here: a missing one leaves the vector empty rather than failing.
        auto f = record(v, pointer, "NodeConfig", {"anchors", "launch_entries"}, 0, {});
        if (!f) return std::unexpected(f.error());
        NodeConfig out;
        if (const Json* anchors = f->values[0]) {
            auto r = list<Anchor>(*anchors, f->pointers[0],
                                  [this](const Json& a, const std::string& p) { return anchor(a, p); });
            if (!r) return std::unexpected(r.error());
            out.anchors = std::move(*r);
        }
        if (const Json* entries = f->values[1]) {
            auto r = list<LaunchEntry>(*entries, f->pointers[1],
                                       [this](const Json& e, const std::string& p) { return launch_entry(e, p); });
            if (!r) return std::unexpected(r.error());
            out.launch_entries = std::move(*r);
        }
        return out;
    }

    Read<Anchor> anchor(const Json& v, const std::string& pointer) const {
        auto f = record(v, pointer, "Anchor", {"market", "code", "granularity", "fields"}, 4,
                        {"market", "code", "granularity", "fields"});
        if (!f) return std::unexpected(f.error());
        Anchor out;
        auto market = text(*f->values[0], f->pointers[0]);
        if (!market) return std::unexpected(market.error());
        auto code = text(*f->values[1], f->pointers[1]);
        if (!code) return std::unexpected(code.error());
        auto granularity = u32(*f->values[2], f->pointers[2]);
        if (!granularity) return std::unexpected(granularity.error());
        auto fields = text_list(*f->values[3], f->pointers[3]);
        if (!fields) return std::unexpected(fields.error());
        // Fields are moved in only after all four reads succeed, so a failing anchor never yields
        // a half-filled record.
        out.market = std::move(*market);
        out.code = std::move(*code);
        out.granularity = *granularity;
        out.fields = std::move(*fields);
        return out;
    }

    Read<LaunchEntry> launch_entry(const Json& v, const std::string& pointer) const {
        auto f = record(v, pointer, "LaunchEntry", {"name", "params_json"}, 2, {"name", "params_json"});
        if (!f) return std::unexpected(f.error());
        auto name = text(*f->values[0], f->pointers[0]);
        if (!name) return std::unexpected(name.error());
        auto params = text(*f->values[1], f->pointers[1]);
        if (!params) return std::unexpected(params.error());
        return LaunchEntry{std::move(*name), std::move(*params)};
    }
};

Json anchor_json(const Anchor& a) {
    Json fields = Json::array();
    for (const auto& f : a.fields) fields.push_back(f);
    Json out = Json::object();
    out["market"] = a.market;
    out["code"] = a.code;
    out["granularity"] = a.granularity;
    out["fields"] = std::move(fields);
    return out;
}

}  // namespace

std::expected<NodeConfigStore, std::string> NodeConfigStore::parse(std::string_view text) {
    // `nodes` is a map: a key given twice there is no error, the later entry wins.
    static const std::set<std::string> maps_at = {"/nodes", "/1"};
    auto parsed = parse_strict_json_located(text, 128, maps_at);
    if (!parsed) return std::unexpected(fmt::format("parse node config: {}", parsed.error()));
    StoreReader reader(text, parsed->second);
    auto store = reader.store(parsed->first);
    if (!store) return std::unexpected(fmt::format("parse node config: {}", store.error()));
    // Any other number, 0 or 2 alike, is refused even though the records themselves parsed.
    if (store->version != NODE_CONFIG_VERSION) {
        return std::unexpected(fmt::format("unsupported node-config version {} (this build supports 1..={})",
                                           store->version, NODE_CONFIG_VERSION));
    }
    return store;
}

std::expected<NodeConfigStore, std::string> NodeConfigStore::load(const fs::path& path) {
    auto bytes = runtime::read_regular_file(path, NODE_CONFIG_MAX_BYTES);
    if (!bytes) {
        // A missing file is not an error: the store comes back empty with the current version, so
        // the first save creates the file.
        if (bytes.error().missing()) return NodeConfigStore{};
        return std::unexpected(fmt::format("read node config '{}': {}", path.string(), bytes.error().reason()));
    }
    return parse(*bytes);
}

// std::map iterates keys in byte order, so the same store always serializes to the same bytes;
// records are always written in object form, never the array form parse() also accepts.
std::string NodeConfigStore::serialize() const {
    Json nodes_json = Json::object();
    for (const auto& [key, config] : nodes) {
        Json anchors = Json::array();
        for (const auto& a : config.anchors) anchors.push_back(anchor_json(a));
        Json entries = Json::array();
        for (const auto& e : config.launch_entries) {
            Json entry = Json::object();
            entry["name"] = e.name;
            entry["params_json"] = e.params_json;
            entries.push_back(std::move(entry));
        }
        Json node = Json::object();
        node["anchors"] = std::move(anchors);
        node["launch_entries"] = std::move(entries);
        nodes_json[key] = std::move(node);
    }
    Json doc = Json::object();
    doc["version"] = version;
    doc["nodes"] = std::move(nodes_json);
    return dump_json_pretty(doc);
}

fs::path node_config_path(const Environment& env) {
    const auto home = env.get("HOME");
    if (!home) return node_config_path_for(nullptr);
    // The value is copied into a std::string so c_str() yields a terminated pointer that lives
    // through the call.
    const std::string text(*home);
    return node_config_path_for(text.c_str());
}

fs::path node_config_path_for(const char* home) {
    // Without HOME the bare file name is relative and resolves against the working directory.
    if (home == nullptr) return fs::path(NODE_CONFIG_FILE_NAME);
    return fs::path(home) / ".config" / "qel" / NODE_CONFIG_FILE_NAME;
}

std::expected<void, std::string> save_node_config_at(const fs::path& path, const std::string& node_key,
                                                     const NodeConfig& config) {
    // A file that cannot be read or parsed is not replaced: it may hold the user's other nodes.
    auto store = NodeConfigStore::load(path);
    // A load failure returns before anything is written, leaving an unreadable or newer-version
    // file as it was.
    if (!store) return std::unexpected(store.error());
    store->nodes.insert_or_assign(node_key, config);
    if (path.has_parent_path()) {
        std::error_code ignored;
        // A failure here is ignored on purpose: if the directory really is missing, the atomic
        // replace fails and reports it.
        fs::create_directories(path.parent_path(), ignored);
    }
    const std::string bytes = store->serialize();
    // For "mon-node-config.json" the temporary files start with ".mon-node-config.json.tmp.".
    const std::string prefix = fmt::format(".{}.tmp.", path.filename().string());
    if (auto ec = runtime::replace_file_atomically(path, bytes, prefix)) {
        return std::unexpected(fmt::format("write node config '{}': {}", path.string(), ec.message()));
    }
    return {};
}


// Bytes are tested as unsigned so UTF-8 bytes compare above 0x7F. Example: "Bé-1" is B, 0xC3,
// 0xA9, '-', '1'; 0xC3 is a lead byte and adds '_', 0xA9 is a continuation byte and adds nothing,
// giving "B_-1".
std::string file_slug(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-') {
            out += static_cast<char>(c);
        } else if ((c & 0xC0) != 0x80) {
            // One '_' per character: continuation bytes of a multi-byte character add nothing.
            out += '_';
        }
    }
    // Only an empty input gives "node"; a single space still yields "_".
    return out.empty() ? std::string("node") : out;
}

std::string launch_entry_name(std::string_view node_name, std::size_t entries_before) {
    // With two entries already saved, entries_before is 2 and the name is "{slug}-3".
    return fmt::format("{}-{}", file_slug(node_name), entries_before + 1);
}

std::string launch_export_file_name(std::string_view node_name) {
    return fmt::format("qel-mon-launch-{}.json", file_slug(node_name));
}

std::string region_file_name(std::string_view node_name, std::string_view region) {
    return fmt::format("qel-mon-{}-{}.json", file_slug(node_name), region);
}

std::string launch_run_file_name(std::int64_t pid) { return fmt::format("qel-mon-launch-run-{}.json", pid); }

std::expected<std::size_t, std::string> write_working_file(const fs::path& path, std::string_view contents) {
    const std::string prefix = fmt::format(".{}.tmp.", path.filename().string());
    if (auto ec = runtime::replace_file_atomically(path, contents, prefix)) return std::unexpected(ec.message());
    // The byte count reported is the length of what was handed in, since the replace writes it
    // whole or fails.
    return contents.size();
}

}  // namespace qel::cli
