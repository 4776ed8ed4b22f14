// The floor of `backtest list --all`: the two bare sweeps of the Rails backtest catalogue (regular
// and deployed) with the same client, and nothing else: no record reading, merge or output.
//
//   bench_backtest_sweep RAILS_BASE_URL TOKEN PAGE_SIZE [RUNS]

#include "protocol/rails.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using qel::protocol::RailsClient;

// Result of one run. `ok` is set only when both sweeps came back complete. `secs` is filled in
// even when they did not.
struct Outcome {
    double secs = 0;
    std::size_t regular = 0;
    std::size_t deployed = 0;
    std::size_t json_bytes = 0;
    bool ok = false;
};

// Runs the two sweeps one after the other on the same client, so `secs` is their sum. `json_bytes`
// adds up the length of each record's `dump()` text from both sweeps, not the bytes received.
boost::asio::awaitable<void> sweep_both(const RailsClient& client, std::uint32_t page_size, Outcome& out) {
    const auto t0 = std::chrono::steady_clock::now();
    auto regular = co_await client.query_backtests_all(page_size, std::nullopt);
    auto deployed = co_await client.query_deployed_backtests_all(page_size, std::nullopt);
    out.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A failed call or an incomplete sweep leaves `ok` false and the counts at zero, which makes
    // `main` stop with status 1.
    if (!regular || !deployed || !regular->complete || !deployed->complete) co_return;
    out.regular = regular->records.size();
    out.deployed = deployed->records.size();
    for (const auto* sweep : {&*regular, &*deployed}) {
        for (const auto& r : sweep->records) out.json_bytes += r.dump().size();
    }
    out.ok = true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_backtest_sweep RAILS_BASE_URL TOKEN PAGE_SIZE [RUNS]\n");
        return 2;
    }
    const std::string host = argv[1], token = argv[2];
    // Neither argument is checked: text that is not a number reads as 0.
    const auto page_size = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    // `RUNS` defaults to 3.
    const int runs = argc > 4 ? std::atoi(argv[4]) : 3;
    // The proxies of the process's environment, as qel-cli takes them from its own.
    const auto proxies = qel::protocol::ProxySettings::from([](const char* name) -> std::optional<std::string_view> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string_view(value);
    });
    auto client = RailsClient::create(host, token, false, proxies);
    if (!client) {
        std::fprintf(stderr, "rails client: %s\n", client.error().message().c_str());
        return 1;
    }
    // Starts above any real time, so the first run always replaces it. With `RUNS` of 0 the loop
    // never runs and 1e9 with zero counts is printed.
    double best = 1e9;
    Outcome outcome;
    for (int i = 0; i < runs; ++i) {
        // A fresh `io_context` per run. `run()` returns once the detached sweep finishes, so `out`
        // outlives the coroutine that writes into it.
        boost::asio::io_context io;
        Outcome out;
        boost::asio::co_spawn(io, sweep_both(*client, page_size, out), boost::asio::detached);
        io.run();
        if (!out.ok) {
            std::fprintf(stderr, "sweep failed\n");
            return 1;
        }
        best = std::min(best, out.secs);
        // The counts printed are those of the last run. The time printed is the smallest over all
        // runs.
        outcome = out;
    }
    // One line: best seconds, regular count, deployed count, dumped bytes.
    std::printf("%.3f %zu %zu %zu\n", best, outcome.regular, outcome.deployed, outcome.json_bytes);
    return 0;
}
