// Peak memory of the Rails client against hostile peers on loopback. Each run measures one peer,
// served from a child process so that only the client's memory is counted:
//
//   body                  a body that never ends (stops at the body cap)
//   dense [MIB]           one reply of MIB MiB (default: just under the body cap) of empty texts,
//                         the JSON that takes the most memory for its size
//   fat [RECORD_KIB]      full pages of new records of RECORD_KIB KiB of small numbers (default 8)
//   endless               full pages of new catalogue records for ever
//   tiny                  full pages of new records that hold nothing but their id
//   no-ids                full pages of catalogue records without an id
//   one-new-id            full pages of page 0's records again, each with one new id
//   listing [RECORD_KIB]  full pages of new records, each RECORD_KIB KiB of text (default 1024)
//   keys [MIB]            one reply of MIB MiB (default 12) that is mostly one object of distinct
//                         keys: the user of /user/me; for the commands also the one user found
//                         and the one record of a listing's only page
//
// A single reply is read with RailsClient::get (its wall time printed), a listing with the
// source-code sweep in pages of 200 (4 for `listing`). `bench_rails_hostile serve SHAPE [ARG]`
// serves the same peer in the foreground for the real commands instead
// (bench/rails_hostile_commands): it prints "rails_host=http://127.0.0.1:PORT" and
// "ws_host=127.0.0.1:PORT" (a closed port: the commands that go on to the vantrel service stop
// there), and answers every listing path with its member ("backtests", "source_codes"), the users
// lookup with no users (but for `keys`), and any other path with the single reply.

#include "protocol/rails.hpp"
#include "runtime/blocking_pool.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace qel::protocol;

enum class Shape { Body, Dense, Fat, Endless, Tiny, NoIds, OneNewId, Listing, Keys };

struct Peer {
    Shape shape = Shape::Body;
    std::size_t arg = 0;  // MiB of the dense or keys reply, KiB of a fat or listing record
};

std::optional<Peer> peer_of(std::string_view name, const char* arg) {
    const std::size_t n = arg != nullptr ? std::strtoul(arg, nullptr, 10) : 0;
    if (name == "body") return Peer{Shape::Body, 0};
    if (name == "dense") return Peer{Shape::Dense, n};
    if (name == "fat") return Peer{Shape::Fat, n != 0 ? n : 8};
    if (name == "endless") return Peer{Shape::Endless, 0};
    if (name == "tiny") return Peer{Shape::Tiny, 0};
    if (name == "no-ids") return Peer{Shape::NoIds, 0};
    if (name == "one-new-id") return Peer{Shape::OneNewId, 0};
    if (name == "listing") return Peer{Shape::Listing, n != 0 ? n : 1024};
    if (name == "keys") return Peer{Shape::Keys, n != 0 ? n : 12};
    return std::nullopt;
}

bool single_reply(Shape s) { return s == Shape::Body || s == Shape::Dense || s == Shape::Keys; }

double peak_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

bool send_all(int fd, std::string_view bytes) {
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

long query_number(const std::string& head, const char* key, long fallback) {
    const std::string needle = std::string(key) + "=";
    for (auto at = head.find(needle); at != std::string::npos; at = head.find(needle, at + 1)) {
        if (at > 0 && (head[at - 1] == '?' || head[at - 1] == '&')) {
            return std::strtol(head.c_str() + at + needle.size(), nullptr, 10);
        }
    }
    return fallback;
}

std::string path_of(const std::string& head) {
    const auto start = head.find(' ') + 1;
    return head.substr(start, head.find_first_of("? ", start) - start);
}

std::string ok_head(std::size_t length) {
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: {}\r\n\r\n", length);
}

// A catalogue record shaped like the server's (about 550 bytes).
std::string catalogue_record(std::optional<long> id) {
    std::string r = "{";
    if (id) r += fmt::format(R"("id":{},)", *id);
    r += R"("unique_id":"bt-001001","strategy_uuid":"strat-momentum-0006","strategy":{"name":"momentum"},)"
         R"("name":"MomentumSignal_v1","category":"momentum","source_code_id":1,"granularity":300,)"
         R"("back_test_state":1,"status":0,"begin_time":1704153600000,"end_time":"2024-12-31T00:00:00Z",)"
         R"("created_at":"2024-03-01 10:00:00","updated_at":"2024-03-02 08:30:00",)"
         R"("universe_in":{"feed":{"markets":["NYMEX"],"securities":[["CL<00>"]]}},)"
         R"("universe_out":"{\"private\":{\"export\":{\"MomentumSignal_v1\":)"
         R"({\"fields\":[\"signal\",\"position\",\"pnl\"]}}}}"})";
    return r;
}

// One dense reply of `bytes` (at least a few dozen): empty texts, streamed so the server holds none of it.
void send_dense(int fd, const std::string& member, std::size_t bytes) {
    const std::string head = R"({"status":0,")" + member + R"(":[)";
    const std::string tail = R"(""]})";
    const std::size_t values = (bytes - head.size() - tail.size()) / 3;
    if (!send_all(fd, ok_head(head.size() + values * 3 + tail.size())) || !send_all(fd, head)) return;
    std::string block;
    for (int i = 0; i < 349525; ++i) block += R"("",)";
    for (std::size_t left = values; left > 0;) {
        const std::size_t n = std::min(left, block.size() / 3);
        if (!send_all(fd, std::string_view(block).substr(0, n * 3))) return;
        left -= n;
    }
    send_all(fd, tail);
}

// `head`, then members "k0000000":0, "k0000001":0 … up to `bytes` in all, then `tail`.
std::string many_keys(std::string_view head, std::size_t bytes, std::string_view tail) {
    std::string out(head);
    out.reserve(bytes + 16);
    for (std::size_t i = 0; out.size() + tail.size() < bytes; ++i) {
        fmt::format_to(std::back_inserter(out), R"(,"k{:07}":0)", i);
    }
    out += tail;
    return out;
}

std::string listing_page(const Peer& peer, const std::string& member, long page, long page_size) {
    const std::string filler = peer.shape == Shape::Listing ? std::string(peer.arg << 10, 'x') : std::string();
    std::string numbers;
    if (peer.shape == Shape::Fat) {
        for (std::size_t i = 0; i < (peer.arg << 10) / 2; ++i) numbers += i ? ",0" : "0";
    }
    std::string body = R"({"status":0,")" + member + R"(":[)";
    for (long i = 0; i < page_size; ++i) {
        if (i > 0) body += ',';
        const long id = page * page_size + i;
        switch (peer.shape) {
            case Shape::Fat: body += fmt::format(R"({{"id":{},"v":[{}]}})", id, numbers); break;
            case Shape::Endless: body += catalogue_record(id); break;
            case Shape::Tiny: body += fmt::format(R"({{"id":{}}})", id); break;
            case Shape::NoIds: body += catalogue_record(std::nullopt); break;
            case Shape::OneNewId: body += catalogue_record(i == 0 ? 1000000 + page : i); break;
            default: body += fmt::format(R"({{"id":{},"code":"{}"}})", id, filler); break;
        }
    }
    return body + "]}";
}

void answer(int fd, const Peer& peer) {
    const std::string head = read_head(fd);
    if (head.empty()) return;
    const std::string path = path_of(head);
    const bool listing = path.find("query_backtest") != std::string::npos ||
                         path.find("query_deployed_backtest") != std::string::npos ||
                         path.find("source_code_query2") != std::string::npos;
    const std::string member = path.find("source_code_query2") != std::string::npos ? "source_codes" : "backtests";
    if (peer.shape == Shape::Body) {
        const std::string block(std::size_t{1} << 20, 'x');
        if (send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n")) {
            while (send_all(fd, block)) {
            }
        }
    } else if (peer.shape == Shape::Dense) {
        send_dense(fd, listing ? member : "user", peer.arg != 0 ? peer.arg << 20 : kMaxBodyBytes - 1024);
    } else if (peer.shape == Shape::Keys) {
        std::string body;
        const std::size_t bytes = peer.arg << 20;
        if (listing) {
            const long page = query_number(head, "page", 0);
            const std::string open = fmt::format(R"({{"status":0,"{}":[{{"id":{},"name":"many-keys")", member, page);
            body = many_keys(open, bytes, "}]}");
        } else if (path.find("query_users") != std::string::npos) {
            body = many_keys(R"({"status":0,"users":[{"id":1,"account":"many-keys")", bytes, "}]}");
        } else {
            body = many_keys(R"({"status":0,"user":{"id":1,"account":"many-keys")", bytes, "}}");
        }
        send_all(fd, ok_head(body.size()) + body);
    } else if (path.find("query_users") != std::string::npos || !listing) {
        const std::string body = R"({"status":0,"users":[]})";
        send_all(fd, ok_head(body.size()) + body);
    } else {
        const long page_size = std::max(1L, query_number(head, "page_size", 1));
        const std::string body = listing_page(peer, member, query_number(head, "page", 0), page_size);
        send_all(fd, ok_head(body.size()) + body);
    }
}

// Serves every connection on a thread of its own, for ever.
[[noreturn]] void serve(int listener, Peer peer) {
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        std::thread([fd, peer] {
            answer(fd, peer);
            ::close(fd);
        }).detach();
    }
}

int listen_loopback(std::uint16_t& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return -1;
    }
    port = ntohs(addr.sin_port);
    return listener;
}

boost::asio::awaitable<void> run(const RailsClient& client, Peer peer) {
    if (single_reply(peer.shape)) {
        const auto start = std::chrono::steady_clock::now();
        auto r = co_await client.get("/user/me");
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("reply: %s in %.2f s\n", r ? "parsed" : r.error().brief().c_str(), took.count());
        co_return;
    }
    const std::uint32_t page_size = peer.shape == Shape::Listing ? 4 : 200;
    auto swept = co_await client.query_source_codes_all(page_size, std::nullopt);
    if (!swept) {
        std::printf("listing: %s\n", swept.error().brief().c_str());
        co_return;
    }
    std::printf("listing: %zu records, stopped at page %u: %s\n", swept->records.size(),
                swept->stopped_at_page.value_or(0), swept->last_error.value_or("complete").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const bool serving = argc > 1 && std::string_view(argv[1]) == "serve";
    const int first = serving ? 2 : 1;
    const auto peer = argc > first ? peer_of(argv[first], argc > first + 1 ? argv[first + 1] : nullptr) : std::nullopt;
    if (!peer) {
        std::fprintf(stderr,
                     "usage: bench_rails_hostile [serve] body | dense [MIB] | fat [RECORD_KIB] | endless | tiny |"
                     " no-ids | one-new-id | listing [RECORD_KIB] | keys [MIB]\n");
        return 2;
    }
    std::uint16_t port = 0;
    const int listener = listen_loopback(port);
    if (listener < 0) {
        std::perror("listen on 127.0.0.1");
        return 1;
    }
    const std::string host = "http://127.0.0.1:" + std::to_string(port);
    if (serving) {
        std::uint16_t closed = 0;
        ::close(listen_loopback(closed));
        std::printf("rails_host=%s\nws_host=127.0.0.1:%u\n", host.c_str(), static_cast<unsigned>(closed));
        std::fflush(stdout);
        serve(listener, *peer);
    }
    const pid_t server = ::fork();
    if (server == 0) serve(listener, *peer);
    ::close(listener);

    auto client = RailsClient::create(host, "t", false, ProxySettings{}, qel::runtime::BlockingPool::shared());
    if (!client) return 1;
    const double before = peak_mib();
    boost::asio::io_context io(1);
    boost::asio::co_spawn(io, run(*client, *peer), boost::asio::detached);
    io.run();
    std::printf("peak RSS %.1f MiB (%.1f MiB at start)\n", peak_mib(), before);
    std::fflush(stdout);
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    std::_Exit(0);
}
