#include "runtime/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

namespace qel::runtime {

namespace fs = std::filesystem;

namespace {

std::atomic<FileSyncFunction> g_sync{nullptr};

int sync_file(int fd) {
    FileSyncFunction f = g_sync.load();
    return f != nullptr ? f(fd) : ::fsync(fd);
}

std::error_code errno_code(int err) { return std::error_code(err, std::generic_category()); }

// INT, TERM and HUP wait while a replacement is between its open and its rename, so an
// interrupted write leaves either the old file or the new one, and no temporary file. Other
// threads never take these signals (see BlockingPool), so they stay pending until it is done.
class TerminationSignalsHeld {
public:
    TerminationSignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~TerminationSignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
    TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;

private:
    sigset_t previous_;
};

fs::path directory_of(const fs::path& path) {
    fs::path dir = path.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

}  // namespace

void set_file_sync_function_for_tests(FileSyncFunction sync) { g_sync.store(sync); }

std::error_code replace_file_atomically(const fs::path& path, std::string_view bytes, std::string_view temp_prefix,
                                        mode_t mode) {
    std::uint64_t nanos = 0;
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() > 0) {
        nanos = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    }
    const fs::path tmp =
        directory_of(path) / (std::string(temp_prefix) + std::to_string(::getpid()) + "." + std::to_string(nanos));

    TerminationSignalsHeld held;
    // O_EXCL|O_NOFOLLOW: never write through a link or into a file someone else prepared.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errno_code(errno);
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return errno_code(err);
    };
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) return fail(EIO);
        off += static_cast<std::size_t>(n);
    }
    if (sync_file(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return errno_code(err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return errno_code(err);
    }
    // The rename is durable only once the directory is. Some file systems cannot sync a
    // directory; the file is in place all the same, so that is not a failure.
    if (int dir_fd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
        (void)::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

}  // namespace qel::runtime
