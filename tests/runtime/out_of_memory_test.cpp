// Running out of memory ends the process with one line and status 1, from any thread. The
// sanitizers' allocator never calls the new-handler, so the handler is called here as operator
// new would call it.

#include "runtime/out_of_memory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <system_error>
#include <thread>

using qel::runtime::allocation_failed;
using qel::runtime::install_out_of_memory_handler;
using qel::runtime::thread_start_failed;
using ::testing::Eq;
using ::testing::ExitedWithCode;

namespace {

const std::system_error kNoThread(EAGAIN, std::generic_category());

}  // namespace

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
    // A thread that cannot be started as well.
    EXPECT_EXIT(
        {
            install_out_of_memory_handler();
            thread_start_failed(kNoThread);
        },
        ExitedWithCode(1), Eq(line));
}

namespace {

// Stands for giving the terminal back: what it writes must come before the line.
void give_back() {
    static constexpr char kText[] = "given back\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kText, sizeof kText - 1);
}

}  // namespace

TEST(OutOfMemory, GivesBackWhatWasTakenBeforeTheLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string lines = "given back\nout of memory\n";
    EXPECT_EXIT(
        {
            install_out_of_memory_handler(&give_back);
            std::get_new_handler()();
        },
        ExitedWithCode(1), Eq(lines));
    EXPECT_EXIT(
        {
            install_out_of_memory_handler(&give_back);
            std::thread([] { allocation_failed(); }).join();
        },
        ExitedWithCode(1), Eq(lines));
    EXPECT_EXIT(
        {
            install_out_of_memory_handler(&give_back);
            thread_start_failed(kNoThread);
        },
        ExitedWithCode(1), Eq(lines));
}

TEST(OutOfMemory, WithoutTheHandlerTheFailuresAreThrown) {
    const std::new_handler previous = std::set_new_handler(nullptr);
    EXPECT_THROW(allocation_failed(), std::bad_alloc);
    try {
        thread_start_failed(kNoThread);
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
    }
    std::set_new_handler(previous);
}
