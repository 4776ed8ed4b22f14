#pragma once
// `query`: historical rows from the vantrel service, and the row renderer its subcommands share.

#include "cli/cmdline.hpp"
#include "cli/exit_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qel::protocol {
class IndexSchemaCatalog;
class IndexRows;
}  // namespace qel::protocol

namespace qel::cli {

struct ByCodeArgs {
    std::string market_code;
    std::vector<std::string> field;
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::uint32_t granularity = 86400;
    std::string qualified_name = "SampleQuote";
    std::string namespace_name = "global";
    std::optional<std::uint32_t> revision;
    bool json = false;

    static void define_options(CommandDef& cmd);
    static std::expected<ByCodeArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

struct QueryArgs {
    std::variant<ByCodeArgs> command;

    static void define_options(CommandDef& cmd);
    static std::expected<QueryArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

boost::asio::awaitable<ExitStatus> run_query(QueryArgs args);

// Splits at the first '/'; both parts must be non-empty. The error is the message to report.
std::expected<std::pair<std::string, std::string>, std::string> split_market_code(std::string_view arg);
// "ns::name" overrides the namespace; otherwise both are returned unchanged.
std::pair<std::string, std::string> resolve_qualified_name(std::string namespace_name, std::string qualified_name);
std::optional<std::string> private_namespace_hint(std::string_view namespace_name);

// Prints the rows of one finished read as a tab-separated table or one JSON envelope.
void render_query_rows(bool json, std::string_view namespace_name, std::optional<std::string_view> code,
                       const std::vector<std::string>& field_names, const protocol::IndexRows& rows,
                       const protocol::IndexSchemaCatalog* catalog);

// Shortest text that reads back as the same double, positional, never an exponent.
std::string format_double(double value);

}  // namespace qel::cli
