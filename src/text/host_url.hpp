#pragma once
// The one reading of a host that the commands dial, show and refuse: a URL read by the URL parser,
// "scheme://[user@]host[:port][/path]". Where two readers of one text disagree (an HTTP library, a
// resolver, a masker), a password is shown or another host is dialled; so every reader of a host
// asks this one.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qel::text {

// A URL as read, every part a view into the text.
struct HostUrl {
    std::string_view scheme;                   // as written
    std::optional<std::string_view> userinfo;  // before the '@' of the authority, possibly empty
    std::string_view host;                     // as written; an IPv6 literal in its brackets
    std::optional<std::uint16_t> port;         // none when no ':' follows the host
    std::string_view path;                     // empty or from its '/'
    bool has_query = false;                    // '?' or '#' after the path
};

class HostUrlFault {
public:
    enum class Kind {
        Unreadable,      // not "scheme://authority[/path]" as the parser reads it
        EmptyHost,       // nothing between the user part (or "://") and the port or path
        EmptyPort,       // a ':' with no digits after it
        PortOutOfRange,  // digits, but not a number from 1 to 65535
    };
    HostUrlFault(Kind kind, std::string_view port = {}) : kind_(kind), port_(port) {}
    Kind kind() const { return kind_; }
    // "empty host", "empty port", "port '99999' is not from 1 to 65535",
    // "expected [scheme://][user@]host[:port][/path]".
    std::string message() const;

private:
    Kind kind_;
    std::string port_;
};

// Reads `url` as an absolute URL with an authority: a host that is an IPv4 address, a bracketed IPv6
// address or a name of letters, digits, '-', '.', '_' and '~' (no escapes: resolvers and HTTP
// libraries decode them apart); a port, when written, from 1 to 65535; a path, when written, from
// its '/'. A query or fragment may follow.
std::expected<HostUrl, HostUrlFault> read_url_authority(std::string_view url);

// A host as the commands take one: read_url_authority with no query or fragment, and no '@' (in any
// spelling: '@', U+FF20, U+FE6B, "%40") after the user part, since a password holding '/', '?' or
// '#' would otherwise be read as a host and a path.
std::expected<HostUrl, HostUrlFault> read_host_url(std::string_view url);

// The scheme of a text that begins "scheme://" (a letter, then letters, digits, '+', '-' or '.');
// none for a bare host, or when what stands before the first "://" is no scheme.
std::optional<std::string_view> written_scheme(std::string_view text);

// Where the user part of a URL or of a bare host (read as if "x://" stood before it) stands:
// [begin, end) the user part, `after` the first byte after its '@'. When the parser cannot read the
// text, or an '@' in any spelling follows the user part it reads, the user part is everything
// between a scheme written at the start ("scheme://") and the last '@': where the password ends is
// unclear, so all that may hold it is.
// None without an '@'.
struct UserPart {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t after = 0;
};
std::optional<UserPart> find_user_part(std::string_view text);

}  // namespace qel::text
