#include "cli/cmd/mon/node_config.hpp"

#include "cli/atomic_file.hpp"
#include "cli/json_envelope.hpp"
#include "cli/strict_json.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <set>

namespace qel::cli {

namespace fs = std::filesystem;

namespace {

std::string system_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A string as an error message shows it: quoted, control characters escaped.
std::string quoted_text(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string unexpected_of(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case Json::value_t::string: return "string " + quoted_text(v.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

template <class T>
using Read = std::expected<T, std::string>;

// The typed records of a parsed store, naming where each problem lies.
class StoreReader {
public:
    StoreReader(std::string_view text, const JsonValueEnds& ends) : text_(text), ends_(ends) {}

    Read<NodeConfigStore> store(const Json& v) {
        auto f = record(v, "", "NodeConfigStore", {"version", "nodes"}, 1, {"version"});
        if (!f) return std::unexpected(f.error());
        NodeConfigStore out;
        auto version = u32(*f->values[0], f->pointers[0]);
        if (!version) return std::unexpected(version.error());
        out.version = *version;
        if (const Json* nodes = f->values[1]) {
            if (!nodes->is_object()) return std::unexpected(invalid_type(*nodes, f->pointers[1], "a map"));
            for (auto it = nodes->begin(); it != nodes->end(); ++it) {
                auto config = node_config(it.value(), f->pointers[1] + "/" + pointer_component(it.key()));
                if (!config) return std::unexpected(config.error());
                out.nodes.insert_or_assign(it.key(), std::move(*config));
            }
        }
        return out;
    }

private:
    struct Fields {
        std::vector<const Json*> values;  // nullptr: absent
        std::vector<std::string> pointers;
    };

    static std::string pointer_component(const std::string& key) {
        std::string out;
        for (char c : key) {
            if (c == '~') {
                out += "~0";
            } else if (c == '/') {
                out += "~1";
            } else {
                out += c;
            }
        }
        return out;
    }

    std::string at(const std::string& pointer) const { return json_position(text_, ends_.of(pointer)); }

    std::string invalid_type(const Json& v, const std::string& pointer, std::string_view expected) const {
        return fmt::format("invalid type: {}, expected {} at {}", unexpected_of(v), expected, at(pointer));
    }

    Read<Fields> record(const Json& v, const std::string& pointer, std::string_view name,
                        std::initializer_list<std::string_view> names, std::size_t required_in_array,
                        std::initializer_list<std::string_view> required_in_object) const {
        Fields out;
        if (v.is_object()) {
            for (auto key : names) {
                auto it = v.find(std::string(key));
                out.values.push_back(it == v.end() ? nullptr : &*it);
                out.pointers.push_back(pointer + "/" + std::string(key));
            }
            std::size_t i = 0;
            for (auto key : names) {
                const bool needed =
                    std::find(required_in_object.begin(), required_in_object.end(), key) != required_in_object.end();
                if (needed && out.values[i] == nullptr) {
                    return std::unexpected(fmt::format("missing field `{}` at {}", key, at(pointer)));
                }
                ++i;
            }
            return out;
        }
        if (v.is_array()) {
            if (v.size() < required_in_array) {
                return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements at {}",
                                                   v.size(), name, names.size(), at(pointer)));
            }
            if (v.size() > names.size()) {
                return std::unexpected(
                    fmt::format("trailing characters at {}", at(pointer + "/" + std::to_string(names.size()))));
            }
            for (std::size_t i = 0; i < names.size(); ++i) {
                out.values.push_back(i < v.size() ? &v[i] : nullptr);
                out.pointers.push_back(pointer + "/" + std::to_string(i));
            }
            return out;
        }
        return std::unexpected(invalid_type(v, pointer, fmt::format("struct {}", name)));
    }

    Read<std::uint32_t> u32(const Json& v, const std::string& pointer) const {
        if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
            return static_cast<std::uint32_t>(v.get<std::uint64_t>());
        }
        if (v.is_number_integer()) {
            return std::unexpected(fmt::format("invalid value: {}, expected u32 at {}", unexpected_of(v), at(pointer)));
        }
        return std::unexpected(invalid_type(v, pointer, "u32"));
    }
    Read<std::string> text(const Json& v, const std::string& pointer) const {
        if (!v.is_string()) return std::unexpected(invalid_type(v, pointer, "a string"));
        return v.get<std::string>();
    }
    template <class T, class F>
    Read<std::vector<T>> list(const Json& v, const std::string& pointer, F&& item) const {
        if (!v.is_array()) return std::unexpected(invalid_type(v, pointer, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            auto r = item(v[i], pointer + "/" + std::to_string(i));
            if (!r) return std::unexpected(r.error());
            out.push_back(std::move(*r));
        }
        return out;
    }

    Read<NodeConfig> node_config(const Json& v, const std::string& pointer) const {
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
        auto fields = list<std::string>(*f->values[3], f->pointers[3],
                                        [this](const Json& t, const std::string& p) { return text(t, p); });
        if (!fields) return std::unexpected(fields.error());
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

    std::string_view text_;
    const JsonValueEnds& ends_;
};

// The whole file; ENOENT is told apart by the caller.
std::expected<std::string, int> read_file_bytes(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(err);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::unexpected(EISDIR);
    }
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(err);
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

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
    if (store->version != NODE_CONFIG_VERSION) {
        return std::unexpected(fmt::format("unsupported node-config version {} (this build supports 1..={})",
                                           store->version, NODE_CONFIG_VERSION));
    }
    return store;
}

std::expected<NodeConfigStore, std::string> NodeConfigStore::load(const fs::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) {
        if (bytes.error() == ENOENT) return NodeConfigStore{};
        return std::unexpected(fmt::format("read node config '{}': {}", path.string(), system_error_text(bytes.error())));
    }
    return parse(*bytes);
}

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

fs::path node_config_path() { return node_config_path_for(std::getenv("HOME")); }

fs::path node_config_path_for(const char* home) {
    if (home == nullptr) return fs::path(NODE_CONFIG_FILE_NAME);
    return fs::path(home) / ".config" / "qel" / NODE_CONFIG_FILE_NAME;
}

std::expected<void, std::string> save_node_config_at(const fs::path& path, const std::string& node_key,
                                                     const NodeConfig& config) {
    // A file that cannot be read or parsed is not replaced: it may hold the user's other nodes.
    auto store = NodeConfigStore::load(path);
    if (!store) return std::unexpected(store.error());
    store->nodes.insert_or_assign(node_key, config);
    if (path.has_parent_path()) {
        std::error_code ignored;
        fs::create_directories(path.parent_path(), ignored);
    }
    const std::string bytes = store->serialize();
    const std::string prefix = fmt::format(".{}.tmp.", path.filename().string());
    if (auto ec = replace_file_atomically(path, bytes, prefix)) {
        return std::unexpected(fmt::format("write node config '{}': {}", path.string(), ec.message()));
    }
    return {};
}

std::expected<void, std::string> save_node_config(const std::string& node_key, const NodeConfig& config) {
    return save_node_config_at(node_config_path(), node_key, config);
}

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
    return out.empty() ? std::string("node") : out;
}

std::string launch_entry_name(std::string_view node_name, std::size_t entries_before) {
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
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) return std::unexpected(system_error_text(errno));
    std::size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(system_error_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(system_error_text(errno));
    return contents.size();
}

}  // namespace qel::cli
