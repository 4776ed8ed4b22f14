#pragma once
// Replacing a file as one step, for every file the program writes for its user (sessions, monitor
// profiles, the console history, the fleet monitor's files): readers see the old contents or the
// new, never a part, and a failure leaves the old file and no temporary file behind. Whatever sits
// at the path (a planted link, a FIFO, a device) is replaced by the rename, never opened.

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace qel::runtime {

// Writes `bytes` to a temporary file "{temp_prefix}{pid}.{nanos}" in the directory of `path`
// (opened O_CREAT|O_EXCL|O_NOFOLLOW with `mode`, 0600 unless said), syncs it, renames it over
// `path` and syncs the directory. INT, TERM and HUP wait meanwhile. The directory must exist: none is created.
// Returns the system error of the first step that failed.
std::error_code replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                        std::string_view temp_prefix, mode_t mode = 0600);

// Stands in for fsync(2) of the temporary file, so tests can fail a write half-way; nullptr
// restores fsync.
using FileSyncFunction = int (*)(int fd);
void set_file_sync_function_for_tests(FileSyncFunction sync);

}  // namespace qel::runtime
