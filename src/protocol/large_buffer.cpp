#include "protocol/large_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace qel::protocol {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kLarge = std::size_t{2} << 20;
}  // namespace

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
    if (bytes < kLarge) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHugePage - 1);
    // Advice only: where the kernel declines, the memory stays on ordinary pages.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

namespace detail {

void* allocate_large(std::size_t count, std::size_t size) {
    if (count > SIZE_MAX / size) throw std::bad_alloc();
    const std::size_t bytes = count * size;
    void* p = nullptr;
    if (bytes >= kLarge) {
        p = std::aligned_alloc(kHugePage, (bytes + kHugePage - 1) & ~(kHugePage - 1));
        if (p != nullptr) advise_huge_pages(p, bytes);
    } else {
        p = std::malloc(bytes);
    }
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace detail

}  // namespace qel::protocol
