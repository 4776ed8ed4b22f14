#pragma once
// Shared helpers of the Rails client tests: running one awaitable to completion, a client that
// goes direct, and proxy settings made from variables of the test's own.

#include "protocol/rails.hpp"
#include "runtime/blocking_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

// A client of base_url sending token, going direct whatever the environment says.
inline RailsClient direct_client(std::string base_url, std::string token = "t", bool insecure = false) {
    return *RailsClient::create(std::move(base_url), std::move(token), insecure, ProxySettings{},
                                runtime::BlockingPool::shared());
}

// Proxy settings from these variables alone, as a command's environment would hold them.
inline ProxySettings proxies_from(const std::map<std::string, std::string>& vars) {
    return ProxySettings::from([&vars](const char* name) -> std::optional<std::string_view> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    });
}

inline RailsClient client_with_proxies(std::string base_url, std::string token,
                                       const std::map<std::string, std::string>& vars) {
    return *RailsClient::create(std::move(base_url), std::move(token), false, proxies_from(vars),
                                runtime::BlockingPool::shared());
}

}  // namespace qel::protocol::test
