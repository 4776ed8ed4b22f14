#pragma once
// Snappy raw blocks (no framing), as every frame and every IndexSerializer payload travels.
// A block's declared size is checked before any output is allocated: above MAX_DECOMPRESSED_BYTES,
// or above what a valid block of its length can produce, it is refused, so a few bytes cannot
// make us allocate gigabytes.

#include "protocol/codec.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace qel::protocol {

inline constexpr std::uint64_t MAX_DECOMPRESSED_BYTES = std::uint64_t{512} << 20;  // 512 MiB

// The compressor's or decompressor's complaint; each layer wraps it as its "snappy: {}" kind.
class SnappyError {
public:
    explicit SnappyError(std::string detail) : detail_(std::move(detail)) {}
    const std::string& message() const { return detail_; }
    bool operator==(const SnappyError&) const = default;

private:
    std::string detail_;
};

// Decompresses one raw block. Fails on a header that cannot be read, a declared size above
// `ceiling`, or a block that does not decode to exactly the declared size.
std::expected<Bytes, SnappyError> snappy_decompress(ByteView block, std::uint64_t ceiling = MAX_DECOMPRESSED_BYTES);

// As snappy_decompress, appending to `out`; on failure `out` is left as it was.
std::expected<void, SnappyError> snappy_decompress_append(ByteView block, Bytes& out,
                                                          std::uint64_t ceiling = MAX_DECOMPRESSED_BYTES);

// The two steps of snappy_decompress for a caller that owns the output memory: the declared
// size, checked as above, then the block decompressed into exactly that many bytes at `out`.
std::expected<std::size_t, SnappyError> snappy_checked_length(ByteView block,
                                                              std::uint64_t ceiling = MAX_DECOMPRESSED_BYTES);
std::expected<void, SnappyError> snappy_decompress_into(ByteView block, std::uint8_t* out);

// The uncompressed length that a block's header announces, read from the block's first bytes
// alone (a prefix will do); nullopt while the header is incomplete or unreadable. Nothing else
// of the block is checked: a hint for sizing buffers, not a promise.
std::optional<std::uint64_t> snappy_declared_length(ByteView prefix);
// The largest block that `plain_len` bytes can compress to.
std::uint64_t snappy_max_compressed_length(std::uint64_t plain_len);

// Compresses `plain` as one raw block; fails only for input of 4 GiB or more, which the
// block's 32-bit length header cannot describe.
std::expected<Bytes, SnappyError> snappy_compress(ByteView plain);

}  // namespace qel::protocol
