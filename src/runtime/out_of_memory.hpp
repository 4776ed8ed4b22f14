#pragma once
// Running out of memory, on any thread, ends the process with the line "out of memory" on
// standard error and status 1: no command can go on without the memory it asked for, and an
// uncaught std::bad_alloc would abort the process instead.

namespace qel::runtime {

// Installs the new-handler that does so. The line is written with write(2) and the process ends
// through _Exit: nothing is allocated, flushed or unwound once memory is gone.
void install_out_of_memory_handler();

// For allocators of our own whose system call failed: what operator new does, the installed
// new-handler first, else std::bad_alloc.
[[noreturn]] void allocation_failed();

}  // namespace qel::runtime
