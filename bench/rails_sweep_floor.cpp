// The floor of `rails source-codes`: the same pages fetched and parsed by the Rails client alone,
// nothing kept. Prints the pages, records and body bytes it read.
//
//   bench_rails_sweep_floor RAILS_BASE_URL TOKEN [PAGE_SIZE]

#include "protocol/rails.hpp"
#include "runtime/blocking_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace qel::protocol;

// Page, record and body-byte counts summed across the sweep; `failed` is set on a transport error
// or a refused page and becomes exit status 1 in `main`.
struct Totals {
    std::size_t pages = 0;
    std::size_t records = 0;
    std::size_t body_bytes = 0;
    bool failed = false;
};

// Fetches pages 0, 1, 2, … until one comes back short. For example, page_size 500 over 1,234
// records reads pages of 500, 500 and 234 and stops after the third. Over exactly 1,000 records it
// also reads an empty page 2 before stopping.
boost::asio::awaitable<void> sweep(const RailsClient& client, std::uint32_t page_size, Totals& totals) {
    const std::string& token = client.token();
    for (std::uint32_t page = 0;; ++page) {
        std::string url = client.base_url() + "/api/cmd_ar_source_code_query2?token=" + percent_encode(token) +
                          "&page=" + std::to_string(page) + "&page_size=" + std::to_string(page_size);
        // The token goes twice: percent-encoded in the query string and as a bearer header.
        auto reply = co_await with_authorization(http_get_request(client.http(), std::move(url)), "bearer " + token).send();
        if (!reply) {
            std::fprintf(stderr, "transport: %s\n", reply.error().message().c_str());
            totals.failed = true;
            co_return;
        }
        // Bytes are counted before parsing, so a page that is then refused still adds its body.
        totals.body_bytes += reply->body.size();
        auto response = rails_response_from(std::move(*reply));
        if (!response || !check_rails_status(*response)) {
            std::fprintf(stderr, "page %u refused\n", page);
            totals.failed = true;
            co_return;
        }
        // Only the count of records is used; the parsed records are dropped straight away.
        const std::size_t n = take_records(response->json, "source_codes").size();
        ++totals.pages;
        totals.records += n;
        // A page_size of 0 is compared as 1, so the sweep then ends only on an empty page.
        if (n < (page_size == 0 ? 1 : page_size)) co_return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_rails_sweep_floor RAILS_BASE_URL TOKEN [PAGE_SIZE]\n");
        return 2;
    }
    // The default is 500. A non-numeric argument parses to 0, which the sweep treats as 1.
    const std::uint32_t page_size = argc > 3 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 500;
    auto client = RailsClient::create(argv[1], argv[2], false, ProxySettings{}, qel::runtime::BlockingPool::shared());
    if (!client) return 1;
    boost::asio::io_context io(1);
    Totals totals;
    boost::asio::co_spawn(io, sweep(*client, page_size, totals), boost::asio::detached);
    io.run();
    std::printf("pages=%zu records=%zu body_bytes=%zu\n", totals.pages, totals.records, totals.body_bytes);
    std::fflush(stdout);
    // Ends without destructors or atexit handlers. The flush above makes sure the totals line is
    // already written.
    std::_Exit(totals.failed ? 1 : 0);
}
