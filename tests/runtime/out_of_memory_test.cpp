// Running out of memory ends the process with one line and status 1, from any thread. The
// sanitizers' allocator never calls the new-handler, so the handler is called here as operator
// new would call it.

#include "runtime/out_of_memory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <thread>

using qel::runtime::allocation_failed;
using qel::runtime::install_out_of_memory_handler;
using ::testing::Eq;
using ::testing::ExitedWithCode;

TEST(OutOfMemory, EndsTheProcessWithOneLineAndStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string line = "out of memory\n";
    EXPECT_EXIT(
        {
            install_out_of_memory_handler();
            std::get_new_handler()();
        },
        ExitedWithCode(1), Eq(line));
    // From another thread, the one the pool runs curl transfers on for instance.
    EXPECT_EXIT(
        {
            install_out_of_memory_handler();
            std::thread([] { std::get_new_handler()(); }).join();
        },
        ExitedWithCode(1), Eq(line));
    // Our own allocators, whose system calls fail without operator new, end the same way.
    EXPECT_EXIT(
        {
            install_out_of_memory_handler();
            allocation_failed();
        },
        ExitedWithCode(1), Eq(line));
}

TEST(OutOfMemory, WithoutTheHandlerOurAllocatorsThrowAsOperatorNewWould) {
    const std::new_handler previous = std::set_new_handler(nullptr);
    EXPECT_THROW(allocation_failed(), std::bad_alloc);
    std::set_new_handler(previous);
}
