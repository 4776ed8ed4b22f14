/*
 * Reads a whole file into a string, after checking on the open descriptor that it is a regular
 * file within a byte limit. Every failure is returned as a FileReadError rather than thrown.
 * Failures after open go through the fail lambda, which closes the descriptor; success closes it
 * before returning. FileReadError's missing() and reason() turn a failure into a yes/no for an
 * absent file, or into a line of text.
 */
#include "runtime/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qel::runtime {

bool FileReadError::missing() const { return kind == Kind::System && error == ENOENT; }

std::string FileReadError::reason() const {
    switch (kind) {
        case Kind::NotRegular: return "not a regular file";
        case Kind::TooLarge: return "file is larger than " + std::to_string(limit) + " bytes";
        case Kind::System: break;
    }
    return std::error_code(error, std::generic_category()).message();
}

std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                            std::uint64_t max_bytes) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // Open failed, so there is no descriptor to close; an ENOENT stored here is what missing()
    // reports.
    if (fd < 0) return std::unexpected(FileReadError{FileReadError::Kind::System, errno, {}, 0});
    auto fail = [fd](FileReadError e) -> std::expected<std::string, FileReadError> {
        ::close(fd);
        return std::unexpected(e);
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail({FileReadError::Kind::System, errno, {}, 0});
    // The check is made on the descriptor, not on the path, so the file checked is the file that
    // is read; a FIFO or a device stops here before any read.
    if (!S_ISREG(st.st_mode)) return fail({FileReadError::Kind::NotRegular, 0, {}, 0});
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes) return fail({FileReadError::Kind::TooLarge, 0, size, max_bytes});

    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is retried rather than reported.
            if (errno == EINTR) continue;
            return fail({FileReadError::Kind::System, errno, {}, 0});
        }
        if (n == 0) break;
        // The file grew after fstat.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
            // No size is given, because the growth is only known up to this chunk.
            return fail({FileReadError::Kind::TooLarge, 0, std::nullopt, max_bytes});
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace qel::runtime
