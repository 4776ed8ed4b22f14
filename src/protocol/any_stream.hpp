#pragma once
// A TCP byte stream, plain or TLS, behind one type.
//
// Beast's WebSocket and HTTP layers are templates over the stream beneath them, and the TLS
// stream is a template over the handler of every operation: over the two concrete streams the
// compiler builds each WebSocket operation twice and the TLS machinery once for every
// operation that reaches it. Over AnyStream they are built once, and the TLS layer only for
// the one type-erased handler below. Only the transport and the test servers include this.
//
// At most one read and one write may be outstanding at a time, as with the streams it wraps.
// A read or write takes at most the first kMaxBuffers buffers of a sequence (a partial
// transfer, which callers of read_some and write_some handle anyway).

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace qel::protocol {

class AnyStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using IoSignature = void(boost::system::error_code, std::size_t);
    using IoHandler = boost::asio::any_completion_handler<IoSignature>;
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
    using VerifyCallback = std::function<bool(bool, boost::asio::ssl::verify_context&)>;

    static constexpr std::size_t kMaxBuffers = 8;

    // A copy of the first buffers of a sequence, itself a buffer sequence.
    template <class Buffer>
    struct Buffers {
        std::array<Buffer, kMaxBuffers> items{};
        std::size_t count = 0;

        const Buffer* begin() const { return items.data(); }
        const Buffer* end() const { return items.data() + count; }
    };

    static AnyStream plain(boost::beast::tcp_stream stream);
    // The context must outlive the stream.
    static AnyStream tls(boost::beast::tcp_stream stream, boost::asio::ssl::context& context);

    AnyStream(AnyStream&&) noexcept;
    AnyStream& operator=(AnyStream&&) noexcept;
    ~AnyStream();

    executor_type get_executor() const;
    bool is_tls() const;
    // The TCP layer beneath: connect, time-outs, closing.
    boost::beast::tcp_stream& tcp();
    // Closes the socket at once; pending operations end with an error.
    void close();

    // When the latest read started. Each read starts as soon as the one before brought bytes, so
    // while a read is pending this is when the peer last sent anything.
    std::chrono::steady_clock::time_point last_read_start() const { return last_read_start_; }
    // Makes the WebSocket teardown close the socket at once instead of waiting for the peer to
    // end the connection: a peer that broke the protocol and then went quiet would otherwise
    // hold the failing read until the close timer.
    void close_on_teardown() { close_on_teardown_ = true; }

    // TLS only. The handle is null for a plain stream, where the setters do nothing.
    SSL* native_handle();
    void set_verify(boost::asio::ssl::verify_mode mode, VerifyCallback callback);

    // Handlers are erased together with their own executor, on which they complete (the erased
    // handler's executor cannot stand in for it: it does not offer every property Beast asks of it).
    template <class Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this, type](auto handler) {
                auto ex = executor_of(handler);
                start_handshake(type, Handler(std::move(handler)), std::move(ex));
            },
            token);
    }
    template <class Token>
    auto async_shutdown(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                auto ex = executor_of(handler);
                start_shutdown(Handler(std::move(handler)), std::move(ex));
            },
            token);
    }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, IoSignature>(
            [this](auto handler, const MutableBufferSequence& b) {
                auto ex = executor_of(handler);
                start_read(first_buffers<boost::asio::mutable_buffer>(b), IoHandler(std::move(handler)), std::move(ex));
            },
            token, buffers);
    }
    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, IoSignature>(
            [this](auto handler, const ConstBufferSequence& b) {
                auto ex = executor_of(handler);
                start_write(first_buffers<boost::asio::const_buffer>(b), IoHandler(std::move(handler)), std::move(ex));
            },
            token, buffers);
    }

    // Beast's customisation points: the socket closed on a WebSocket time-out, and the
    // teardown after a WebSocket close (TLS shutdown first where there is TLS).
    friend void beast_close_socket(AnyStream& stream) { stream.close(); }
    template <class TeardownHandler>
    friend void async_teardown(boost::beast::role_type role, AnyStream& stream, TeardownHandler&& handler) {
        auto ex = stream.executor_of(handler);
        stream.start_teardown(role, Handler(std::forward<TeardownHandler>(handler)), std::move(ex));
    }

    struct Layer;

private:
    explicit AnyStream(std::unique_ptr<Layer> layer);

    template <class Buffer, class Sequence>
    static Buffers<Buffer> first_buffers(const Sequence& sequence) {
        Buffers<Buffer> out;
        auto it = boost::asio::buffer_sequence_begin(sequence);
        const auto end = boost::asio::buffer_sequence_end(sequence);
        for (; it != end && out.count < kMaxBuffers; ++it) out.items[out.count++] = Buffer(*it);
        return out;
    }

    template <class H>
    executor_type executor_of(const H& handler) const {
        return boost::asio::get_associated_executor(handler, get_executor());
    }

    void start_read(Buffers<boost::asio::mutable_buffer> buffers, IoHandler handler, executor_type ex);
    void start_write(Buffers<boost::asio::const_buffer> buffers, IoHandler handler, executor_type ex);
    void start_handshake(boost::asio::ssl::stream_base::handshake_type type, Handler handler, executor_type ex);
    void start_shutdown(Handler handler, executor_type ex);
    void start_teardown(boost::beast::role_type role, Handler handler, executor_type ex);

    std::unique_ptr<Layer> layer_;
    std::chrono::steady_clock::time_point last_read_start_ = std::chrono::steady_clock::now();
    bool close_on_teardown_ = false;
};

}  // namespace qel::protocol
