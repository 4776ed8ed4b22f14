/*
 * Checks detail::map_large and unmap_large, which hand out and take back blocks in whole 2 MiB
 * units given the same byte count, their std::bad_alloc on sizes that cannot be met, and PodArray
 * keeping its elements through moves.
 */
#include "protocol/large_buffer.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

using namespace qel::protocol;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// msync fails with ENOMEM on any page that is not mapped, so a zero return means the whole range
// is mapped.
bool mapped(const void* p, std::size_t bytes) {
    return ::msync(const_cast<void*>(p), bytes, MS_ASYNC) == 0;
}

}  // namespace

// Each block is its own mapping: 2 MiB aligned, zeroed, writable to its last byte, and gone
// once released.
TEST(LargeBuffer, MappedBlocksAreAlignedFreshAndReleasedWhole) {
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{4096}, 2 * kMiB - 1, 2 * kMiB, 2 * kMiB + 1,
                                    5 * kMiB + 123, 64 * kMiB}) {
        SCOPED_TRACE(bytes);
        auto* p = static_cast<unsigned char*>(detail::map_large(bytes));
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % (2 * kMiB), 0u);
        // bytes rounded up to 2 MiB units: 1 gives 2 MiB, and 2 MiB + 1 gives 4 MiB. The write to
        // length - 1 shows the tail past bytes is mapped too.
        const std::size_t length = (bytes + 2 * kMiB - 1) / (2 * kMiB) * (2 * kMiB);
        EXPECT_TRUE(mapped(p, length));
        EXPECT_EQ(p[0], 0);
        EXPECT_EQ(p[bytes - 1], 0);
        p[0] = 1;
        p[bytes - 1] = 2;
        p[length - 1] = 3;
        detail::unmap_large(p, bytes);
        EXPECT_FALSE(mapped(p, 4096));
        EXPECT_FALSE(mapped(p + length - 4096, 4096));
    }
}

TEST(LargeBuffer, ImpossibleSizesThrowBadAlloc) {
    EXPECT_THROW(detail::allocate_large(SIZE_MAX / 4 + 1, 8), std::bad_alloc);
    // Rounding this up to a 2 MiB multiple would wrap past SIZE_MAX.
    EXPECT_THROW(detail::map_large(SIZE_MAX - kMiB), std::bad_alloc);
    EXPECT_THROW(detail::map_large(0), std::bad_alloc);
}

// Small and large arrays alike: every element written and read back, through moves.
TEST(LargeBuffer, PodArraysOnEitherSideOfTheMappingThreshold) {
    // kMiB / 8 * 2 eight-byte elements is exactly 2 MiB, so these two sizes sit one element apart
    // around it.
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, kMiB / 8 * 2 - 1,
                                kMiB / 8 * 2, 3 * kMiB + 5}) {
        SCOPED_TRACE(n);
        PodArray<std::uint64_t> a(n);
        ASSERT_EQ(a.size(), n);
        for (std::size_t i = 0; i < n; ++i) a[i] = i * 3;
        PodArray<std::uint64_t> b(std::move(a));
        PodArray<std::uint64_t> c(1);
        c = std::move(b);
        ASSERT_EQ(c.size(), n);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < n; ++i) wrong += c[i] != i * 3;
        EXPECT_EQ(wrong, 0u);
    }
}
