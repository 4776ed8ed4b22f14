/*
 * Reads a host address written as a URL with Boost.URL, then applies its own checks: a host name
 * made only of plain characters, a path that starts with '/', a port read from its own digits, and
 * no '@'-like sign after the user part. read_url_authority returns the pieces. read_host_url also
 * rejects queries, fragments and ambiguous '@' signs. find_user_part locates the user part in text
 * that may have no scheme. HostUrlFault::message turns each fault into a line for the user.
 */
#include "text/host_url.hpp"

#include "text/ascii.hpp"
#include "text/quoted_input.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qel::text {

namespace {

namespace urls = boost::urls;

// What a user, a resolver or an HTTP library may take for the '@' that ends a user part.
constexpr std::array<std::string_view, 4> kAtSigns = {"@", "\xEF\xBC\xA0", "\xEF\xB9\xAB", "%40"};

// Example: "x" and "h2.c" pass, while "2x" and the empty text do not.
bool is_scheme(std::string_view text) {
    auto letter = [](char c) { return ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z'; };
    if (text.empty() || !letter(text.front())) return false;
    return std::ranges::all_of(
        text, [&](char c) { return letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; });
}

// Only unreserved characters are accepted, so a percent-escape or a sub-delimiter in a host name
// makes the URL unreadable.
bool is_name_char(char c) {
    const char l = ascii_lower(c);
    return (l >= 'a' && l <= 'z') || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string_view view(urls::string_view s) { return {s.data(), s.size()}; }

struct AtSign {
    std::size_t pos;
    std::size_t size;
};

// Each spelling is searched from the end, and the match that starts furthest right wins; its
// length is kept so callers can step past it.
std::optional<AtSign> last_at_sign(std::string_view text) {
    std::optional<AtSign> last;
    for (std::string_view at : kAtSigns) {
        const auto pos = text.rfind(at);
        if (pos != std::string_view::npos && (!last || pos > last->pos)) last = AtSign{pos, at.size()};
    }
    return last;
}

// The text after the user part the parser reads in `url` ("scheme://…"): its user part ends at
// the first '@' of the authority, since it takes no other.
std::string_view after_user_part(std::string_view url) {
    std::string_view after = url.substr(url.find("://") + 3);
    const std::string_view authority = after.substr(0, after.find_first_of("/?#"));
    if (const auto at = authority.find('@'); at != std::string_view::npos) after.remove_prefix(at + 1);
    return after;
}

}  // namespace

std::string HostUrlFault::message() const {
    switch (kind_) {
        case Kind::EmptyHost: return "empty host";
        case Kind::EmptyPort: return "empty port";
        // Example: port 99999 gives "port '99999' is not from 1 to 65535".
        case Kind::PortOutOfRange: return fmt::format("port '{}' is not from 1 to 65535", cut_quoted_input(port_));
        case Kind::Unreadable: break;
    }
    return "expected [scheme://][user@]host[:port][/path]";
}

std::optional<std::string_view> written_scheme(std::string_view text) {
    const auto sep = text.find("://");
    // Example: "localhost:80" has no "://" and so no written scheme.
    if (sep == std::string_view::npos || !is_scheme(text.substr(0, sep))) return std::nullopt;
    return text.substr(0, sep);
}

std::expected<HostUrl, HostUrlFault> read_url_authority(std::string_view url) {
    using Fault = HostUrlFault::Kind;
    if (!written_scheme(url)) return std::unexpected(Fault::Unreadable);
    const auto parsed = urls::parse_uri(urls::string_view(url.data(), url.size()));
    if (!parsed || !parsed->has_authority()) return std::unexpected(Fault::Unreadable);
    const urls::url_view& u = *parsed;
    HostUrl out;
    out.scheme = view(u.scheme());
    if (u.has_userinfo()) out.userinfo = view(u.encoded_userinfo());
    out.path = view(u.encoded_path());
    // A fragment counts as a query, so read_host_url rejects either.
    out.has_query = u.has_query() || u.has_fragment();
    // The parser lets a path follow a port with no '/' between ("h:1:2"): another port, not a path.
    if (!out.path.empty() && out.path.front() != '/') return std::unexpected(Fault::Unreadable);
    // IP literals are taken as the parser read them, and a name must be non-empty and made of name
    // characters. Any other host type, such as an IPvFuture literal, is unreadable.
    switch (u.host_type()) {
        case urls::host_type::none: return std::unexpected(Fault::EmptyHost);
        case urls::host_type::ipv4:
        case urls::host_type::ipv6: break;
        case urls::host_type::name:
            if (u.encoded_host().empty()) return std::unexpected(Fault::EmptyHost);
            if (!std::ranges::all_of(view(u.encoded_host()), is_name_char)) return std::unexpected(Fault::Unreadable);
            break;
        default: return std::unexpected(Fault::Unreadable);
    }
    out.host = view(u.encoded_host());
    if (u.has_port()) {
        // The parser's own number wraps past 65535 (99999 is 34463): read the digits here.
        const std::string_view digits = view(u.port());
        if (digits.empty()) return std::unexpected(Fault::EmptyPort);
        // Leading zeros are dropped before the digits are counted: "00080" gives 80, while "0" or
        // "000" leaves an empty value, which is reported as out of range.
        const auto first = digits.find_first_not_of('0');
        const std::string_view value = first == std::string_view::npos ? std::string_view() : digits.substr(first);
        unsigned number = 0;
        // At most six digits are summed, so the number cannot overflow. Example: "65536" sums to
        // 65536, which is above 65535; "123456" is caught by its length.
        for (char c : value.substr(0, 6)) number = number * 10 + static_cast<unsigned>(c - '0');
        if (value.empty() || value.size() > 5 || number > 65535) {
            return std::unexpected(HostUrlFault(Fault::PortOutOfRange, digits));
        }
        out.port = static_cast<std::uint16_t>(number);
    }
    return out;
}

std::expected<HostUrl, HostUrlFault> read_host_url(std::string_view url) {
    auto read = read_url_authority(url);
    // An unreadable URL is returned at once. Empty-host, empty-port and port faults wait for the
    // '@' check, which can turn them into Unreadable.
    if (!read && read.error().kind() == HostUrlFault::Kind::Unreadable) return read;
    // An '@' after the user part leaves open which part the user meant as the host.
    if (last_at_sign(after_user_part(url))) return std::unexpected(HostUrlFault::Kind::Unreadable);
    // Checked after the '@' rule, so a URL with both faults is unreadable for the '@' sign.
    if (read && read->has_query) return std::unexpected(HostUrlFault::Kind::Unreadable);
    return read;
}

std::optional<UserPart> find_user_part(std::string_view text) {
    const auto last = last_at_sign(text);
    if (!last) return std::nullopt;
    const bool bare = !written_scheme(text);
    // Text without a scheme gets one so that the parser reads its start as an authority; shift
    // takes the four added characters back off the offsets.
    const std::string url = bare ? "x://" + std::string(text) : std::string(text);
    const std::size_t shift = bare ? 4 : 0;
    const auto parsed = urls::parse_uri(urls::string_view(url.data(), url.size()));
    if (parsed && parsed->has_authority() && !last_at_sign(after_user_part(url))) {
        if (!parsed->has_userinfo()) return std::nullopt;
        const auto begin = static_cast<std::size_t>(parsed->encoded_userinfo().data() - url.data()) - shift;
        const std::size_t end = begin + parsed->encoded_userinfo().size();
        return UserPart{begin, end, end + 1};
    }
    // A scheme written at the start holds no part of a password: it stays.
    const auto scheme = written_scheme(text);
    const std::size_t begin = scheme && scheme->size() + 3 <= last->pos ? scheme->size() + 3 : 0;
    return UserPart{begin, last->pos, last->pos + last->size};
}

}  // namespace qel::text
