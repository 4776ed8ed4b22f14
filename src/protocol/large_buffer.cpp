#include "protocol/large_buffer.hpp"

#include "runtime/out_of_memory.hpp"

#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <cstdint>

namespace qel::protocol {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kLarge = std::size_t{2} << 20;

// Under the address sanitizer large blocks stay on its heap, where overruns are caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapLarge = false;
#else
constexpr bool kMapLarge = true;
#endif

std::size_t huge_page_multiple(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }
}  // namespace

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
    if (bytes < kLarge) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHugePage - 1);
    // Advice only: where the kernel declines, the memory stays on ordinary pages.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

namespace detail {

void* map_large(std::size_t bytes) {
    if (bytes == 0 || bytes > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
    const std::size_t length = huge_page_multiple(bytes);
    // A huge page more than needed, then the unaligned head and the tail cut away.
    void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) runtime::allocation_failed();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const auto aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    ::munmap(reinterpret_cast<void*>(aligned + length), start + kHugePage - aligned);
    void* p = reinterpret_cast<void*>(aligned);
    // Huge pages over the 2 MiB pages that the block fills; its last, partial one stays on 4 KiB
    // pages, so a block is not rounded up in memory to a multiple of 2 MiB.
    if (const std::size_t whole = bytes & ~(kHugePage - 1); whole > 0) ::madvise(p, whole, MADV_HUGEPAGE);
    return p;
}

void unmap_large(void* p, std::size_t bytes) noexcept {
    if (p != nullptr) ::munmap(p, huge_page_multiple(bytes));
}

// A large block is a mapping of its own: memory freed earlier on the heap would be handed back
// with page tables left over, and the kernel would fault it in by the 4 KiB again.
void* allocate_large(std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) throw std::bad_alloc();
    const std::size_t bytes = count * size;
    if (kMapLarge && bytes >= kLarge) return map_large(bytes);
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) runtime::allocation_failed();
    advise_huge_pages(p, bytes);
    return p;
}

void release_large(void* p, std::size_t bytes) noexcept {
    if (kMapLarge && bytes >= kLarge) {
        unmap_large(p, bytes);
    } else {
#if defined(__SANITIZE_ADDRESS__)
        if (p != nullptr) ASAN_UNPOISON_MEMORY_REGION(p, bytes);
#endif
        std::free(p);
    }
}

void release_front(void* p, std::size_t bytes, std::size_t front) noexcept {
    if (p == nullptr) return;
#if defined(__SANITIZE_ADDRESS__)
    (void)bytes;
    ASAN_POISON_MEMORY_REGION(p, front);
#else
    // A mapping of its own, 2 MiB aligned: whole huge pages are freed at once, not split.
    const std::size_t whole = front & ~(kHugePage - 1);
    if (kMapLarge && bytes >= kLarge && whole > 0) ::madvise(p, whole, MADV_DONTNEED);
#endif
}

}  // namespace detail

}  // namespace qel::protocol
