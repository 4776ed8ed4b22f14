/*
 * Resolves, reads, parses and atomically replaces the session file, its named profiles and the
 * active-profile marker, and locks a file beside it. Reads go through read_file, with a size cap
 * and a regular-file check, then strict JSON parsing whose errors give positions but never values.
 * Writes go through replace_file, which first removes temporary files left by dead processes and
 * then swaps in the new file. SessionError holds one of five kinds, whose fields message() turns
 * into the text users see.
 */
#include "cli/session/store.hpp"

#include "cli/context.hpp"
#include "cli/json_envelope.hpp"
#include "cli/strict_json.hpp"
#include "runtime/atomic_file.hpp"
#include "runtime/regular_file.hpp"
#include "text/trim.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace qel::cli {

namespace fs = std::filesystem;

SessionError SessionError::io(std::string description) {
    SessionError e;
    e.kind_ = Kind::Io;
    e.text_ = std::move(description);
    return e;
}

// The text reads "<system message> (os error N)", N being the raw code.
SessionError SessionError::io(const std::error_code& ec) {
    return io(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

SessionError SessionError::json(std::string message) {
    SessionError e;
    e.kind_ = Kind::Json;
    e.text_ = std::move(message);
    return e;
}

SessionError SessionError::unsupported_version(std::uint64_t found, std::uint32_t expected) {
    SessionError e;
    e.kind_ = Kind::UnsupportedVersion;
    e.found_ = found;
    e.expected_ = expected;
    return e;
}

SessionError SessionError::no_session_path() {
    SessionError e;
    e.kind_ = Kind::NoSessionPath;
    return e;
}

// Kept in the order existing rails, existing ws, requested rails, requested ws, which message()
// prints as two pairs.
SessionError SessionError::cluster_guard(std::string existing_rails, std::string existing_ws,
                                         std::string requested_rails, std::string requested_ws) {
    SessionError e;
    e.kind_ = Kind::ClusterGuard;
    e.hosts_[0] = std::move(existing_rails);
    e.hosts_[1] = std::move(existing_ws);
    e.hosts_[2] = std::move(requested_rails);
    e.hosts_[3] = std::move(requested_ws);
    return e;
}

// Io and Json add a prefix to their stored text; the other kinds are built from their fields.
std::string SessionError::message() const {
    switch (kind_) {
        case Kind::Io: return "session io: " + text_;
        case Kind::Json: return "session json: " + text_;
        case Kind::UnsupportedVersion:
            return fmt::format("session file version {} not supported by this qel-cli (expected {})", found_,
                               expected_);
        case Kind::NoSessionPath: return "no $HOME and no $QEL_SESSION_FILE — cannot resolve session path";
        case Kind::ClusterGuard:
            return fmt::format(
                "sub-cluster guard: existing session targets ({}, {}) but login was requested against ({}, {}). "
                "Run `qel-cli logout` first, or pass `--force-cluster-override` to overwrite.",
                hosts_[0], hosts_[1], hosts_[2], hosts_[3]);
    }
    // Reached only when kind_ holds a value outside the enum.
    return {};
}

namespace SessionStore {

namespace {

// A raw errno becomes an io error under the generic category.
SessionError errno_error(int err) { return SessionError::io(std::error_code(err, std::generic_category())); }

fs::path parent_dir_of(const fs::path& path) {
    // For "/" and for an empty path there is no parent to take. A bare file name such as "s.json"
    // gives an empty parent, which makes profiles_dir the relative "sessions".
    if (!path.has_relative_path()) return ".";  // the root, or an empty path
    return path.parent_path();
}

SessionResult<std::monostate> ensure_parent(const fs::path& path) {
    fs::path dir = path.parent_path();
    // A bare file name has no directory to create.
    if (dir.empty()) return std::monostate{};
    std::error_code ec;
    // create_directories also succeeds when the directory already exists.
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(SessionError::io(ec));
    return std::monostate{};
}

// A FIFO or a device in the file's place is refused before it is read (see read_regular_file).
SessionResult<std::string> read_file(const fs::path& path, bool& missing) {
    // Reset first, so a caller never sees a stale true.
    missing = false;
    auto bytes = runtime::read_regular_file(path, kMaxSessionFileBytes);
    if (bytes) return std::move(*bytes);
    const runtime::FileReadError& e = bytes.error();
    // A missing file is not an error: the caller gets an empty string with the flag set, so load
    // and read_active can answer "none".
    if (e.missing()) {
        missing = true;
        return std::string();
    }
    switch (e.kind) {
        case runtime::FileReadError::Kind::System: return std::unexpected(errno_error(e.error));
        case runtime::FileReadError::Kind::NotRegular: return std::unexpected(SessionError::io(e.reason()));
        case runtime::FileReadError::Kind::TooLarge: break;
    }
    // The size is named only when the reader learned it; otherwise the message gives the limit
    // alone.
    if (e.size) {
        return std::unexpected(SessionError::io(
            fmt::format("file of {} bytes is larger than the limit of {} bytes", *e.size, kMaxSessionFileBytes)));
    }
    return std::unexpected(
        SessionError::io(fmt::format("file is larger than the limit of {} bytes", kMaxSessionFileBytes)));
}

// What a JSON value is, for messages that must not quote it.
std::string kind_of(const Json& v) {
    // The integer wordings fit the unsigned_field check, where a non-negative integer is refused
    // only when it exceeds the field's maximum.
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "an array";
        case Json::value_t::object: return "an object";
        case Json::value_t::number_integer: return "a negative integer";
        case Json::value_t::number_unsigned: return "an integer out of range";
        case Json::value_t::number_float: return "a fraction";
        default: return "a value";
    }
}

// Field errors name the field and where its value lies, never the value: it may be the token.
class FieldReader {
public:
    // The raw text is kept only to turn keys into line and column positions; obj_ is a reference,
    // so the parsed document must outlive the reader.
    FieldReader(std::string_view text, const Json& obj) : text_(text), obj_(obj) {}

    SessionResult<std::uint64_t> unsigned_field(const char* key, std::uint64_t max) const {
        auto it = obj_.find(key);
        if (it == obj_.end()) return std::unexpected(missing(key));
        // Negative, fractional and too-large numbers all fail this one test; e.g. a version of
        // 4294967296 exceeds UINT32_MAX.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max) {
            return std::unexpected(SessionError::json(fmt::format(
                "invalid value for field `{}`: expected an unsigned integer, found {} at {}", key, kind_of(*it),
                json_position(text_, top_level_member_offset(text_, key)))));
        }
        return it->get<std::uint64_t>();
    }

    SessionResult<std::string> text_field(const char* key) const {
        auto it = obj_.find(key);
        if (it == obj_.end()) return std::unexpected(missing(key));
        if (!it->is_string()) return std::unexpected(wrong_type(key, "a string", *it));
        return it->get<std::string>();
    }

    SessionResult<std::optional<bool>> optional_bool(const char* key) const {
        auto it = obj_.find(key);
        // An absent key is no error: it becomes an empty optional, which parse turns into false.
        if (it == obj_.end()) return std::optional<bool>();
        if (!it->is_boolean()) return std::unexpected(wrong_type(key, "a boolean", *it));
        return std::optional<bool>(it->get<bool>());
    }

private:
    SessionError missing(const char* key) const {
        // A missing key has no place of its own, so the position is taken from the last token of
        // the text.
        return SessionError::json(
            fmt::format("missing field `{}` at {}", key, json_position(text_, last_token_offset(text_))));
    }
    SessionError wrong_type(const char* key, const char* expected, const Json& found) const {
        // The position is where the key's member lies in the top-level object, so the message
        // points at the value without printing it.
        return SessionError::json(fmt::format("invalid type for field `{}`: expected {}, found {} at {}", key, expected,
                                              kind_of(found),
                                              json_position(text_, top_level_member_offset(text_, key))));
    }

    std::string_view text_;
    const Json& obj_;
};

}  // namespace

SessionResult<fs::path> session_path(const Environment& env) {
    // QEL_SESSION_FILE wins over HOME. An empty variable counts as unset, so with both empty no
    // path can be resolved.
    if (auto v = env.non_empty("QEL_SESSION_FILE")) return fs::path(*v);
    if (auto home = env.non_empty("HOME")) return fs::path(*home) / ".config" / "qel" / "session.json";
    return std::unexpected(SessionError::no_session_path());
}

SessionResult<fs::path> config_dir(const Environment& env) {
    auto p = session_path(env);
    if (!p) return std::unexpected(p.error());
    // The config directory is the session file's own directory, so profiles and the marker follow
    // QEL_SESSION_FILE as well.
    return parent_dir_of(*p);
}

SessionResult<fs::path> profiles_dir(const Environment& env) {
    auto d = config_dir(env);
    if (!d) return std::unexpected(d.error());
    return *d / "sessions";
}

SessionResult<fs::path> profile_path(const Environment& env, std::string_view name) {
    auto d = profiles_dir(env);
    if (!d) return std::unexpected(d.error());
    // No '/' survives sanitizing, so the file always lands directly inside the profiles directory.
    return *d / (sanitize_profile_name(name) + ".json");
}

SessionResult<fs::path> active_marker_path(const Environment& env) {
    auto d = config_dir(env);
    if (!d) return std::unexpected(d.error());
    return *d / "active";
}

// Keeps ASCII letters, digits, '-', '.' and '_'; every other character becomes a single '-'.
std::string sanitize_profile_name(std::string_view name) {
    std::string out;
    std::size_t i = 0;
    while (i < name.size()) {
        auto c = static_cast<unsigned char>(name[i]);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
        if (keep) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        out += '-';
        // One '-' per character, not per byte: skip the continuation bytes of a UTF-8 sequence.
        ++i;
        // A lead byte of 0xC0 or above swallows the 10xxxxxx bytes after it, so the two bytes of
        // "é" give one '-'. A stray continuation byte gets its own '-'.
        if (c >= 0xC0) {
            while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
        }
    }
    // Leading and trailing dashes are trimmed first, then leading dots, with no second dash trim.
    // E.g. "../x" becomes "..-x" and then "-x". An empty, all-dash or all-dot name such as ".."
    // falls back to "session".
    std::size_t b = out.find_first_not_of('-');
    if (b == std::string::npos) return "session";
    std::size_t e = out.find_last_not_of('-');
    out = out.substr(b, e - b + 1);
    std::size_t dots = out.find_first_not_of('.');
    if (dots == std::string::npos) return "session";
    out.erase(0, dots);
    return out.empty() ? "session" : out;
}

std::string serialize(const Session& s) {
    Json j = Json::object();
    // version is written as held in memory, and load raises a version 1 file to 2, so a loaded
    // session is saved as 2.
    j["version"] = s.version;
    j["user_id"] = s.user_id;
    j["token"] = s.token;
    j["rails_host"] = s.rails_host;
    j["ws_host"] = s.ws_host;
    j["minted_at_unix_seconds"] = s.minted_at_unix_seconds;
    j["insecure"] = s.insecure;
    return dump_json_pretty(j);
}

SessionResult<Session> parse(std::string_view bytes) {
    auto doc = parse_strict_json(bytes, 128);
    if (!doc) return std::unexpected(SessionError::json(doc.error()));
    if (!doc->is_object()) {
        // A non-object document is described only by its kind and a position.
        return std::unexpected(SessionError::json(fmt::format("invalid type: expected a session object, found {} at {}",
                                                              kind_of(*doc),
                                                              json_position(bytes, top_level_member_offset(bytes, {})))));
    }
    const FieldReader fields(bytes, *doc);
    // Fields are read in a fixed order and the first failure is returned, so a file lacking both
    // token and ws_host reports token. Capping version at UINT32_MAX keeps the cast below from
    // truncating.
    auto version = fields.unsigned_field("version", UINT32_MAX);
    if (!version) return std::unexpected(version.error());
    auto user_id = fields.unsigned_field("user_id", UINT64_MAX);
    if (!user_id) return std::unexpected(user_id.error());
    auto token = fields.text_field("token");
    if (!token) return std::unexpected(token.error());
    auto rails = fields.text_field("rails_host");
    if (!rails) return std::unexpected(rails.error());
    auto ws = fields.text_field("ws_host");
    if (!ws) return std::unexpected(ws.error());
    auto minted = fields.unsigned_field("minted_at_unix_seconds", UINT64_MAX);
    if (!minted) return std::unexpected(minted.error());
    auto insecure = fields.optional_bool("insecure");
    if (!insecure) return std::unexpected(insecure.error());
    Session s;
    s.version = static_cast<std::uint32_t>(*version);
    s.user_id = *user_id;
    s.token = std::move(*token);
    s.rails_host = std::move(*rails);
    s.ws_host = std::move(*ws);
    s.minted_at_unix_seconds = *minted;
    // A file without "insecure" loads as false.
    s.insecure = insecure->value_or(false);
    return s;
}

SessionResult<std::optional<Session>> load(const fs::path& path) {
    bool missing = false;
    auto bytes = read_file(path, missing);
    if (!bytes) return std::unexpected(bytes.error());
    // A missing file gives an empty optional; unreadable or unparsable bytes give an error.
    if (missing) return std::optional<Session>();
    auto s = parse(*bytes);
    if (!s) return std::unexpected(s.error());
    // Only versions 1 and 2 are accepted, and both come back as 2. A version 3 file gives
    // unsupported_version(3, 2).
    if (s->version != 1 && s->version != 2) {
        return std::unexpected(SessionError::unsupported_version(s->version, 2));
    }
    s->version = 2;
    return std::optional<Session>(std::move(*s));
}

namespace {

// Handed to replace_file_atomically as the name prefix of its temporary files, and matched again
// by temp_file_pid during cleanup.
constexpr std::string_view kTempPrefix = ".session.json.tmp.";

// ".session.json.tmp.{pid}.{nanos}": the pid, when the name is exactly ours.
std::optional<pid_t> temp_file_pid(std::string_view name) {
    if (!name.starts_with(kTempPrefix)) return std::nullopt;
    name.remove_prefix(kTempPrefix.size());
    const auto dot = name.find('.');
    // Both parts must be non-empty runs of digits: ".session.json.tmp.123.456" gives 123, while
    // ".session.json.tmp.123." and ".session.json.tmp.x.1" give none.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    const auto digits = [](std::string_view t) {
        return t.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!digits(name.substr(0, dot)) || !digits(name.substr(dot + 1))) return std::nullopt;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + dot, pid);
    // from_chars fails on a pid too large for pid_t. Zero is refused too, since kill with pid 0
    // would probe the whole process group instead of one process.
    if (ec != std::errc() || end != name.data() + dot || pid <= 0) return std::nullopt;
    return pid;
}

// Signal 0 only checks whether the process exists. EPERM means it exists under another user, so it
// also counts as alive.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Unlike parent_dir_of, a bare file name maps to "." so the directory can be listed.
fs::path directory_of(const fs::path& path) {
    fs::path dir = path.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

}  // namespace

void set_sync_function_for_tests(SyncFunction sync) { runtime::set_file_sync_function_for_tests(sync); }

void remove_stale_temporaries(const fs::path& path) {
    const fs::path dir = directory_of(path);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // Cleanup is best effort: an unreadable directory, or an error partway through, ends it
    // quietly.
    if (ec) return;
    const uid_t me = ::geteuid();
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        const auto pid = temp_file_pid(name);
        // A live process (ours included) may be in the middle of its own save.
        if (!pid || process_alive(*pid)) continue;
        struct stat st {};
        // lstat does not follow links, so a symlink with a matching name is skipped. Only regular
        // files owned by this effective user are unlinked, and unlink's result is ignored.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
        ::unlink(it->path().c_str());
    }
}

SessionResult<std::monostate> replace_file(const fs::path& path, std::string_view bytes, mode_t mode) {
    // The directory must exist before the sweep lists it and before the temporary file is created
    // in it.
    if (auto r = ensure_parent(path); !r) return r;
    remove_stale_temporaries(path);
    // A nonzero error_code means failure; its value is reported as an errno.
    if (auto ec = runtime::replace_file_atomically(path, bytes, kTempPrefix, mode)) {
        return std::unexpected(errno_error(ec.value()));
    }
    return std::monostate{};
}

// The moved-from lock is left holding -1, so only one destructor closes the descriptor.
Lock::Lock(Lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Lock::~Lock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

SessionResult<Lock> lock(const fs::path& path) {
    // The lock file is "<path>.lock", e.g. "session.json.lock". O_NOFOLLOW makes open fail if a
    // symlink sits there, and the mode is 0600.
    if (auto r = ensure_parent(path); !r) return std::unexpected(r.error());
    fs::path lock_path = path;
    lock_path += ".lock";
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_error(errno));
    // flock blocks until the lock is free. A signal during the wait restarts it; any other error
    // closes the descriptor and is returned.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return std::unexpected(errno_error(err));
    }
    // On success the descriptor stays open, owned by the Lock, for as long as the lock is held.
    return Lock(fd);
}

SessionResult<std::monostate> save(const fs::path& path, const Session& session) {
    std::string buf;
    buf.reserve(128);
    buf = serialize(session);
    // Mode 0600 before the umask; the umask can only remove bits, so the token stays readable by
    // its owner alone.
    return replace_file(path, buf, 0600);
}

SessionResult<std::monostate> save_profile(const Environment& env, std::string_view name, const Session& session) {
    auto p = profile_path(env, name);
    if (!p) return std::unexpected(p.error());
    // The profile file gets the same atomic replace and 0600 mode as the main session file.
    return save(*p, session);
}

SessionResult<std::optional<std::string>> read_active(const Environment& env) {
    auto p = active_marker_path(env);
    if (!p) return std::unexpected(p.error());
    bool missing = false;
    // The marker is read under the same size and regular-file rules as a session file.
    auto bytes = read_file(*p, missing);
    if (!bytes) return std::unexpected(bytes.error());
    if (missing) return std::optional<std::string>();
    // Invalid UTF-8 is an error. Surrounding ASCII whitespace is trimmed, and a blank marker
    // counts as no active profile.
    if (!text::is_valid_utf8(*bytes)) return std::unexpected(SessionError::io("stream did not contain valid UTF-8"));
    std::string name(text::trim_ascii_space(*bytes));
    if (name.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(name));
}

SessionResult<std::monostate> write_active(const Environment& env, std::string_view name) {
    auto p = active_marker_path(env);
    if (!p) return std::unexpected(p.error());
    // The marker stores the sanitized name, not the raw one. Unlike session files it is written
    // with mode 0666 before the umask.
    return replace_file(*p, sanitize_profile_name(name), 0666);
}

SessionResult<bool> remove_file(const fs::path& path) {
    // unlink removes a symlink itself, not its target. ENOENT maps to false; every other errno is
    // an error.
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(errno_error(errno));
}

}  // namespace SessionStore

}  // namespace qel::cli
