#pragma once
// The Rails admin API client: a small HTTP/1.1 layer over libcurl (each transfer runs on the
// blocking pool and is awaited from the event loop), the request conventions of the platform
// (token in the query string and in a bearer header), the rules that turn a response into a
// RailsResponse or a RailsError, and the catalogue wrappers with their paged sweeps.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qel::runtime {
class BlockingPool;
}

namespace qel::protocol {

using Json = nlohmann::ordered_json;
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------------------------
// Text helpers

// Keeps A-Z a-z 0-9 - . _ ~ and writes every other byte as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// application/x-www-form-urlencoded body: key=value joined by '&'; A-Z a-z 0-9 * - . _ kept,
// space as '+', every other byte as %XX.
std::string form_urlencode(const QueryPairs& pairs);

// "mysql://user:password@host:port/schema", parts inserted unescaped.
std::string mysql_dsn(std::string_view host, std::uint16_t port, std::string_view user,
                      std::string_view password, std::string_view schema);

// The most memory the values parsed from one reply may take (json_footprint.hpp), and the most
// the records of one listing may hold (ListingBound).
inline constexpr std::size_t kMaxJsonHeldBytes = std::size_t{128} << 20;

// Parses JSON text, refusing nesting deeper than kMaxJsonDepth and text whose values would take
// more than held_cap bytes ("reply holds more than N MiB of JSON values"), both before anything is
// built; otherwise the error is the reader's message.
inline constexpr std::size_t kMaxJsonDepth = 512;
std::expected<Json, std::string> parse_json_bounded(std::string_view text, std::size_t held_cap = kMaxJsonHeldBytes);

// `text` with every occurrence of the user name and password of `url` ("user:pass@", its
// text::url_userinfo and the '@') taken out; unchanged when the URL carries none.
std::string without_userinfo(std::string text, std::string_view url);

// Host with every trailing '/' removed.
std::string_view trim_trailing_slashes(std::string_view host);

// Why a base URL ("scheme://host[:port][/prefix]") is not sent: "invalid URL: {}" with the host
// reader's fault, for a base it does not read as a host (text/host_url.hpp); none otherwise, and
// for a base without a scheme, which libcurl refuses itself.
std::optional<std::string> base_url_fault(std::string_view base_url);

// ---------------------------------------------------------------------------------------------
// HTTP layer

// Proxy choice made from an environment: the scheme's own variable first (HTTP_PROXY,
// HTTPS_PROXY, upper case before lower case), then ALL_PROXY; NO_PROXY lists exclusions.
// An empty value counts as absent. The caller hands in the environment it has.
struct ProxySettings {
    std::optional<std::string> http;
    std::optional<std::string> https;
    std::optional<std::string> all;
    std::optional<std::string> no_proxy;

    // lookup(name) returns the variable's value (convertible to std::optional<std::string_view>),
    // none when it is not set.
    template <class Lookup>
    static ProxySettings from(Lookup lookup) {
        auto var = [&](const char* upper, const char* lower) -> std::optional<std::string> {
            for (const char* name : {upper, lower}) {
                const std::optional<std::string_view> v = lookup(name);
                if (v && !v->empty()) return std::string(*v);
            }
            return std::nullopt;
        };
        return ProxySettings{var("HTTP_PROXY", "http_proxy"), var("HTTPS_PROXY", "https_proxy"),
                             var("ALL_PROXY", "all_proxy"), var("NO_PROXY", "no_proxy")};
    }

    // The proxy for a URL of this scheme ("http" or "https"), if any.
    std::optional<std::string> for_scheme(std::string_view scheme) const;
};

// The most bytes of one response body read: a body that goes on past this ends the transfer. A
// body is kept, and may be decoded and quoted, beside the values parsed from it, so this stays a
// fraction of kMaxJsonHeldBytes.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{32} << 20;

struct HttpClientSettings {
    std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
    std::string user_agent;  // empty: no User-Agent header
    bool insecure = false;   // accept any certificate and host name
    ProxySettings proxies;
};

// The error of one HTTP exchange: the HTTP layer's own text (never the request URL).
class HttpError {
public:
    explicit HttpError(std::string text) : text_(std::move(text)) {}
    const std::string& message() const { return text_; }

private:
    std::string text_;
};

struct HttpReply {
    std::uint16_t status = 0;
    std::string body;  // raw bytes
};

// A configured HTTP/1.1 client: http and https only, redirects never followed, one total
// time-out per request. Holds no connection; copying it is cheap.
class HttpClient {
public:
    explicit HttpClient(HttpClientSettings settings);
    HttpClient(HttpClientSettings settings, runtime::BlockingPool& pool);

    const HttpClientSettings& settings() const { return settings_; }
    runtime::BlockingPool& pool() const { return *pool_; }

private:
    HttpClientSettings settings_;
    runtime::BlockingPool* pool_;
};

// A request under construction. A bad URL, header name or header value is not reported at
// once: the request carries the error and its send fails with it, before anything is sent.
class HttpRequest {
public:
    HttpRequest(const HttpClient& client, std::string method, std::string url);

    // Refuses names that are not HTTP tokens and values with control characters (CR, LF, NUL…).
    HttpRequest& header(std::string_view name, std::string_view value);
    HttpRequest& body(std::string bytes);

    const std::string& method() const { return method_; }
    const std::optional<std::string>& error() const { return error_; }

    // Sends the request and reads the whole response.
    boost::asio::awaitable<std::expected<HttpReply, HttpError>> send() &&;

private:
    HttpClient client_;
    std::string method_;
    std::string url_;
    std::string scheme_;
    std::vector<std::string> header_lines_;
    std::optional<std::string> body_;
    std::optional<std::string> error_;
};

HttpRequest http_get_request(const HttpClient& client, std::string url);
HttpRequest http_post_request(const HttpClient& client, std::string url);
// Sets the Authorization header; an invalid value makes the send fail.
HttpRequest with_authorization(HttpRequest request, std::string_view value);

// ---------------------------------------------------------------------------------------------
// Rails conventions

// The body quoted by an error shows the value of every "token" member as <redacted>; redact()
// hides a secret the request carried. message() cuts each quoted peer text at 1 KiB.
class RailsError {
public:
    enum class Kind { Transport, HttpStatus, JsonParse, RailsStatus };

    static RailsError transport(std::string text);
    static RailsError http_status(std::uint16_t status, std::string body);
    static RailsError json_parse(std::string message, std::string body);
    // JsonParse for a body whose values would take more than held_cap bytes of memory.
    static RailsError json_too_large(std::size_t held_cap, std::string body);
    static RailsError rails_status(std::string message, std::string body, std::int64_t status);

    Kind kind() const { return kind_; }
    // Transport: the HTTP layer's text; JsonParse: the reader's message; RailsStatus: the message.
    const std::string& detail() const { return detail_; }
    const std::string& body() const { return body_; }
    std::uint16_t status_code() const { return http_status_; }
    std::int64_t rails_status_code() const { return rails_status_; }
    // A JsonParse error that refused the body for what its values would take in memory.
    bool too_large() const { return too_large_; }

    // Shows every occurrence of secret, as sent and percent-encoded (upper- or lower-case hex
    // digits), as <redacted>.
    RailsError& redact(std::string_view secret);

    std::string message() const;
    // The display text without the quoted body, for one-line notes.
    std::string brief() const;

private:
    RailsError(Kind kind, std::string detail, std::string body) : kind_(kind), detail_(std::move(detail)), body_(std::move(body)) {}

    Kind kind_;
    std::string detail_;
    std::string body_;
    std::uint16_t http_status_ = 0;
    std::int64_t rails_status_ = 0;
    bool too_large_ = false;
};

struct RailsResponse {
    Json json;
    std::uint16_t http_status = 0;
    std::int64_t rails_status = 0;
    // The token the request carried; check_rails_status shows it as <redacted>.
    std::string token;
};

// Members searched, in order, for the message of a failed response.
inline constexpr std::string_view RAILS_ERROR_MESSAGE_KEYS[] = {"error_message", "errmsg", "msg", "err_msg"};

// The response rules shared by every Rails call: status outside 2xx, blank body, JSON, status.
// `token` is the one the request carried, hidden in any error and kept in the response. A body
// whose values would take more than held_cap bytes is refused before it is parsed. The reply is
// taken whole so that its bytes are dropped as soon as they have been read.
std::expected<RailsResponse, RailsError> rails_response_from(HttpReply reply, std::string_view token = {},
                                                             std::size_t held_cap = kMaxJsonHeldBytes);

// Success only for HTTP 200 with a JSON "status" of 0.
std::expected<void, RailsError> check_rails_status(const RailsResponse& response);

// "backtests" elements of a catalogue reply; empty when missing or not an array.
std::vector<Json> extract_backtests(const Json& value);
// The elements of page[member], moved out, objects trimmed to their size; empty when missing or
// not an array.
std::vector<Json> take_records(Json& page, std::string_view member);

// One page request of the backtest catalogue.
struct BacktestPageQuery {
    BacktestPageQuery(std::optional<std::string> name, std::uint32_t page, std::uint32_t page_size);

    std::optional<std::string> name;
    std::uint32_t page;
    std::uint32_t page_size;
};

// One paged catalogue listing: its path, page size and name filter; the sweep adds the page.
struct PagedQuery {
    std::string path;
    std::uint32_t page_size = 0;
    std::optional<std::string> name;
};

// The regular backtest catalogue as a paged listing.
PagedQuery backtest_listing_query(std::uint32_t page_size, std::optional<std::string> name);

// What ends a listing besides its short last page, whoever pages through it: a page that brings no
// record not seen before (compared by the "id" member; a record without one is never taken for
// seen), or records that would hold more than `held_cap` bytes of memory. A record counts what its
// values take (json_held_bytes), and never less than kListingRecordBytes: what a command builds
// from a record (its place in the listing, a row, an entry, a fleet node) takes about that much
// whatever the record holds, so that a listing of tiny records ends too. Memory then stays bounded
// whatever a server answers, page after page.
inline constexpr std::size_t kListingRecordBytes = 2048;

class ListingBound {
public:
    explicit ListingBound(std::size_t held_cap = kMaxJsonHeldBytes) : held_cap_(held_cap) {}

    // Counts a page before its records are kept: the reason to stop instead ("no new records on
    // page N", "listing holds more than 128 MiB of records"), or none to keep them.
    std::optional<std::string> admit(std::uint32_t page, const std::vector<Json>& records);
    // What the values of the next page may take while it is read: the rest of the cap.
    std::size_t room() const { return held_cap_ - held_bytes_; }
    // The reason that ends a listing whose next page does not fit: "listing holds more than 128
    // MiB of records".
    std::string full() const;

private:
    std::unordered_set<std::uint64_t> seen_ids_;  // hashes of the id members' values
    std::size_t held_bytes_ = 0;
    std::size_t held_cap_;
};

// Takes an admitted page's records, in listing order.
using PageRecordsTaker = std::function<void(std::vector<Json>&& records)>;

// The result of a paged sweep.
struct PagedRecords {
    std::vector<Json> records;
    bool complete = true;
    std::optional<std::uint32_t> stopped_at_page;  // set only when incomplete
    std::optional<std::string> last_error;         // set only when incomplete
    std::optional<std::string> last_error_brief;   // last_error without the quoted body
    bool stopped_by_bound = false;  // the listing's bound ended it (last_error names how), not a failed page
};
using BacktestSweep = PagedRecords;

inline constexpr std::uint32_t kSweepPageCap = 100000;

template <class T>
using RailsResult = boost::asio::awaitable<std::expected<T, RailsError>>;

// A client of one Rails API: bound to its base URL, the token every GET carries (empty for a
// client that only posts) and the TLS choice. Holds no connection; copying it is cheap. A
// request's awaitable refers to the client, which must outlive it.
class RailsClient {
public:
    static constexpr std::string_view kUserAgent = "qel-cli/0.0.1";

    // Requests go to base_url (trailing '/' removed) + path; certificates are verified with the
    // system's trusted roots unless insecure.
    static std::expected<RailsClient, RailsError> create(std::string base_url, std::string token, bool insecure,
                                                         ProxySettings proxies);
    static std::expected<RailsClient, RailsError> create(std::string base_url, std::string token, bool insecure,
                                                         ProxySettings proxies, runtime::BlockingPool& pool);

    const HttpClient& http() const { return http_; }
    const std::string& base_url() const { return base_url_; }
    const std::string& token() const { return token_; }
    // The same client with another time-out for each request.
    RailsClient with_timeout(std::chrono::milliseconds total_timeout) const;
    // The same client sending another token.
    RailsClient with_token(std::string token) const;
    // The same client refusing replies whose values would take more than held_cap bytes
    // (kMaxJsonHeldBytes unless set).
    RailsClient with_json_budget(std::size_t held_cap) const;

    // GET base + path + "?token=" + percent_encode(token) with "Authorization: bearer {token}".
    RailsResult<RailsResponse> get(std::string path) const;
    // As get, then "&key=" + percent_encode(value) for each pair (keys as given).
    RailsResult<RailsResponse> get_with_query(std::string path, QueryPairs pairs) const;
    // Form POST to base + path; no token anywhere.
    RailsResult<RailsResponse> post_form(std::string path, QueryPairs pairs) const;
    // JSON POST to base + path (compact body, Content-Type application/json); no token added.
    RailsResult<RailsResponse> post_json(std::string path, Json body) const;

    // Catalogue wrappers: each is one GET followed by check_rails_status.
    RailsResult<Json> user_me() const;
    RailsResult<Json> cmd_ar_me() const;
    RailsResult<Json> query_users(std::optional<std::string> pattern) const;
    RailsResult<Json> source_code_query(std::uint32_t page, std::uint32_t page_size,
                                        std::optional<std::string> name) const;
    // One page of a paged listing: "page", "page_size", then "name" when given.
    RailsResult<Json> query_page(PagedQuery query, std::uint32_t page) const;
    RailsResult<Json> query_backtest_page(BacktestPageQuery query) const;
    RailsResult<Json> query_deployed_backtest_page(BacktestPageQuery query) const;
    RailsResult<std::vector<Json>> query_backtest_by_id(std::string id) const;
    RailsResult<std::vector<Json>> query_deployed_backtest_by_id(std::string id) const;
    RailsResult<std::vector<Json>> query_backtest_by_id(std::uint32_t id) const;
    RailsResult<std::vector<Json>> query_deployed_backtest_by_id(std::uint32_t id) const;

    // Sweeps pages from 0 until one holds fewer than max(page_size, 1) elements of `member` or
    // the page cap is passed; each failed page is asked once more at once. A page failing twice
    // ends the sweep: with that error when nothing was gathered, else with a partial result. A
    // page stopped by the ListingBound ends it with a partial result naming the reason; so does a
    // page whose values would not fit in what the bound has left, which is refused unparsed.
    // Records are moved out of each page: into the result, or with `take` into it page by page
    // (the result's list then stays empty), so that a caller keeps only what it builds from them.
    // `take` must outlive the sweep.
    RailsResult<PagedRecords> sweep_pages(PagedQuery query, std::string member, ListingBound bound = ListingBound(),
                                          const PageRecordsTaker* take = nullptr) const;
    RailsResult<PagedRecords> query_source_codes_all(std::uint32_t page_size, std::optional<std::string> name) const;
    RailsResult<BacktestSweep> query_backtests_all(std::uint32_t page_size, std::optional<std::string> name) const;
    RailsResult<BacktestSweep> query_deployed_backtests_all(std::uint32_t page_size, std::optional<std::string> name,
                                                            const PageRecordsTaker* take = nullptr) const;

private:
    RailsClient(HttpClient http, std::string base_url, std::string token)
        : http_(std::move(http)), base_url_(std::move(base_url)), token_(std::move(token)) {}
    RailsResult<RailsResponse> send(HttpRequest request, std::string token) const;
    RailsResult<Json> checked_get(std::string path, QueryPairs pairs) const;
    RailsResult<RailsResponse> checked_response(std::string path, QueryPairs pairs) const;

    HttpClient http_;
    std::string base_url_;  // without trailing '/'
    std::string token_;
    std::size_t json_budget_ = kMaxJsonHeldBytes;
};

}  // namespace qel::protocol
