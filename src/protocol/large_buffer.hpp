#pragma once
// Memory for the large arrays of one read (a decompressed payload, decoded columns): allocated
// without initialisation, and from 2 MiB up backed by transparent huge pages where the kernel
// offers them on request. A read of a million rows otherwise spends more time taking page
// faults on fresh 4 KiB pages than decoding into them.

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

namespace qel::protocol {

namespace detail {
void* allocate_large(std::size_t count, std::size_t size);  // never null; throws std::bad_alloc
struct FreeLarge {
    void operator()(void* p) const noexcept { std::free(p); }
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
        : data_(n ? static_cast<T*>(detail::allocate_large(n, sizeof(T))) : nullptr), size_(n) {}

    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    T& operator[](std::size_t i) { return data_.get()[i]; }
    const T& operator[](std::size_t i) const { return data_.get()[i]; }
    std::span<const T> span() const { return {data_.get(), size_}; }

private:
    std::unique_ptr<T, detail::FreeLarge> data_;
    std::size_t size_ = 0;
};

}  // namespace qel::protocol
