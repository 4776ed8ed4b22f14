#include "protocol/snappy_block.hpp"

#include <fmt/format.h>
#include <snappy.h>

#include <limits>

namespace qel::protocol {

std::expected<std::size_t, SnappyError> snappy_checked_length(ByteView block, std::uint64_t ceiling) {
    const auto* src = reinterpret_cast<const char*>(block.data());
    std::size_t declared = 0;
    if (!snappy::GetUncompressedLength(src, block.size(), &declared)) {
        return std::unexpected(SnappyError("invalid block: unreadable length header"));
    }
    if (declared > ceiling) {
        return std::unexpected(SnappyError(
            fmt::format("declared uncompressed length {} exceeds the safety ceiling ({} bytes)", declared, ceiling)));
    }
    // No element of the format expands more than 64 bytes out of 3 (a copy with a two-byte
    // offset), so a valid block never declares more than 22 times its own size. Checking that
    // bound validates the header before anything is allocated; the rest of the block is
    // checked as it is decompressed, and the output buffer cannot be overrun.
    if (declared / 22 > block.size()) {
        return std::unexpected(SnappyError("invalid block: corrupt or truncated input"));
    }
    return declared;
}

std::expected<void, SnappyError> snappy_decompress_into(ByteView block, std::uint8_t* out) {
    if (!snappy::RawUncompress(reinterpret_cast<const char*>(block.data()), block.size(), reinterpret_cast<char*>(out))) {
        return std::unexpected(SnappyError("invalid block: corrupt or truncated input"));
    }
    return {};
}

std::expected<void, SnappyError> snappy_decompress_append(ByteView block, Bytes& out, std::uint64_t ceiling) {
    auto declared = snappy_checked_length(block, ceiling);
    if (!declared) return std::unexpected(declared.error());
    const std::size_t old = out.size();
    out.resize(old + *declared);
    if (auto r = snappy_decompress_into(block, out.data() + old); !r) {
        out.resize(old);
        return r;
    }
    return {};
}

std::expected<Bytes, SnappyError> snappy_decompress(ByteView block, std::uint64_t ceiling) {
    Bytes out;
    auto r = snappy_decompress_append(block, out, ceiling);
    if (!r) return std::unexpected(r.error());
    return out;
}

std::optional<std::uint64_t> snappy_declared_length(ByteView prefix) {
    std::size_t declared = 0;
    if (!snappy::GetUncompressedLength(reinterpret_cast<const char*>(prefix.data()), prefix.size(), &declared)) {
        return std::nullopt;
    }
    return declared;
}

std::uint64_t snappy_max_compressed_length(std::uint64_t plain_len) {
    if (plain_len > UINT32_MAX) return UINT64_MAX;
    return snappy::MaxCompressedLength(static_cast<std::size_t>(plain_len));
}

std::expected<Bytes, SnappyError> snappy_compress(ByteView plain) {
    if (plain.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(SnappyError(fmt::format("input of {} bytes is too large for one block", plain.size())));
    }
    Bytes out(snappy::MaxCompressedLength(plain.size()));
    std::size_t n = 0;
    snappy::RawCompress(reinterpret_cast<const char*>(plain.data()), plain.size(), reinterpret_cast<char*>(out.data()),
                        &n);
    out.resize(n);
    return out;
}

}  // namespace qel::protocol
