#pragma once
// `profile`: how one struct's stored data lies over every table of the platform's database pools.
// The struct is resolved in the catalogue of the vantrel handshake, the pool registry comes from
// Rails, and each pool is read through one database connection, one table after another.

#include "cli/cmd/profile/args.hpp"
#include "cli/cmd/profile/data.hpp"
#include "cli/exit_status.hpp"
#include "db/connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::protocol {
class IndexSchemaCatalog;
struct ProxySettings;
}

namespace qel::cli {

struct CommandContext;
struct Session;


boost::asio::awaitable<ExitStatus> run_profile(ProfileArgs args, CommandContext& ctx);

struct StructSpec {
    std::string name;
    std::optional<std::uint32_t> revision;  // absent: the latest
};

// "NAME" or "NAME:rev"; a colon that ends "::" belongs to the name. A negative revision means the
// latest; one above 4294967295 is refused. The error is the message to report.
std::expected<StructSpec, std::string> parse_struct_spec(std::string_view text);

// The catalogue entry that a `--struct` value names. A qualified request keeps only entries of exactly that name
// when there are any; a bare one prefers the namespace's entries. The error is the message.
std::expected<ResolvedStruct, std::string> resolve_struct(const protocol::IndexSchemaCatalog& catalog,
                                                          const StructSpec& spec, std::string_view namespace_name);

// One element of the registry's "records".
struct PoolRecord {
    StorageKind kind = StorageKind::Data;
    std::vector<std::string> tables;  // member names of "tables", as given
    std::string host = "127.0.0.1";
    std::uint16_t port = 3306;
    std::string user = "root";
    std::string password;
    std::string schema;
    std::string index_name = "default";
};

// The "records" of an answer body; the error is the inner message ("missing `records` array"…).
std::expected<std::vector<PoolRecord>, std::string> parse_pool_registry(std::string_view body);

// POSTs the session token to Rails' "/database_pool/query" through `proxies`, always verifying
// certificates. The error is the inner message of "rails pool-registry fetch failed: {}".
boost::asio::awaitable<std::expected<std::vector<PoolRecord>, std::string>> fetch_pool_registry(
    Session session, protocol::ProxySettings proxies);

// The database address that `--db-host-override` names, read as a URL's host and port: no port
// meaning 3306, brackets around an IPv6 literal removed.
struct HostOverride {
    std::string text;  // as given, for the DSN text
    std::string host;
    std::uint16_t port = 3306;
};
// nullopt for an empty host, a port that is not a decimal number from 1 to 65535, a user part, a
// path or anything else a URL's host and port do not hold.
std::optional<HostOverride> parse_host_override(std::string_view text);

struct ProfilePool {
    std::string index_name;
    std::string dsn;                  // names the pool in messages only, masked
    std::vector<std::string> tables;  // ascending byte order
    StorageKind kind = StorageKind::Data;
    db::ConnectParams connect;        // from the record's fields, never parsed back out of dsn

    // "{index_name}/{kind name}".
    std::string label() const;
};

// Every record but the relation ones, in registry order.
std::vector<ProfilePool> profile_pools(const std::vector<PoolRecord>& records,
                                       const std::optional<HostOverride>& host_override);

// The host:port part of the DSN (after its last '@', up to the next '/') replaced by `host`.
std::string override_dsn_host(std::string_view dsn, std::string_view host);
// The DSN with everything from the first ':' after "://" up to the last '@' shown as ":***".
std::string mask_dsn(std::string_view dsn);

// "404 Not Found"; the number alone for a status without a standard phrase.
std::string http_status_text(unsigned status);
// At most `limit` bytes, cut back to a UTF-8 character boundary, "..." appended when cut.
std::string cut_body(std::string_view body, std::size_t limit = 200);

}  // namespace qel::cli
