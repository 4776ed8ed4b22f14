#include "runtime/out_of_memory.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace qel::runtime {

namespace {

std::atomic<void (*)()> g_before_exit{nullptr};

[[noreturn]] void out_of_memory() {
    // Before the line, so that it lands on the screen given back, not on one about to go.
    if (auto before_exit = g_before_exit.load()) before_exit();
    static constexpr char kLine[] = "out of memory\n";
    // Nothing more can be done if standard error refuses the line.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    std::_Exit(1);
}

}  // namespace

void install_out_of_memory_handler(void (*before_exit)()) {
    g_before_exit = before_exit;
    std::set_new_handler(&out_of_memory);
}

void allocation_failed() {
    if (const std::new_handler handler = std::get_new_handler()) handler();
    throw std::bad_alloc();
}

void thread_start_failed(const std::system_error& error) {
    if (const std::new_handler handler = std::get_new_handler()) handler();
    throw error;
}

}  // namespace qel::runtime
