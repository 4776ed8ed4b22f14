#pragma once
// Shared helpers of the Rails client tests: running one awaitable to completion, a client that
// ignores the environment's proxies, and a scoped environment for the proxy tests.

#include "protocol/rails.hpp"
#include "runtime/blocking_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string>

namespace qel::protocol::test {

template <class T>
T run_sync(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) out.emplace(std::move(value));
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

inline RailsClient direct_client(bool insecure = false) {
    return *RailsClient::create(insecure, ProxySettings{}, runtime::BlockingPool::shared());
}

// Sets or unsets variables for one test and restores them afterwards. The tests run on one
// thread and no transfer is in flight while it changes the environment.
class ScopedEnv {
public:
    explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            set(name, value);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) set(name, value);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Every proxy variable unset, then these set.
    static std::map<std::string, std::optional<std::string>> proxies(
        const std::map<std::string, std::optional<std::string>>& set) {
        std::map<std::string, std::optional<std::string>> vars;
        for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                                 "all_proxy", "NO_PROXY", "no_proxy"}) {
            vars[name] = std::nullopt;
        }
        for (const auto& [k, v] : set) vars[k] = v;
        return vars;
    }

private:
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace qel::protocol::test
