#pragma once
// The session file, the saved profiles beside it and the active-profile marker. Free functions
// without state: every call resolves its paths afresh from the environment it is given
// (QEL_SESSION_FILE, else HOME).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <sys/types.h>

namespace qel::cli {

class Environment;

struct Session {
    std::uint32_t version = 2;
    std::uint64_t user_id = 0;
    std::string token;
    std::string rails_host;
    std::string ws_host;
    std::uint64_t minted_at_unix_seconds = 0;
    bool insecure = false;

    bool operator==(const Session&) const = default;
};

class SessionError {
public:
    enum class Kind { Io, Json, UnsupportedVersion, NoSessionPath, ClusterGuard };

    static SessionError io(std::string description);
    static SessionError io(const std::error_code& ec);
    static SessionError json(std::string message);
    static SessionError unsupported_version(std::uint64_t found, std::uint32_t expected = 2);
    static SessionError no_session_path();
    static SessionError cluster_guard(std::string existing_rails, std::string existing_ws,
                                      std::string requested_rails, std::string requested_ws);

    Kind kind() const { return kind_; }
    std::string message() const;

private:
    Kind kind_ = Kind::Io;
    std::string text_;             // Io description, Json message
    std::uint64_t found_ = 0;      // UnsupportedVersion
    std::uint32_t expected_ = 2;
    std::string hosts_[4];         // ClusterGuard
};

template <class T>
using SessionResult = std::expected<T, SessionError>;

namespace SessionStore {

// Session files, profiles and the marker are read only when they are regular files of at most
// this size.
inline constexpr std::uint64_t kMaxSessionFileBytes = 1024 * 1024;

SessionResult<std::filesystem::path> session_path(const Environment& env);
SessionResult<std::filesystem::path> config_dir(const Environment& env);
SessionResult<std::filesystem::path> profiles_dir(const Environment& env);
SessionResult<std::filesystem::path> profile_path(const Environment& env, std::string_view name);
SessionResult<std::filesystem::path> active_marker_path(const Environment& env);
std::string sanitize_profile_name(std::string_view name);

// None when the file does not exist. Parse errors name a line and column, never the contents.
SessionResult<std::optional<Session>> load(const std::filesystem::path& path);
// Replaces the file atomically with replace_file, mode 0600.
SessionResult<std::monostate> save(const std::filesystem::path& path, const Session& session);
SessionResult<std::monostate> save_profile(const Environment& env, std::string_view name, const Session& session);
SessionResult<std::optional<std::string>> read_active(const Environment& env);
// Replaced like a session file, so a crash never leaves half a name and a link planted at the
// marker is replaced, not written through.
SessionResult<std::monostate> write_active(const Environment& env, std::string_view name);
// Replaces the file atomically: a private temporary file in the same directory (O_EXCL|O_NOFOLLOW,
// `mode` before the umask), synced, renamed over the target, the directory synced. INT, TERM and
// HUP wait until that is done. A failure leaves the old file untouched and no temporary file
// behind; temporary files that crashed processes left beside the target are removed first.
SessionResult<std::monostate> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);
// True when removed, false when there was no such file.
SessionResult<bool> remove_file(const std::filesystem::path& path);
// Removes the temporary files of saves beside `path` whose process is gone (our name pattern,
// regular files owned by this user). Best effort: errors are ignored.
void remove_stale_temporaries(const std::filesystem::path& path);

// An exclusive advisory lock on "<file>.lock" beside a session file, held until destroyed.
// Writers that must check the stored session and replace it as one step take it around both.
class Lock {
public:
    Lock(Lock&& other) noexcept;
    Lock& operator=(Lock&&) = delete;
    ~Lock();

private:
    friend SessionResult<Lock> lock(const std::filesystem::path& path);
    explicit Lock(int fd) : fd_(fd) {}
    int fd_;
};
// Waits for the lock of the session file at `path`.
SessionResult<Lock> lock(const std::filesystem::path& path);

// Stands in for fsync(2) of the temporary file of a save, so tests can act in the middle of
// one; nullptr restores fsync.
using SyncFunction = int (*)(int fd);
void set_sync_function_for_tests(SyncFunction sync);

// The exact bytes of a session file: two-space layout, no newline at the end.
std::string serialize(const Session& session);
// Reads the bytes of a session file under the strict rules (no version check).
SessionResult<Session> parse(std::string_view bytes);

}  // namespace SessionStore

}  // namespace qel::cli
