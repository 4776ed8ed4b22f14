#pragma once
// What a hostile user of the same machine (or a mistake) leaves where the program reads or writes
// its own files: a FIFO, a link to an endless device, a file past a size limit, a link to another
// file. Header-only, for every test suite.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <utility>

namespace qel::fakes {

inline bool make_fifo(const std::filesystem::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }

inline bool link_to_dev_zero(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::create_symlink("/dev/zero", p, ec);
    return !ec;
}

// A file of `size` bytes that takes no room on disk (all zero bytes).
inline bool make_sparse_file(const std::filesystem::path& p, std::uint64_t size) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    return ok;
}

enum class Planted { Fifo, LinkToDevZero, PastLimit };

// Puts `what` at `p`: a PastLimit file is one byte larger than `limit`.
inline bool plant(Planted what, const std::filesystem::path& p, std::uint64_t limit = 0) {
    switch (what) {
        case Planted::Fifo: return make_fifo(p);
        case Planted::LinkToDevZero: return link_to_dev_zero(p);
        case Planted::PastLimit: return make_sparse_file(p, limit + 1);
    }
    return false;
}

inline std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Runs `act` on a thread of its own and tells whether it returned within `limit`. When it did not,
// it is taken to be blocked on the FIFO at `fifo` (opening it, or reading or writing it): the FIFO
// is opened at both ends to release it, so the test fails instead of hanging.
template <class F>
bool returns_without_blocking(const std::filesystem::path& fifo, F act,
                              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto done = std::async(std::launch::async, std::move(act));
    if (done.wait_for(limit) == std::future_status::ready) {
        done.get();
        return true;
    }
    // A released writer must not die of SIGPIPE once the read end closes.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // A released writer's bytes fit the pipe; a released reader sees the end once this closes.
    (void)done.wait_for(std::chrono::milliseconds(200));
    if (fd >= 0) ::close(fd);
    done.wait();
    ::sigaction(SIGPIPE, &previous, nullptr);
    return false;
}

}  // namespace qel::fakes
