#pragma once
// Memory for the large arrays of one read (a decompressed payload, decoded columns): allocated
// without initialisation, and from 2 MiB up backed by transparent huge pages where the kernel
// offers them on request. A read of a million rows otherwise spends more time taking page
// faults on fresh 4 KiB pages than decoding into them.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

namespace qel::protocol {

namespace detail {
// From 2 MiB up a mapping of its own (outside the address sanitizer), smaller on the heap.
// Never null: an impossible size throws std::bad_alloc, a failed allocation is
// runtime::allocation_failed().
void* allocate_large(std::size_t count, std::size_t size);
void release_large(void* p, std::size_t bytes) noexcept;     // bytes as allocated: count * size
// The first `front` of the `bytes` allocated at p will not be read again.
void release_front(void* p, std::size_t bytes, std::size_t front) noexcept;
// A fresh mapping of at least `bytes`, aligned to a 2 MiB page, its whole 2 MiB pages offered
// huge pages.
void* map_large(std::size_t bytes);  // as allocate_large
void unmap_large(void* p, std::size_t bytes) noexcept;
struct FreeLarge {
    std::size_t bytes = 0;
    void operator()(void* p) const noexcept { release_large(p, bytes); }
};
}  // namespace detail

// Asks the kernel for huge pages over the 2 MiB pages that [p, p + bytes) covers whole.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// An array of trivially copyable values allocated without initialisation: the writer fills
// every element before anything reads it.
template <class T>
class PodArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    PodArray() = default;
    explicit PodArray(std::size_t n)
        : data_(n ? static_cast<T*>(detail::allocate_large(n, sizeof(T))) : nullptr, detail::FreeLarge{n * sizeof(T)}),
          size_(n) {}

    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    T& operator[](std::size_t i) { return data_.get()[i]; }
    const T& operator[](std::size_t i) const { return data_.get()[i]; }
    std::span<const T> span() const { return {data_.get(), size_}; }

    // The first `count` elements will not be read again: in a block of 2 MiB or more, the whole
    // 2 MiB pages among them go back to the system at once. Under the address sanitizer they
    // are poisoned instead, in a block of any size, so that a later read is caught.
    void release_front(std::size_t count) noexcept {
        detail::release_front(data_.get(), size_ * sizeof(T), std::min(count, size_) * sizeof(T));
    }

private:
    std::unique_ptr<T, detail::FreeLarge> data_;
    std::size_t size_ = 0;
};

}  // namespace qel::protocol
