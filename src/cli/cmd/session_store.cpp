/*
 * Finds, reads, checks, writes and removes the CLI's session file, its saved profiles and the
 * marker that names the active profile. Every path comes from session_path: `QEL_SESSION_FILE` if
 * it is set, otherwise `$HOME/.config/qel/session.json`. Profiles live in a `sessions` directory
 * beside that file, and the marker is a file named `active` in the same place. serialize writes a
 * session as pretty JSON, and parse reads it back with a strict parser and a type check on each
 * field. load accepts versions 1 and 2, and save replaces a file through a synced temporary file
 * that is then renamed over it. Failures come back as SessionError values, and message() turns
 * each kind into text for the user.
 */
#include "cli/cmd/session_store.hpp"

#include "cli/json_envelope.hpp"
#include "cli/strict_json.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qel::cli {

namespace fs = std::filesystem;

// Each factory fills only the fields its kind uses, and message() reads only those fields for that
// kind.
SessionError SessionError::io(std::string description) {
    SessionError e;
    e.kind_ = Kind::Io;
    e.text_ = std::move(description);
    return e;
}

// Formats the error as the system's message text followed by the numeric code in parentheses, so
// every io error built from errno reads the same way.
SessionError SessionError::io(const std::error_code& ec) {
    return io(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

SessionError SessionError::json(std::string message) {
    SessionError e;
    e.kind_ = Kind::Json;
    e.text_ = std::move(message);
    return e;
}

// expected is the newest version this code writes. load passes 2 here, so a file holding version 3
// reports "version 3 … (expected 2)".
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

// The order of hosts_ is fixed: existing rails, existing ws, requested rails, requested ws.
// message() prints them in that order as two pairs.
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
    // Reached only when kind_ holds a value outside the enumerators, in which case the message is
    // empty.
    return {};
}

namespace SessionStore {

namespace {

// An unset variable and an empty one are treated the same way, so `QEL_SESSION_FILE=` falls
// through to the `$HOME` location.
std::optional<std::string> env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

SessionError errno_error(int err) { return SessionError::io(std::error_code(err, std::generic_category())); }

// The root and the empty path both give "." here. A bare file name such as `session.json` gives
// its empty parent, so the profile directory then becomes the relative path `sessions`.
fs::path parent_dir_of(const fs::path& path) {
    if (!path.has_relative_path()) return ".";  // the root, or an empty path
    return path.parent_path();
}

// Returns success with nothing created when the path has no directory part. create_directories
// also succeeds when the directories already exist.
SessionResult<std::monostate> ensure_parent(const fs::path& path) {
    fs::path dir = path.parent_path();
    if (dir.empty()) return std::monostate{};
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(SessionError::io(ec));
    return std::monostate{};
}

// An absent file (ENOENT) sets missing and returns an empty string with success, which callers
// must tell apart from an empty file (missing stays false). Reading goes in 8 KiB chunks and
// retries after EINTR.
SessionResult<std::string> read_file(const fs::path& path, bool& missing) {
    missing = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            missing = true;
            return std::string();
        }
        return std::unexpected(errno_error(errno));
    }
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is copied before close, because close may overwrite it.
            int err = errno;
            ::close(fd);
            return std::unexpected(errno_error(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Takes the sequence length from the lead byte: 0xxxxxxx is 1 byte, 110xxxxx is 2, 1110xxxx is 3
// and 11110xxx is 4. Any other lead, including a stray continuation byte, fails. For example, C3
// A9 gives 0xC3>>5 == 6, so the length is 2, and 0xA9&0xC0 == 0x80 passes.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // A sequence cut off by the end of the input fails as well.
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

// Strips ASCII whitespace from both ends. write_active writes no newline, but a marker edited by
// hand may end with one.
std::string trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Rejects a missing key, a negative number, a float, a non-number, or a value above max. For
// example, version 4294967296 with max UINT32_MAX fails, and so does -1, because a negative
// integer is not stored as unsigned.
SessionResult<std::uint64_t> read_unsigned(const Json& obj, const char* key, std::uint64_t max) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::unexpected(SessionError::json(fmt::format("missing field `{}`", key)));
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max) {
        return std::unexpected(SessionError::json(
            fmt::format("invalid value for field `{}`: expected an unsigned integer, found {}", key, dump_json(*it))));
    }
    return it->get<std::uint64_t>();
}

// A missing key and a wrong type give different messages, and both name the key.
SessionResult<std::string> read_text(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::unexpected(SessionError::json(fmt::format("missing field `{}`", key)));
    if (!it->is_string()) {
        return std::unexpected(SessionError::json(
            fmt::format("invalid type for field `{}`: expected a string, found {}", key, dump_json(*it))));
    }
    return it->get<std::string>();
}

}  // namespace

// The profile directory and the marker are derived from this path, so setting `QEL_SESSION_FILE`
// moves them to that file's directory too.
SessionResult<fs::path> session_path() {
    if (auto v = env_nonempty("QEL_SESSION_FILE")) return fs::path(*v);
    if (auto home = env_nonempty("HOME")) return fs::path(*home) / ".config" / "qel" / "session.json";
    return std::unexpected(SessionError::no_session_path());
}

SessionResult<fs::path> config_dir() {
    auto p = session_path();
    if (!p) return std::unexpected(p.error());
    return parent_dir_of(*p);
}

SessionResult<fs::path> profiles_dir() {
    auto d = config_dir();
    if (!d) return std::unexpected(d.error());
    return *d / "sessions";
}

// The name is always passed through sanitize_profile_name, so the file name cannot contain a path
// separator.
SessionResult<fs::path> profile_path(std::string_view name) {
    auto d = profiles_dir();
    if (!d) return std::unexpected(d.error());
    return *d / (sanitize_profile_name(name) + ".json");
}

SessionResult<fs::path> active_marker_path() {
    auto d = config_dir();
    if (!d) return std::unexpected(d.error());
    return *d / "active";
}

// Keeps ASCII letters, digits, '-', '.' and '_', and turns every other character into a single
// '-'. It then trims '-' from both ends and strips leading '.', falling back to "session" when
// nothing is left. For example, "my prod/é" becomes "my-prod--" and then "my-prod". Because the
// dots are stripped after the dashes are trimmed, "../x" becomes "..-x" and then "-x".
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
        // Only a lead byte (0xC0 or above) swallows the continuation bytes after it. A stray
        // continuation byte gets its own '-'.
        if (c >= 0xC0) {
            while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
        }
    }
    std::size_t b = out.find_first_not_of('-');
    // An empty name, or one made only of replaced characters, falls back to "session".
    if (b == std::string::npos) return "session";
    std::size_t e = out.find_last_not_of('-');
    out = out.substr(b, e - b + 1);
    std::size_t dots = out.find_first_not_of('.');
    // A name made only of dots, such as "..", also falls back to "session".
    if (dots == std::string::npos) return "session";
    out.erase(0, dots);
    return out.empty() ? "session" : out;
}

// Writes all seven fields, including the token and the insecure flag; parse reads back exactly
// these keys.
std::string serialize(const Session& s) {
    Json j = Json::object();
    j["version"] = s.version;
    j["user_id"] = s.user_id;
    j["token"] = s.token;
    j["rails_host"] = s.rails_host;
    j["ws_host"] = s.ws_host;
    j["minted_at_unix_seconds"] = s.minted_at_unix_seconds;
    j["insecure"] = s.insecure;
    return dump_json_pretty(j);
}

// The document must be an object. The six required fields are checked in a fixed order, and the
// first failure is the one returned. `insecure` is optional, and the Session default stays when it
// is absent. Keys that are not looked up are not read.
SessionResult<Session> parse(std::string_view bytes) {
    auto doc = parse_strict_json(bytes, 128);
    if (!doc) return std::unexpected(SessionError::json(doc.error()));
    if (!doc->is_object()) {
        return std::unexpected(SessionError::json("invalid type: expected a session object, found " +
                                                  std::string(doc->type_name())));
    }
    Session s;
    auto version = read_unsigned(*doc, "version", UINT32_MAX);
    if (!version) return std::unexpected(version.error());
    auto user_id = read_unsigned(*doc, "user_id", UINT64_MAX);
    if (!user_id) return std::unexpected(user_id.error());
    auto token = read_text(*doc, "token");
    if (!token) return std::unexpected(token.error());
    auto rails = read_text(*doc, "rails_host");
    if (!rails) return std::unexpected(rails.error());
    auto ws = read_text(*doc, "ws_host");
    if (!ws) return std::unexpected(ws.error());
    auto minted = read_unsigned(*doc, "minted_at_unix_seconds", UINT64_MAX);
    if (!minted) return std::unexpected(minted.error());
    // The cast cannot truncate, because read_unsigned already capped version at UINT32_MAX.
    s.version = static_cast<std::uint32_t>(*version);
    s.user_id = *user_id;
    s.token = std::move(*token);
    s.rails_host = std::move(*rails);
    s.ws_host = std::move(*ws);
    s.minted_at_unix_seconds = *minted;
    if (auto it = doc->find("insecure"); it != doc->end()) {
        if (!it->is_boolean()) {
            return std::unexpected(SessionError::json("invalid type for field `insecure`: expected a boolean, found " +
                                                      dump_json(*it)));
        }
        s.insecure = it->get<bool>();
    }
    return s;
}

// An absent file gives success with an empty optional, so callers can tell "no session yet" from
// an error. Versions 1 and 2 are both accepted, and the result always says 2, so the next save
// writes the file as version 2.
SessionResult<std::optional<Session>> load(const fs::path& path) {
    bool missing = false;
    auto bytes = read_file(path, missing);
    if (!bytes) return std::unexpected(bytes.error());
    if (missing) return std::optional<Session>();
    auto s = parse(*bytes);
    if (!s) return std::unexpected(s.error());
    if (s->version != 1 && s->version != 2) {
        return std::unexpected(SessionError::unsupported_version(s->version, 2));
    }
    s->version = 2;
    return std::optional<Session>(std::move(*s));
}

// Writes a temporary file in the target's own directory, so the rename stays on one filesystem.
// The file name carries the pid and the clock in nanoseconds, and it is created with mode 0600. It
// is fsynced before the rename, so the new bytes are on disk before the name points at them. On
// every failure after creation, the temporary file is unlinked and the target is left as it was.
SessionResult<std::monostate> save(const fs::path& path, const Session& session) {
    if (auto r = ensure_parent(path); !r) return r;
    std::string buf;
    buf.reserve(128);
    buf = serialize(session);

    std::uint64_t nanos = 0;
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // If the clock reads at or before the epoch, nanos stays 0 and the pid alone keeps the name
    // distinct.
    if (since.count() > 0) nanos = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    fs::path tmp = path.parent_path() / fmt::format(".session.json.tmp.{}.{}", ::getpid(), nanos);

    // O_EXCL|O_NOFOLLOW: never write through a link or into a file someone else prepared.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_error(errno));
    auto fail = [&](SessionError e) -> SessionResult<std::monostate> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(e));
    };
    std::size_t off = 0;
    while (off < buf.size()) {
        ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_error(errno));
        }
        // A write that returns zero bytes is treated as an error, because the loop would otherwise
        // never end.
        if (n == 0) return fail(SessionError::io("failed to write whole buffer"));
        off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno_error(errno));
    // Errors from close are checked, since a failed write can show up only at close.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(errno_error(err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(errno_error(err));
    }
    return std::monostate{};
}

// The profile file name comes from the sanitized name, so for example "my prod" is saved as
// `sessions/my-prod.json`.
SessionResult<std::monostate> save_profile(std::string_view name, const Session& session) {
    auto p = profile_path(name);
    if (!p) return std::unexpected(p.error());
    return save(*p, session);
}

// Returns an empty optional when the marker is missing or holds only whitespace, and otherwise the
// trimmed name. Invalid UTF-8 is an error rather than being treated as no marker.
SessionResult<std::optional<std::string>> read_active() {
    auto p = active_marker_path();
    if (!p) return std::unexpected(p.error());
    bool missing = false;
    auto bytes = read_file(*p, missing);
    if (!bytes) return std::unexpected(bytes.error());
    if (missing) return std::optional<std::string>();
    if (!valid_utf8(*bytes)) return std::unexpected(SessionError::io("stream did not contain valid UTF-8"));
    std::string name = trim(*bytes);
    if (name.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(name));
}

// Stores the sanitized name with no trailing newline, truncating the marker in place rather than
// going through a temporary file.
SessionResult<std::monostate> write_active(std::string_view name) {
    auto p = active_marker_path();
    if (!p) return std::unexpected(p.error());
    if (auto r = ensure_parent(*p); !r) return r;
    std::string content = sanitize_profile_name(name);
    int fd = ::open(p->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(errno_error(errno));
    std::size_t off = 0;
    while (off < content.size()) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes is reported as EIO so the loop ends.
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            return std::unexpected(errno_error(err));
        }
        off += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return std::monostate{};
}

// Returns true when the file was removed and false when it was already absent, so callers can
// report "nothing to remove" without failing. Any other errno becomes an error.
SessionResult<bool> remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(errno_error(errno));
}

}  // namespace SessionStore

}  // namespace qel::cli
