#pragma once
// Capture files: the raw bytes of a reply (a schema catalogue, a universe blob) written to the path
// a command's capture option names, for offline decoding. Shared by `schema` and `universe`.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace qel::cli {

// Creates or truncates the file and writes every byte; the error is the system's message.
std::expected<void, std::string> write_capture_file(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace qel::cli
