#include "runtime/out_of_memory.hpp"

#include <unistd.h>

#include <cstdlib>
#include <new>

namespace qel::runtime {

namespace {

[[noreturn]] void out_of_memory() {
    static constexpr char kLine[] = "out of memory\n";
    // Nothing more can be done if standard error refuses the line.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    std::_Exit(1);
}

}  // namespace

void install_out_of_memory_handler() { std::set_new_handler(&out_of_memory); }

void allocation_failed() {
    if (const std::new_handler handler = std::get_new_handler()) handler();
    throw std::bad_alloc();
}

}  // namespace qel::runtime
