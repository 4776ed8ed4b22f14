#pragma once
// An authenticated connection to the vantrel service: the transport, the schema catalogue
// received at the handshake, the token, the request counter and the backlog of pushes that
// arrived while something else was awaited. One task owns a client; its operations are never
// run concurrently, so requests on one connection are strictly sequential.
//
// Every request fills in the client's token and the next sequence number (the first request
// after the handshake carries 1). Replies are matched by command code, except the universe
// seeds reply, which is matched by its seq. Operations return the reply's header and body and
// leave judging status and code to the caller; data replies come as rows, their compressed
// payload released once decompressed (QueryReply::payload stays empty). After any error but a transport failure the
// client stays usable; what the server sends later for an abandoned request meets the next
// wait as an unexpected frame.

#include "client/client_error.hpp"
#include "protocol/backtest_messages.hpp"
#include "protocol/frame.hpp"
#include "protocol/index_schema.hpp"
#include "protocol/index_serializer.hpp"
#include "protocol/messages.hpp"
#include "protocol/ws_transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel::client {

inline constexpr std::uint32_t CONNECT_MAX_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds CONNECT_RETRY_DELAY{250};
inline constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{5};
inline constexpr std::chrono::seconds CLOSE_TIMEOUT{2};
// Pushes one reply wait may set aside before it gives up.
inline constexpr std::size_t PUSH_BACKLOG_BUDGET = 256;
// Bytes of pushes the backlog may hold: setting aside more fails the call with
// PushBacklogOverLimit (the push that went over stays in the backlog).
inline constexpr std::size_t PUSH_BACKLOG_BYTES = std::size_t{64} << 20;

struct ClientOptions {
    using Duration = std::chrono::steady_clock::duration;

    std::uint32_t max_attempts = CONNECT_MAX_ATTEMPTS;
    // First pause between attempts; doubled after each pause.
    Duration retry_delay = CONNECT_RETRY_DELAY;
    // Bound on opening the connection: name resolution, TCP connect, TLS and the WebSocket upgrade.
    Duration connect_timeout = std::chrono::seconds(30);
    // Wait for the catalogue after the authentication text.
    Duration handshake_timeout = HANDSHAKE_TIMEOUT;
    Duration close_timeout = CLOSE_TIMEOUT;
    // Bound on each reply wait; none waits as long as it takes. An expired wait fails with
    // Ws (Io) and leaves the client usable.
    std::optional<Duration> reply_timeout;
    // The transport's liveness periods (WsConnectOptions): reply waits have no bound of their
    // own, but a peer that sends nothing, not even the answer to a ping, still ends them.
    Duration ping_after_silence = protocol::WS_PING_AFTER_SILENCE;
    Duration fail_after_ping = protocol::WS_FAIL_AFTER_PING;
    // A message the peer began and then holds still this long fails the wait (WsConnectOptions).
    Duration mid_message_stall = protocol::WS_MID_MESSAGE_STALL;
    // An instant that none of the bounded waits above outlasts: connection attempts, the pauses
    // between them, the catalogue wait and reply waits end there at the latest (as time-outs
    // of their own kind), and no attempt starts that could not finish before it.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Replies are also matched by the seq their body starts with: a non-push frame that does not
    // carry the current request's seq (the late reply to a request whose wait was abandoned) is
    // dropped, instead of answering or failing the wait of the current request.
    bool match_reply_seq = false;
};

// True when the text messages of a handshake that timed out look like a passing state of the
// server ("NO HANDSHAKE") rather than a refused token ("INVALID_TOKEN_ERROR",
// "EXPIRE_TOKEN_ERROR"). Case-sensitive; false for no texts.
bool is_transient_handshake_noise(const std::vector<std::string>& texts);

class WsClient {
public:
    template <class T>
    using Result = boost::asio::awaitable<std::expected<T, ClientError>>;

    // The handshake, retried on transient noise: at most max_attempts attempts, pausing
    // retry_delay, then twice that, … between them. Any other failure is returned at once. Each
    // attempt opens the connection, sends the authentication text and waits handshake_timeout for
    // the catalogue frame, setting aside pushes (without limit). An insecure connection skips the
    // certificate checks (insecure sessions only).
    static Result<WsClient> connect(std::string url, std::string token, bool insecure, ClientOptions options = {});

    WsClient(WsClient&&) noexcept;
    WsClient& operator=(WsClient&&) noexcept;
    ~WsClient();

    // The handshake's catalogue; an empty one once take_catalog() took it.
    const protocol::IndexSchemaCatalog& catalog() const;
    bool has_catalog() const;
    // Moves the catalogue out; row-decoding requests then fail with CatalogNotInitialized.
    std::optional<protocol::IndexSchemaCatalog> take_catalog();
    const std::string& token() const;
    // The seq of the last request sent (0 before the first).
    std::uint32_t seq() const;
    // Pushes set aside and not yet taken by next_push, oldest first.
    const std::deque<protocol::WsFrame>& push_backlog() const;

    // The next frame with this command. Pushes met on the way are set aside; the 257th in one
    // call fails with UnexpectedCmd and stays in the backlog. Any other frame is dropped and
    // fails the wait with UnexpectedCmd.
    Result<protocol::WsFrame> recv_reply(std::uint16_t expected);
    // As recv_reply, decoding the reply's rows against `catalog`; a body that does not decode
    // is Subscribe.
    Result<protocol::QueryReply> recv_query_reply(std::uint16_t expected, const protocol::IndexSchemaCatalog& catalog);
    // The 0x5005 frame whose body starts with `seq`. Other 0x5005 frames and pushes are set
    // aside; more than 256 in one call fail with PushBudgetExhausted.
    Result<protocol::WsFrame> recv_reply_by_seq(std::uint16_t expected, std::uint32_t seq);
    // The oldest set-aside push, else the next frame from the connection, whatever its command.
    Result<protocol::WsFrame> next_push();
    // As next_push, giving nullopt when the deadline passes first; nothing is lost by that.
    Result<std::optional<protocol::WsFrame>> next_push_until(std::chrono::steady_clock::time_point deadline);
    // As next_push when that needs no wait for the peer (WsTransport::poll_frame), else nullopt;
    // nothing is lost by that.
    Result<std::optional<protocol::WsFrame>> poll_push();

    // Sends a Close message and waits at most close_timeout for it to go out and be answered,
    // then releases the connection. Never fails; the client is empty afterwards.
    boost::asio::awaitable<void> close();

    // Requests. The request's seq and token are filled by the client.
    Result<protocol::QueryReply> query_by_code(protocol::WsQueryByCodeRequest request);
    // As query_by_code, but pushes met while waiting are dropped without limit and the backlog
    // is left alone.
    Result<protocol::QueryReply> query_by_code_discarding_pushes(protocol::WsQueryByCodeRequest request);
    Result<protocol::QueryReply> query_by_time_range(protocol::WsQueryByTimeRangeRequest request);
    Result<protocol::QueryReply> query_orders(protocol::WsQueryOrdersRequest request);
    // More than push_budget pushes before the acknowledgement fail the call (the subscribe
    // command passes 64).
    Result<protocol::WsSubscribeReply> subscribe(protocol::WsSubscribeRequest request, std::uint32_t push_budget);
    // Sends and returns; no answer is read.
    Result<void> unsubscribe(std::string subscription_id);
    Result<protocol::WsQueryUniverseRevReply> query_universe_rev();
    Result<protocol::WsQueryUniverseMetaReply> query_universe_meta(std::uint32_t revision);
    Result<protocol::WsQueryUniverseSeedsReply> query_universe_seeds(std::uint32_t revision, std::string namespace_name,
                                                                     std::string qualified_name, std::string market,
                                                                     std::uint32_t trade_day);

    // Strategy instances and backtests; none needs the catalogue. Each waits with recv_reply for
    // the reply of its own command; a body that does not decode is StrategyInstance (0x5019,
    // 0x501A) or Backtest (the others).
    Result<protocol::WsQueryStrategyInstanceReply> query_strategy_instances(
        protocol::WsQueryStrategyInstanceRequest request);
    Result<protocol::WsQueryStrategyInstanceLogReply> query_strategy_instance_log(std::string uuid);
    Result<protocol::WsQueryBackTestProcsReply> query_back_test_procs(std::uint32_t session_id, std::uint64_t cols);
    // One reply: the forever byte goes out as 0 whatever the request holds.
    Result<protocol::WsQueryBackTestProcLogReply> query_back_test_proc_log(
        protocol::WsQueryBackTestProcLogRequest request);
    // Sends the request with forever 1 and returns its first reply, the snapshot; the server then
    // keeps sending continuation chunks, read with next_back_test_proc_log_chunk.
    Result<protocol::WsQueryBackTestProcLogReply> open_back_test_proc_log_stream(
        protocol::WsQueryBackTestProcLogRequest request);
    // The next chunk of an open log stream, read straight from the connection: the push backlog
    // is neither read nor filled. Pushes are dropped; any other command but 0x502C is dropped and
    // fails with UnexpectedCmd. nullopt when `limit` passes first; nothing is lost by that.
    Result<std::optional<protocol::WsQueryBackTestProcLogReply>> next_back_test_proc_log_chunk(
        std::chrono::steady_clock::duration limit);
    Result<protocol::WsQueryBackTestRelationReply> query_back_test_relation(std::uint64_t session_id,
                                                                            std::uint32_t ns, std::uint32_t meta_id,
                                                                            std::uint32_t revision,
                                                                            std::string name);
    Result<protocol::WsDownloadBackTestFileReply> download_back_test_file(std::uint32_t session_id,
                                                                          std::uint32_t worker_no,
                                                                          std::string log_name);
    Result<protocol::WsQueryCalculateInfoReply> query_calculate_info();
    Result<protocol::WsQueryBackTestProfUrlReply> query_back_test_prof_url(std::uint32_t session_id,
                                                                          std::uint32_t worker_no);

    struct Impl;

private:
    explicit WsClient(std::unique_ptr<Impl> impl);

    static Result<WsClient> connect_once(std::string url, std::string token, bool insecure, ClientOptions options);

    // Increments the request counter and returns the new value.
    std::uint32_t next_seq();
    // Why a request whose reply holds rows cannot be sent now: a released client or no catalogue.
    std::optional<ClientError> rows_unavailable() const;
    // Sends the request with the next seq and the token; gives the seq it carried.
    template <class Request>
    Result<std::uint32_t> send_request(Request request);
    // send_request, then the reply of the request's command (recv_reply).
    template <class Request>
    Result<protocol::WsFrame> request_reply(Request request);
    // request_reply, the reply's frame read by `decode` (which names its failures in the reply
    // family's own error).
    template <class Reply, class Request>
    Result<Reply> request_decoded(Request request,
                                  std::expected<Reply, ClientError> (*decode)(const protocol::WsFrame&));

    std::unique_ptr<Impl> impl_;
};

}  // namespace qel::client
