#pragma once
// Capture files: raw bytes from the service written where the user asks, for offline decoding.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace qel::cli {

// Creates or truncates the file and writes every byte; the error is the system's message.
std::expected<void, std::string> write_capture_file(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace qel::cli
