/*
 * Provides a small libcurl HTTP client and, on top of it, the conventions for talking to a Rails
 * server. A RailsClient call builds an HttpRequest, which checks the URL and headers as they are
 * added and keeps the first fault in error_. send() then snapshots everything into a Transfer,
 * runs perform on a BlockingPool thread, and resumes the awaiting coroutine on its own executor.
 * rails_response_from turns the reply into bounded, parsed JSON, and check_rails_status judges the
 * "status" member. Every RailsError quoting peer text has secret-named JSON members replaced, and
 * the token is removed through redact.
 */
#include "protocol/rails.hpp"

#include "protocol/json_dom.hpp"
#include "protocol/json_footprint.hpp"
#include "protocol/peer_text.hpp"
#include "runtime/blocking_pool.hpp"
#include "text/host_url.hpp"
#include "text/trim.hpp"
#include "text/url_userinfo.hpp"
#include "text/utf8.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

namespace qel::protocol {

// ---------------------------------------------------------------------------------------------
// Text helpers

namespace {

// Upper-case digits. RailsError::redact relies on this when it derives the lower-case spelling of
// an encoded secret.
constexpr char kHex[] = "0123456789ABCDEF";

bool is_alnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Writes one byte as three characters: 0xC3 gives "%C3", with the high nibble 12 selecting 'C' and
// the low nibble 3 selecting '3'.
void append_escaped(std::string& out, unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
}

// Form-encoding rules: letters, digits and *-._ are kept, a space becomes '+', and any other byte
// is escaped. So "a b&c" becomes "a+b%26c". Unlike percent_encode, '~' is escaped here.
void form_encode_into(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            append_escaped(out, c);
        }
    }
}

}  // namespace

// Works byte by byte and keeps only the unreserved set. A space becomes "%20", not '+', and UTF-8
// "é" (C3 A9) becomes "%C3%A9".
std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            append_escaped(out, c);
        }
    }
    return out;
}

// Pairs keep their given order, and duplicate keys are all sent. After the first pair the output
// is never empty, so every later pair is preceded by '&'. No pairs give an empty string.
std::string form_urlencode(const QueryPairs& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out += '&';
        form_encode_into(out, key);
        out += '=';
        form_encode_into(out, value);
    }
    return out;
}

// The parts are inserted into user:password@host:port/schema exactly as given, with no encoding.
std::string mysql_dsn(std::string_view host, std::uint16_t port, std::string_view user, std::string_view password,
                      std::string_view schema) {
    return fmt::format("mysql://{}:{}@{}:{}/{}", user, password, host, port, schema);
}

namespace {

std::string too_deep_text() { return fmt::format("nesting deeper than {} levels", kMaxJsonDepth); }

std::string too_large_text(std::size_t held_cap) {
    // The cap is shown in whole MiB, rounded down: 104857600 >> 20 is 100, and a cap below 1 MiB
    // shows as 0.
    return fmt::format("reply holds more than {} MiB of JSON values", held_cap >> 20);
}

}  // namespace

std::expected<Json, std::string> parse_json_bounded(std::string_view text, std::size_t held_cap) {
    // The DOM's copy and dump recurse, and small values take many times their text: both are
    // refused before anything is built.
    const JsonFootprint footprint = json_footprint(text, kMaxJsonDepth);
    if (footprint.too_deep) return std::unexpected(too_deep_text());
    if (footprint.held_bytes > held_cap) return std::unexpected(too_large_text(held_cap));
    return parse_json_dom(text);
}

// libcurl quotes a proxy URL it cannot use whole; its user name and password must not show.
std::string without_userinfo(std::string text, std::string_view url) {
    // Nothing is removed when the URL has no user info or it is empty. The search restarts at the
    // same position after each erase, because the erased text is gone.
    const auto userinfo = text::url_userinfo(url);
    if (!userinfo || userinfo->empty()) return text;
    const std::string with_at = std::string(*userinfo) + "@";
    for (std::size_t pos = 0; (pos = text.find(with_at, pos)) != std::string::npos;) text.erase(pos, with_at.size());
    return text;
}

std::string_view trim_trailing_slashes(std::string_view host) {
    while (!host.empty() && host.back() == '/') host.remove_suffix(1);
    return host;
}

// ---------------------------------------------------------------------------------------------
// HTTP layer

std::optional<std::string> ProxySettings::for_scheme(std::string_view scheme) const {
    // "https" takes the https proxy and every other scheme takes the http one. When that is unset,
    // `all` is used, which may itself be empty.
    const auto& own = scheme == "https" ? https : http;
    if (own) return own;
    return all;
}

namespace {

// Global init must run once before any handle is made. It is called from every entry point, and
// call_once makes concurrent first calls wait for the one that runs.
void curl_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The header-name character set: letters, digits and the listed punctuation.
bool is_token_char(unsigned char c) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return is_alnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
}

// Refuses C0 controls and DEL, so a CR or LF cannot start a new header line. Bytes from 0x80 up
// pass, so UTF-8 values are accepted.
bool has_control_char(std::string_view value) {
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// One deleter with an overload per libcurl handle type, so a unique_ptr can own each kind.
struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Collects a response body. handle is used to read the announced length, too_large records that
// the cap would be passed, and sized marks that the announced length has already been consulted.
struct BodySink {
    CURL* handle = nullptr;
    std::string bytes;
    bool too_large = false;
    bool sized = false;
};

constexpr std::size_t kFirstBodyBlock = std::size_t{64} << 10;
// A power-of-two cap that is a multiple of 64 KiB guarantees that doubling from kFirstBodyBlock
// lands on the cap exactly.
static_assert((kMaxBodyBytes & (kMaxBodyBytes - 1)) == 0 && kMaxBodyBytes % kFirstBodyBlock == 0);

// Room for `needed` bytes. A body of announced length gets exactly that; otherwise the block
// doubles from 64 KiB, so it reaches the cap exactly (the string's own growth would overshoot it
// to nearly twice the cap). Each step is a fresh string: libstdc++ doubles on reserve as well.
void make_room(BodySink& sink, std::size_t needed) {
    // Only on the first call: an announced length that fits the cap and covers this chunk is
    // reserved whole. For example, Content-Length 300000 reserves 300000. A body that grows past
    // its announcement falls through to doubling.
    if (!sink.sized) {
        sink.sized = true;
        curl_off_t announced = -1;
        if (curl_easy_getinfo(sink.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0 && static_cast<std::uint64_t>(announced) <= kMaxBodyBytes &&
            static_cast<std::size_t>(announced) >= needed) {
            sink.bytes.reserve(static_cast<std::size_t>(announced));
            return;
        }
    }
    if (needed <= sink.bytes.capacity()) return;
    // Smallest doubled block that holds the data: needed 200000 goes 64 KiB, then 128 KiB, then
    // 256 KiB (262144).
    std::size_t block = kFirstBodyBlock;
    while (block < needed) block *= 2;
    std::string bigger;
    bigger.reserve(block);
    bigger.append(sink.bytes);
    sink.bytes.swap(bigger);
}

// Written as a subtraction so that size plus n cannot overflow. Returning 0 instead of n makes
// libcurl abort the transfer, and perform reports it through too_large.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t n = size * count;
    if (n > kMaxBodyBytes - sink->bytes.size()) {
        sink->too_large = true;
        return 0;  // ends the transfer
    }
    make_room(*sink, sink->bytes.size() + n);
    sink->bytes.append(data, n);
    return n;
}

// A snapshot of everything perform needs, owned by the transfer, so the pool thread depends on
// nothing the caller still holds.
struct Transfer {
    HttpClientSettings settings;
    std::string method;
    std::string url;
    std::string scheme;
    std::vector<std::string> header_lines;
    std::optional<std::string> body;
};

// Runs on a pool thread. Error texts come from libcurl's error buffer, which names hosts and
// ports but never the URL, so a token in the query string cannot leak into a message.
std::expected<HttpReply, HttpError> perform(const Transfer& t) {
    curl_init_once();
    std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
    if (!easy) return std::unexpected(HttpError("could not create an HTTP handle"));
    CURL* h = easy.get();

    std::unique_ptr<curl_slist, CurlDeleter> headers;
    // curl_slist_append returns the head of the list, which is the same pointer once the list is
    // non-empty. Releasing before reset stops reset from freeing the node it is handed. On a
    // failed append the header is dropped and the old list stays owned.
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next != nullptr) {
            (void)headers.release();
            headers.reset(next);
        }
    };
    // Only the headers we set: no Accept, no Expect: 100-continue.
    add_header("Accept:");
    // A name followed by a bare colon makes libcurl drop its own header of that name.
    add_header("Expect:");
    for (const auto& line : t.header_lines) add_header(line);

    // Must outlive curl_easy_perform. Zeroing it lets a failure that wrote no text fall back to
    // curl_easy_strerror.
    char errbuf[CURL_ERROR_SIZE] = {0};
    BodySink sink;
    sink.handle = h;
    const auto proxy = t.settings.proxies.for_scheme(t.scheme);
    const std::string no_proxy = t.settings.proxies.no_proxy.value_or("");

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Stops libcurl using signals, which is required when it runs on pool threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
    // Redirects are not followed. A 3xx reply therefore comes back as its own status, and
    // rails_response_from turns it into an http_status error.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(t.settings.total_timeout.count()));
    // Proxies are chosen by us; an empty proxy also stops libcurl reading the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
    // insecure turns off both checks together. The value 2 is the one that makes libcurl check the
    // host name.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, t.settings.insecure ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, t.settings.insecure ? 0L : 2L);
    if (!t.settings.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, t.settings.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // A body announced larger than the cap is refused before any of it is read.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBodyBytes));
    // GET uses libcurl's GET mode. Every other method sends a body through the POST options, and
    // any method but POST renames the request line through CUSTOMREQUEST.
    if (t.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        if (t.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, t.method.c_str());
        // libcurl reads the body during perform: point it at the transfer's own bytes.
        static const std::string kEmpty;
        // kEmpty is static so the pointer handed to libcurl stays valid through perform. The
        // explicit size lets a body containing NUL bytes be sent whole.
        const std::string& body = t.body ? *t.body : kEmpty;
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    }

    const CURLcode rc = curl_easy_perform(h);
    // Checked before rc: an abort from write_body appears as a generic write error, which would
    // hide the real cause.
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        return std::unexpected(HttpError(fmt::format("response body larger than {} bytes", kMaxBodyBytes)));
    }
    if (rc != CURLE_OK) {
        std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        if (proxy) text = without_userinfo(std::move(text), *proxy);
        return std::unexpected(HttpError(std::move(text)));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Keeps only three-digit statuses, so the cast to uint16_t preserves the number.
    if (status < 100 || status > 999) {
        return std::unexpected(HttpError(fmt::format("invalid HTTP status {}", status)));
    }
    return HttpReply{static_cast<std::uint16_t>(status), std::move(sink.bytes)};
}

}  // namespace

// Uses the process-wide shared pool.
HttpClient::HttpClient(HttpClientSettings settings) : HttpClient(std::move(settings), runtime::BlockingPool::shared()) {}

HttpClient::HttpClient(HttpClientSettings settings, runtime::BlockingPool& pool)
    : settings_(std::move(settings)), pool_(&pool) {
    curl_init_once();
}

// Validation faults are stored in error_ rather than thrown. Later header calls then do nothing,
// and send returns the stored fault. scheme_ is kept so perform can choose the proxy.
HttpRequest::HttpRequest(const HttpClient& client, std::string method, std::string url)
    : client_(client), method_(std::move(method)), url_(std::move(url)) {
    curl_init_once();
    std::unique_ptr<CURLU, CurlDeleter> parsed(curl_url());
    if (!parsed) {
        error_ = "could not parse the URL";
        return;
    }
    if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url_.c_str(), 0); rc != CURLUE_OK) {
        error_ = fmt::format("invalid URL: {}", curl_url_strerror(rc));
        return;
    }
    char* scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
        error_ = "invalid URL: no scheme";
        return;
    }
    scheme_ = scheme;
    // The string was allocated by libcurl and must be freed by it.
    curl_free(scheme);
    if (scheme_ != "http" && scheme_ != "https") {
        error_ = fmt::format("invalid URL: unsupported scheme {}", scheme_);
        return;
    }
    // The host dialled is the one the commands checked and show: a URL that the host reader reads
    // apart from libcurl (three slashes, a port past 65535 …) is not sent.
    if (auto read = text::read_url_authority(url_); !read) error_ = "invalid URL: " + read.error().message();
}

std::optional<std::string> base_url_fault(std::string_view base_url) {
    if (!text::written_scheme(base_url)) return std::nullopt;  // libcurl refuses it when sent
    auto read = text::read_host_url(trim_trailing_slashes(base_url));
    if (read) return std::nullopt;
    return "invalid URL: " + read.error().message();
}

HttpRequest& HttpRequest::header(std::string_view name, std::string_view value) {
    if (error_) return *this;
    // Names must be non-empty and made of token characters. The first fault recorded wins.
    bool name_ok = !name.empty();
    for (unsigned char c : name) name_ok = name_ok && is_token_char(c);
    if (!name_ok) {
        error_ = "invalid header name";
    } else if (has_control_char(value)) {
        // The value is not quoted: it may be a secret.
        error_ = fmt::format("invalid value for header {}: it contains a control character", name);
    } else {
        header_lines_.push_back(fmt::format("{}: {}", name, value));
    }
    return *this;
}

HttpRequest& HttpRequest::body(std::string bytes) {
    body_ = std::move(bytes);
    return *this;
}

namespace {

// Built outside the coroutine (see docs/coroutines.md).
std::shared_ptr<const Transfer> make_transfer(const HttpClientSettings& settings, std::string method, std::string url,
                                              std::string scheme, std::vector<std::string> header_lines,
                                              std::optional<std::string> body) {
    // The client's settings are copied, so a RailsClient later derived with with_timeout does not
    // change a transfer already built.
    auto t = std::make_shared<Transfer>();
    t->settings = settings;
    t->method = std::move(method);
    t->url = std::move(url);
    t->scheme = std::move(scheme);
    t->header_lines = std::move(header_lines);
    t->body = std::move(body);
    return t;
}

using TransferResult = std::expected<HttpReply, HttpError>;

// Runs the transfer on the pool and completes on the awaiting coroutine's executor. Not a
// coroutine itself (see docs/coroutines.md).
boost::asio::awaitable<TransferResult> run_transfer(runtime::BlockingPool& pool, std::shared_ptr<const Transfer> t) {
    // The initiation takes the coroutine's completion handler and that handler's executor. The
    // pool thread runs perform, then posts the handler back, so the coroutine resumes on its own
    // executor and not on a pool thread. The shared_ptr keeps the transfer alive until perform
    // returns.
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(TransferResult)>(
        [&pool](auto handler, std::shared_ptr<const Transfer> transfer) {
            auto ex = boost::asio::get_associated_executor(handler);
            pool.submit([transfer = std::move(transfer), h = std::move(handler), ex]() mutable {
                TransferResult result = perform(*transfer);
                boost::asio::post(ex, [h = std::move(h), r = std::move(result)]() mutable { h(std::move(r)); });
            });
        },
        boost::asio::use_awaitable, std::move(t));
}

}  // namespace

boost::asio::awaitable<std::expected<HttpReply, HttpError>> HttpRequest::send() && {
    // A stored construction or header fault is returned without using the pool. send is
    // rvalue-qualified because it moves every member out, so the request cannot be sent twice.
    if (error_) co_return std::unexpected(HttpError(*error_));
    auto transfer = make_transfer(client_.settings(), std::move(method_), std::move(url_), std::move(scheme_),
                                  std::move(header_lines_), std::move(body_));
    co_return co_await run_transfer(client_.pool(), std::move(transfer));
}

HttpRequest http_get_request(const HttpClient& client, std::string url) {
    return HttpRequest(client, "GET", std::move(url));
}

HttpRequest http_post_request(const HttpClient& client, std::string url) {
    return HttpRequest(client, "POST", std::move(url));
}

// A bad value is recorded in the request and surfaces only when it is sent.
HttpRequest with_authorization(HttpRequest request, std::string_view value) {
    request.header("Authorization", value);
    return request;
}

// ---------------------------------------------------------------------------------------------
// Rails conventions

RailsError RailsError::transport(std::string text) { return RailsError(Kind::Transport, std::move(text), {}); }

// Secret-named members are redacted at construction. Removing the token itself is left to redact.
RailsError RailsError::http_status(std::uint16_t status, std::string body) {
    RailsError e(Kind::HttpStatus, {}, redact_secret_members(std::move(body)));
    e.http_status_ = status;
    return e;
}

RailsError RailsError::json_parse(std::string message, std::string body) {
    return RailsError(Kind::JsonParse, std::move(message), redact_secret_members(std::move(body)));
}

// Reads as a JsonParse error but is flagged too_large_, so callers can tell a budget refusal from
// malformed JSON.
RailsError RailsError::json_too_large(std::size_t held_cap, std::string body) {
    RailsError e = json_parse(too_large_text(held_cap), std::move(body));
    e.too_large_ = true;
    return e;
}

RailsError RailsError::rails_status(std::string message, std::string body, std::int64_t status) {
    RailsError e(Kind::RailsStatus, std::move(message), redact_secret_members(std::move(body)));
    e.rails_status_ = status;
    return e;
}

RailsError& RailsError::redact(std::string_view secret) {
    // Removes three spellings of the secret: raw, percent-encoded, and percent-encoded with
    // lower-case hex. For "a/b" these are "a/b", "a%2Fb" and "a%2fb". The loop bound guarantees
    // two characters after each '%', and only A–F change case. Secrets shorter than
    // kMinRedactedSecret are left alone by redact_secret.
    const std::string encoded = percent_encode(secret);
    // A server echoing the request URL may have rewritten its escapes in lower case.
    std::string encoded_lower = encoded;
    for (std::size_t i = 0; i + 2 < encoded_lower.size(); ++i) {
        if (encoded_lower[i] != '%') continue;
        for (std::size_t j = i + 1; j <= i + 2; ++j) {
            char& c = encoded_lower[j];
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        }
    }
    for (std::string* text : {&detail_, &body_}) {
        redact_secret(*text, secret);
        redact_secret(*text, encoded);
        redact_secret(*text, encoded_lower);
    }
    return *this;
}

// Each quoted part is cut to kQuotedPeerTextLimit bytes separately. brief() gives the same
// headline without the body.
std::string RailsError::message() const {
    switch (kind_) {
        case Kind::Transport: return fmt::format("transport: {}", cut_peer_text(detail_));
        case Kind::HttpStatus: return fmt::format("http status {}: {}", http_status_, cut_peer_text(body_));
        case Kind::JsonParse:
            return fmt::format("json parse: {} (body={})", cut_peer_text(detail_), cut_peer_text(body_));
        case Kind::RailsStatus:
            return fmt::format("rails status={}: {} (body={})", rails_status_, cut_peer_text(detail_),
                               cut_peer_text(body_));
    }
    return {};
}

std::string RailsError::brief() const {
    switch (kind_) {
        case Kind::Transport: return fmt::format("transport: {}", cut_peer_text(detail_));
        case Kind::HttpStatus: return fmt::format("http status {}", http_status_);
        case Kind::JsonParse: return fmt::format("json parse: {}", cut_peer_text(detail_));
        case Kind::RailsStatus: return fmt::format("rails status={}: {}", rails_status_, cut_peer_text(detail_));
    }
    return {};
}

namespace {

// A missing member, a non-number, a float such as 1.5, or an unsigned value above the int64
// maximum all give 0. So a reply without a usable status reads as Rails success.
std::int64_t status_member(const Json& json) {
    if (!json.is_object()) return 0;
    auto it = json.find("status");
    if (it == json.end()) return 0;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(v)
                                                                                        : 0;
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return 0;
}

}  // namespace

// The steps, in order: make the body UTF-8, refuse non-2xx statuses, treat a blank body as
// {"status":0}, enforce the depth and size budget, then parse. Every failure passes through fail,
// so the token is removed from its text. The token is stored in the response so check_rails_status
// can redact with it.
std::expected<RailsResponse, RailsError> rails_response_from(HttpReply reply, std::string_view token,
                                                             std::size_t held_cap) {
    // The error is moved out, not copied: it may quote the whole body.
    auto fail = [token](RailsError error) {
        error.redact(token);
        return std::unexpected(std::move(error));
    };
    // Well-formed bytes are the text as they are; only a body that needs replacements is copied,
    // and the bytes go as soon as it is.
    std::string body;
    if (text::is_valid_utf8(reply.body)) {
        body = std::move(reply.body);
    } else {
        body = text::decode_utf8_lossy(reply.body);
        // Swapping with an empty string releases the invalid bytes' memory at once; clear() would
        // keep the capacity.
        std::string().swap(reply.body);
    }
    if (reply.status < 200 || reply.status > 299) return fail(RailsError::http_status(reply.status, std::move(body)));
    RailsResponse response;
    response.http_status = reply.status;
    response.token = std::string(token);
    if (text::is_blank(body)) {
        response.json = Json::object();
        response.json["status"] = 0;
        return response;
    }
    const JsonFootprint footprint = json_footprint(body, kMaxJsonDepth);
    if (footprint.too_deep) return fail(RailsError::json_parse(too_deep_text(), std::move(body)));
    if (footprint.held_bytes > held_cap) return fail(RailsError::json_too_large(held_cap, std::move(body)));
    auto parsed = parse_json_dom(body);
    if (!parsed) return fail(RailsError::json_parse(std::move(parsed.error()), std::move(body)));
    response.json = std::move(*parsed);
    response.rails_status = status_member(response.json);
    return response;
}

std::expected<void, RailsError> check_rails_status(const RailsResponse& response) {
    // Only HTTP 200 exactly, with a Rails status of 0, passes: a 201 or 204 reply is reported as
    // failed. The message comes from the first RAILS_ERROR_MESSAGE_KEYS key that holds a string.
    if (response.http_status == 200 && response.rails_status == 0) return {};
    std::string message = "(no error message)";
    if (response.json.is_object()) {
        for (std::string_view key : RAILS_ERROR_MESSAGE_KEYS) {
            auto it = response.json.find(key);
            if (it != response.json.end() && it->is_string()) {
                message = it->get<std::string>();
                break;
            }
        }
    }
    std::string body;
    try {
        // replace substitutes invalid UTF-8 instead of throwing. The catch still guards any other
        // dump failure, so an error is always produced.
        body = response.json.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception&) {
        body = "<unprintable body>";
    }
    auto error = RailsError::rails_status(std::move(message), std::move(body), response.rails_status);
    error.redact(response.token);
    return std::unexpected(std::move(error));
}

// Returns copies of the "backtests" elements. An empty result comes from a non-object, a missing
// member, or a member that is not an array.
std::vector<Json> extract_backtests(const Json& value) {
    if (!value.is_object()) return {};
    auto it = value.find("backtests");
    if (it == value.end() || !it->is_array()) return {};
    return std::vector<Json>(it->begin(), it->end());
}

// Moves the array out, so the member in page is left holding an emptied array. Use this when the
// page itself is no longer needed.
std::vector<Json> take_records(Json& page, std::string_view member) {
    if (!page.is_object()) return {};
    auto it = page.find(member);
    if (it == page.end() || !it->is_array()) return {};
    std::vector<Json> records = std::move(it->get_ref<Json::array_t&>());
    // The parser grows each object's member table by doubling; records kept for a whole sweep
    // give that slack back (a quarter of their size for a typical six-member record).
    for (Json& record : records) {
        if (record.is_object()) record.get_ref<Json::object_t&>().shrink_to_fit();
    }
    return records;
}

// ---------------------------------------------------------------------------------------------
// RailsClient requests

std::expected<RailsClient, RailsError> RailsClient::create(std::string base_url, std::string token, bool insecure,
                                                           ProxySettings proxies) {
    return create(std::move(base_url), std::move(token), insecure, std::move(proxies),
                  runtime::BlockingPool::shared());
}

std::expected<RailsClient, RailsError> RailsClient::create(std::string base_url, std::string token, bool insecure,
                                                           ProxySettings proxies, runtime::BlockingPool& pool) {
    curl_init_once();
    // A null version record is taken to mean libcurl is unusable, which fails creation before any
    // request is made.
    if (curl_version_info(CURLVERSION_NOW) == nullptr) {
        return std::unexpected(RailsError::transport("the HTTP library is not available"));
    }
    HttpClientSettings settings;
    settings.total_timeout = std::chrono::seconds(30);
    settings.user_agent = std::string(kUserAgent);
    settings.insecure = insecure;
    settings.proxies = std::move(proxies);
    // Trimming removes only a suffix, so resizing to the trimmed length drops the slashes in
    // place. Paths are then appended directly.
    base_url.resize(trim_trailing_slashes(base_url).size());
    if (auto fault = base_url_fault(base_url)) return std::unexpected(RailsError::transport(std::move(*fault)));
    return RailsClient(HttpClient(std::move(settings), pool), std::move(base_url), std::move(token));
}

// Each with_* returns an altered copy and leaves this client unchanged. A new timeout needs a new
// HttpClient, which keeps the same pool.
RailsClient RailsClient::with_timeout(std::chrono::milliseconds total_timeout) const {
    HttpClientSettings settings = http_.settings();
    settings.total_timeout = total_timeout;
    RailsClient client = *this;
    client.http_ = HttpClient(std::move(settings), http_.pool());
    return client;
}

RailsClient RailsClient::with_token(std::string token) const {
    RailsClient client = *this;
    client.token_ = std::move(token);
    return client;
}

RailsClient RailsClient::with_json_budget(std::size_t held_cap) const {
    RailsClient client = *this;
    client.json_budget_ = held_cap;
    return client;
}

// Transport faults are redacted with the given token. The POST paths pass an empty token, which
// redact_secret skips because it is shorter than kMinRedactedSecret.
RailsResult<RailsResponse> RailsClient::send(HttpRequest request, std::string token) const {
    auto reply = co_await std::move(request).send();
    if (!reply) {
        auto error = RailsError::transport(reply.error().message());
        error.redact(token);
        co_return std::unexpected(std::move(error));
    }
    co_return rails_response_from(std::move(*reply), token, json_budget_);
}

RailsResult<RailsResponse> RailsClient::get(std::string path) const {
    QueryPairs none;
    co_return co_await get_with_query(std::move(path), std::move(none));
}

// The token travels twice: percent-encoded in the query and as a bearer Authorization header. Keys
// are appended as written and values percent-encoded. base_url_ has no trailing slash, so a path
// is expected to begin with '/'.
RailsResult<RailsResponse> RailsClient::get_with_query(std::string path, QueryPairs pairs) const {
    std::string url = base_url_;
    url += path;
    url += "?token=";
    url += percent_encode(token_);
    for (const auto& [key, value] : pairs) {
        url += '&';
        url += key;
        url += '=';
        url += percent_encode(value);
    }
    auto request = with_authorization(http_get_request(http_, std::move(url)), "bearer " + token_);
    co_return co_await send(std::move(request), token_);
}

RailsResult<RailsResponse> RailsClient::post_form(std::string path, QueryPairs pairs) const {
    // Sends no token in the URL or headers, so only secret-named members are redacted from its
    // errors.
    auto request = http_post_request(http_, base_url_ + path);
    request.header("Content-Type", "application/x-www-form-urlencoded").body(form_urlencode(pairs));
    std::string no_token;  // named, not braced (see docs/coroutines.md)
    co_return co_await send(std::move(request), std::move(no_token));
}

RailsResult<RailsResponse> RailsClient::post_json(std::string path, Json body) const {
    auto request = http_post_request(http_, base_url_ + path);
    // replace keeps invalid UTF-8 in the body from throwing during dump.
    request.header("Content-Type", "application/json").body(body.dump(-1, ' ', false, Json::error_handler_t::replace));
    std::string no_token;
    co_return co_await send(std::move(request), std::move(no_token));
}

}  // namespace qel::protocol
