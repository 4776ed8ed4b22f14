/*
 * Type-erases a plain or TLS Beast TCP stream behind a virtual Layer, which plain() or tls()
 * choose once. The header's templates erase each completion handler apart from its associated
 * executor. The start_ functions here bind the two back together with bind_executor and pass them
 * to the layer, so each layer sees one handler type per signature. The plain layer reports
 * handshake and shutdown as done at once; the TLS layer forwards every operation to a Beast
 * ssl_stream. Reads also record their start time, and close_on_teardown replaces the layer's
 * teardown with an immediate close.
 */
#include "protocol/any_stream.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace qel::protocol {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using error_code = boost::system::error_code;

// Every handler reaches the layers bound to its own executor: one handler type per signature.
using BoundIo = asio::executor_binder<AnyStream::IoHandler, AnyStream::executor_type>;
using Bound = asio::executor_binder<AnyStream::Handler, AnyStream::executor_type>;

// Each operation takes an already bound handler, so the layer never needs to know its executor.
struct AnyStream::Layer {
    virtual ~Layer() = default;
    virtual beast::tcp_stream& tcp() = 0;
    virtual void read(Buffers<asio::mutable_buffer> buffers, BoundIo handler) = 0;
    virtual void write(Buffers<asio::const_buffer> buffers, BoundIo handler) = 0;
    virtual void handshake(ssl::stream_base::handshake_type type, Bound handler) = 0;
    virtual void shutdown(Bound handler) = 0;
    virtual void teardown(beast::role_type role, Bound handler) = 0;
    virtual SSL* native_handle() = 0;
    virtual void set_verify(ssl::verify_mode mode, VerifyCallback callback) = 0;
};

namespace {

class PlainLayer final : public AnyStream::Layer {
public:
    explicit PlainLayer(beast::tcp_stream s) : stream_(std::move(s)) {}

    beast::tcp_stream& tcp() override { return stream_; }
    void read(AnyStream::Buffers<asio::mutable_buffer> buffers, BoundIo handler) override {
        stream_.async_read_some(buffers, std::move(handler));
    }
    void write(AnyStream::Buffers<asio::const_buffer> buffers, BoundIo handler) override {
        stream_.async_write_some(buffers, std::move(handler));
    }
    // Nothing to negotiate or shut down without TLS.
    void handshake(ssl::stream_base::handshake_type, Bound handler) override { done(std::move(handler)); }
    void shutdown(Bound handler) override { done(std::move(handler)); }
    void teardown(beast::role_type role, Bound handler) override {
        using beast::websocket::async_teardown;
        async_teardown(role, stream_, std::move(handler));
    }
    SSL* native_handle() override { return nullptr; }
    void set_verify(ssl::verify_mode, AnyStream::VerifyCallback) override {}

private:
    // Posting rather than calling keeps the handler from completing inside the initiating call;
    // append supplies a success code, and post runs it on the bound executor.
    static void done(Bound handler) { asio::post(asio::append(std::move(handler), error_code{})); }

    beast::tcp_stream stream_;
};

class TlsLayer final : public AnyStream::Layer {
public:
    TlsLayer(beast::tcp_stream s, ssl::context& context) : stream_(std::move(s), context) {}

    // Beneath TLS, the TCP stream is the ssl_stream's next layer.
    beast::tcp_stream& tcp() override { return stream_.next_layer(); }
    void read(AnyStream::Buffers<asio::mutable_buffer> buffers, BoundIo handler) override {
        stream_.async_read_some(buffers, std::move(handler));
    }
    void write(AnyStream::Buffers<asio::const_buffer> buffers, BoundIo handler) override {
        stream_.async_write_some(buffers, std::move(handler));
    }
    void handshake(ssl::stream_base::handshake_type type, Bound handler) override {
        stream_.async_handshake(type, std::move(handler));
    }
    void shutdown(Bound handler) override { stream_.async_shutdown(std::move(handler)); }
    void teardown(beast::role_type role, Bound handler) override {
        using beast::websocket::async_teardown;
        async_teardown(role, stream_, std::move(handler));
    }
    // Non-null only here, which is what is_tls() tests.
    SSL* native_handle() override { return stream_.native_handle(); }
    void set_verify(ssl::verify_mode mode, AnyStream::VerifyCallback callback) override {
        stream_.set_verify_mode(mode);
        stream_.set_verify_callback(std::move(callback));
    }

private:
    beast::ssl_stream<beast::tcp_stream> stream_;
};

}  // namespace

AnyStream::AnyStream(std::unique_ptr<Layer> layer) : layer_(std::move(layer)) {}
// Defaulted here, where Layer is complete, because unique_ptr<Layer> needs the full type to
// destroy it.
AnyStream::AnyStream(AnyStream&&) noexcept = default;
AnyStream& AnyStream::operator=(AnyStream&&) noexcept = default;
AnyStream::~AnyStream() = default;

AnyStream AnyStream::plain(beast::tcp_stream stream) {
    return AnyStream(std::make_unique<PlainLayer>(std::move(stream)));
}

AnyStream AnyStream::tls(beast::tcp_stream stream, ssl::context& context) {
    return AnyStream(std::make_unique<TlsLayer>(std::move(stream), context));
}

// A handler with no executor of its own falls back to this one through executor_of.
AnyStream::executor_type AnyStream::get_executor() const { return layer_->tcp().get_executor(); }
bool AnyStream::is_tls() const { return layer_->native_handle() != nullptr; }
beast::tcp_stream& AnyStream::tcp() { return layer_->tcp(); }

void AnyStream::close() {
    error_code ignored;
    // Errors are ignored, for example when the socket is already closed.
    layer_->tcp().socket().close(ignored);
}

SSL* AnyStream::native_handle() { return layer_->native_handle(); }
void AnyStream::set_verify(ssl::verify_mode mode, VerifyCallback callback) {
    layer_->set_verify(mode, std::move(callback));
}

void AnyStream::start_read(Buffers<asio::mutable_buffer> buffers, IoHandler handler, executor_type ex) {
    // Stamped before the read starts, so while it is pending the stamp marks when the previous
    // read completed.
    last_read_start_ = std::chrono::steady_clock::now();
    layer_->read(buffers, asio::bind_executor(std::move(ex), std::move(handler)));
}
void AnyStream::start_write(Buffers<asio::const_buffer> buffers, IoHandler handler, executor_type ex) {
    layer_->write(buffers, asio::bind_executor(std::move(ex), std::move(handler)));
}
void AnyStream::start_handshake(ssl::stream_base::handshake_type type, Handler handler, executor_type ex) {
    layer_->handshake(type, asio::bind_executor(std::move(ex), std::move(handler)));
}
void AnyStream::start_shutdown(Handler handler, executor_type ex) {
    layer_->shutdown(asio::bind_executor(std::move(ex), std::move(handler)));
}
void AnyStream::start_teardown(beast::role_type role, Handler handler, executor_type ex) {
    // Skips the layer's teardown entirely, TLS shutdown included: the socket is closed and the
    // handler gets success posted on its own executor.
    if (close_on_teardown_) {
        close();
        asio::post(asio::append(asio::bind_executor(std::move(ex), std::move(handler)), error_code{}));
        return;
    }
    layer_->teardown(role, asio::bind_executor(std::move(ex), std::move(handler)));
}

}  // namespace qel::protocol
