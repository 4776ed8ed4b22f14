#pragma once
// What the client tests share: quick retry and close timings, unwrapping a result that must be a
// value, an error's text, and a client connected to a fake.

#include "client/ws_client.hpp"
#include "fakes/fake_vantrel.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <stdexcept>
#include <string>

namespace qel::client::testing {

inline ClientOptions fast_options() {
    using namespace std::chrono_literals;
    ClientOptions o;
    o.retry_delay = 20ms;
    o.handshake_timeout = 1s;
    o.close_timeout = 200ms;
    return o;
}

template <class T>
T value(std::expected<T, ClientError> r) {
    if (!r) throw std::runtime_error("unexpected error: " + r.error().message());
    return std::move(*r);
}

template <class T>
std::string error_text(const std::expected<T, ClientError>& r) {
    return r ? std::string("<success>") : r.error().message();
}

inline boost::asio::awaitable<WsClient> connected(const fakes::FakeVantrel& fake, ClientOptions options = fast_options()) {
    auto client = value(co_await WsClient::connect(fake.url(), "tok", false, options));
    co_return client;
}

}  // namespace qel::client::testing
