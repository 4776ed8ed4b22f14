#pragma once
// The node configuration store: the freshness anchors and saved launch-parameter entries pinned
// to fleet nodes, kept in one per-user JSON file (version 1, two-space pretty JSON, no final
// newline), and the files the fleet monitor writes into the working directory. Every file is
// written through the atomic replace.
//
// Reading is strict: records as objects (any order, unknown keys ignored, a key given twice is an
// error) or as arrays of their fields in declaration order; a later entry of `nodes` with the same
// key replaces an earlier one. Saving replaces the file atomically (mode 0600) and is refused when
// the existing file cannot be read or parsed or has another version, leaving it untouched.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

class Environment;

inline constexpr std::uint32_t NODE_CONFIG_VERSION = 1;
inline constexpr std::string_view NODE_CONFIG_FILE_NAME = "mon-node-config.json";
// A larger file, or anything but a regular file, is refused unread.
inline constexpr std::uint64_t NODE_CONFIG_MAX_BYTES = 16 * 1024 * 1024;

struct Anchor {
    std::string market;
    std::string code;
    std::uint32_t granularity = 0;  // seconds
    std::vector<std::string> fields;

    bool operator==(const Anchor&) const = default;
};

struct LaunchEntry {
    std::string name;
    std::string params_json;  // the document as text

    bool operator==(const LaunchEntry&) const = default;
};

struct NodeConfig {
    std::vector<Anchor> anchors;
    std::vector<LaunchEntry> launch_entries;

    bool operator==(const NodeConfig&) const = default;
};

struct NodeConfigStore {
    std::uint32_t version = NODE_CONFIG_VERSION;
    std::map<std::string, NodeConfig> nodes;  // byte order of the key

    bool operator==(const NodeConfigStore&) const = default;

    // A missing file is the empty store. Errors: "read node config '{}': {}" (the system's message,
    // "not a regular file" or "file is larger than 16777216 bytes"), "parse node config: {}",
    // "unsupported node-config version {} (this build supports 1..=1)".
    static std::expected<NodeConfigStore, std::string> load(const std::filesystem::path& path);
    static std::expected<NodeConfigStore, std::string> parse(std::string_view text);
    // The file's exact bytes.
    std::string serialize() const;
};

// HOME/.config/qel/mon-node-config.json; "mon-node-config.json" when HOME is unset.
std::filesystem::path node_config_path(const Environment& env);
// The same from a HOME value (none: unset).
std::filesystem::path node_config_path_for(const char* home);

// Loads the store at `path`, sets the node's entry and replaces the file atomically, creating the
// parent directories. Errors: the load error (the file is left as it is), "serialize node config:
// {}", "write node config '{}': {}". The caller shows them as "config save failed: {}".
std::expected<void, std::string> save_node_config_at(const std::filesystem::path& path, const std::string& node_key,
                                                     const NodeConfig& config);

// ASCII letters, digits and '-' kept, every other character one '_'; "node" when empty.
std::string file_slug(std::string_view text);
// "{slug}-{n}" with the count of entries the node holds after the new one.
std::string launch_entry_name(std::string_view node_name, std::size_t entries_before);

// "qel-mon-launch-{slug}.json", "qel-mon-{slug}-{region}.json", "qel-mon-launch-run-{pid}.json".
std::string launch_export_file_name(std::string_view node_name);
std::string region_file_name(std::string_view node_name, std::string_view region);
std::string launch_run_file_name(std::int64_t pid);

// A working-directory file replaced whole and atomically (mode 0600), the contents exactly as given:
// the byte count, or the system's message. A link or FIFO planted at the name is replaced, never
// written through or waited on.
std::expected<std::size_t, std::string> write_working_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace qel::cli
