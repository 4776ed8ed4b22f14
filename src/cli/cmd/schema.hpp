#pragma once
// `schema`: the metas of the catalogue the vantrel service sends at authentication, optionally
// narrowed to one name and captured to a file. No request is sent.

#include "cli/cmdline.hpp"
#include "cli/exit_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qel::protocol {
struct IndexSchema;
}

namespace qel::cli {

struct CommandContext;

struct SchemaArgs {
    std::optional<std::string> meta;
    std::optional<std::string> capture_catalog;

    static void define_options(CommandDef& cmd);
    static std::expected<SchemaArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

boost::asio::awaitable<ExitStatus> run_schema(SchemaArgs args, CommandContext& ctx);

// True when the qualified name equals `wanted` or its part after the last "::" does.
bool meta_matches(std::string_view qualified_name, std::string_view wanted);

// Bytes one row of the meta takes in the service's storage.
std::uint32_t schema_row_byte_size(const protocol::IndexSchema& schema);

}  // namespace qel::cli
