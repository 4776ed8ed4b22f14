#pragma once
// Running out of memory, on any thread, ends the process with the line "out of memory" on
// standard error and status 1: no command can go on without the memory it asked for, and an
// uncaught std::bad_alloc would abort the process instead. A thread that cannot be started ends
// the same way: what ran out is the address space for its stack, or the process's share of
// threads, and the work it was for cannot be done without it.

#include <system_error>

namespace qel::runtime {

// Installs the new-handler that does so. The line is written with write(2) and the process ends
// through _Exit: nothing is allocated, flushed or unwound once memory is gone. `before_exit`, when
// given, runs first, on the thread that ran out, so that what the process took from outside (the
// terminal) is given back before the line is written; like a signal handler, it may only make
// async-signal-safe calls and must allocate nothing.
void install_out_of_memory_handler(void (*before_exit)() = nullptr);

// For allocators of our own whose system call failed: what operator new does, the installed
// new-handler first, else std::bad_alloc.
[[noreturn]] void allocation_failed();

// For std::thread's failure to start one: the installed new-handler, else the error thrown on.
[[noreturn]] void thread_start_failed(const std::system_error& error);

}  // namespace qel::runtime
