// Peak memory of the Rails client against two hostile peers on loopback, each in a process of its
// own (the peak of one would hide the other's): a body that never ends, and a listing whose every
// page is full of new records of RECORD_KIB KiB each. The body stops at the 256 MiB cap, the sweep
// once its records pass 256 MiB of body; the peak is what the process held to get there.
//
//   bench_rails_hostile body
//   bench_rails_hostile listing [RECORD_KIB]   (default 1024)

#include "protocol/rails.hpp"
#include "runtime/blocking_pool.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace qel::protocol;

double peak_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

bool send_all(int fd, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// The request head, or empty when the peer went away first.
std::string read_head(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return {};
        head.append(buf, static_cast<std::size_t>(n));
    }
    return head;
}

long page_of(const std::string& head) {
    const auto at = head.find("page=");
    return at == std::string::npos ? 0 : std::strtol(head.c_str() + at + 5, nullptr, 10);
}

// Serves every connection on its own: a body without end, or one full page of new records.
void serve(int listener, bool endless_body, std::size_t record_bytes) {
    const std::string block(std::size_t{1} << 20, 'x');
    const std::string filler(record_bytes, 'x');
    constexpr long kPageSize = 4;
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        const std::string head = read_head(fd);
        if (!head.empty() && endless_body) {
            if (send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n")) {
                while (send_all(fd, block)) {
                }
            }
        } else if (!head.empty()) {
            const long page = page_of(head);
            std::string body = R"({"status":0,"source_codes":[)";
            for (long i = 0; i < kPageSize; ++i) {
                if (i > 0) body += ',';
                body += R"({"id":)" + std::to_string(page * kPageSize + i) + R"(,"code":")" + filler + "\"}";
            }
            body += "]}";
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
        }
        ::close(fd);
    }
}

boost::asio::awaitable<void> run(const RailsClient& client, bool endless_body) {
    if (endless_body) {
        auto r = co_await client.get("/user/me");
        std::printf("body: %s\n", r ? "read whole" : r.error().message().c_str());
        co_return;
    }
    auto swept = co_await client.query_source_codes_all(4, std::nullopt);
    if (!swept) {
        std::printf("listing: %s\n", swept.error().message().c_str());
        co_return;
    }
    std::printf("listing: %zu records, stopped at page %u: %s\n", swept->records.size(),
                swept->stopped_at_page.value_or(0), swept->last_error.value_or("complete").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "body" && mode != "listing") {
        std::fprintf(stderr, "usage: bench_rails_hostile body | listing [RECORD_KIB]\n");
        return 2;
    }
    const std::size_t record_kib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("listen on 127.0.0.1");
        return 1;
    }
    std::thread(serve, listener, mode == "body", record_kib << 10).detach();
    const std::string host = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    auto client = RailsClient::create(host, "t", false, ProxySettings{}, qel::runtime::BlockingPool::shared());
    if (!client) return 1;
    const double before = peak_mib();
    boost::asio::io_context io(1);
    boost::asio::co_spawn(io, run(*client, mode == "body"), boost::asio::detached);
    io.run();
    std::printf("peak RSS %.1f MiB (%.1f MiB at start)\n", peak_mib(), before);
    std::fflush(stdout);
    std::_Exit(0);
}
