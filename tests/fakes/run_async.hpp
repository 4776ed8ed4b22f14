#pragma once
// Runs a test coroutine on the test's own io_context, bounded so that a hang fails instead.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>

namespace qel::fakes {

template <class F>
void run_async(F f, std::chrono::seconds bound = std::chrono::seconds(20)) {
    boost::asio::io_context io;
    bool done = false;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, f(), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    io.run_for(bound);
    ASSERT_TRUE(done) << "test coroutine did not finish";
    if (failure) std::rethrow_exception(failure);
}

}  // namespace qel::fakes
