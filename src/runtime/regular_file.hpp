#pragma once
// Reading a small file the program keeps for its user (session, console history, node
// configuration, monitor profile). The file is opened without blocking and checked before a byte
// is read: a FIFO in its place would hang the command, a device such as /dev/zero or a huge file
// would take its memory. Links are followed, as for any file the user names.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qel::runtime {

struct FileReadError {
    enum class Kind { System, NotRegular, TooLarge };

    Kind kind = Kind::System;
    int error = 0;                      // System: the errno of the call that failed
    std::optional<std::uint64_t> size;  // TooLarge: the size fstat gave; none when the file grew while read
    std::uint64_t limit = 0;            // TooLarge

    // No file at the path (or a dangling link): for most callers no error at all.
    bool missing() const;
    // "not a regular file", "file is larger than {limit} bytes", or the system's message.
    std::string reason() const;
};

// The whole file, when it is a regular file of at most `max_bytes` bytes.
std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                            std::uint64_t max_bytes);

}  // namespace qel::runtime
