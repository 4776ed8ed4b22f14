#pragma once
// `universe`: the platform's reference data from the vantrel service. `rev` lists the current
// revision's namespaces, `meta` asks for one revision's metadata and lists the handshake's
// catalogue, `seeds` fetches one seed slice, optionally captures it and the catalogue to files
// and decodes it into typed records (their JSON form is in universe_json.hpp).

#include "cli/cmdline.hpp"
#include "cli/exit_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace qel::cli {

struct CommandContext;

// No options but --json.
struct RevArgs {
    static void define_options(CommandDef& cmd);
    static std::expected<RevArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

struct MetaArgs {
    std::uint32_t revision = 0;

    static void define_options(CommandDef& cmd);
    static std::expected<MetaArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

struct SeedsArgs {
    std::uint32_t revision = 0;
    std::string namespace_name = "global";
    std::string qualified_name = "Trade";
    std::string market;
    std::int32_t trade_day = 0;  // sent as its u32 bit pattern
    std::optional<std::string> capture_blob;
    std::optional<std::string> capture_catalog;
    bool decode = false;

    static void define_options(CommandDef& cmd);
    static std::expected<SeedsArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

struct UniverseArgs {
    std::variant<RevArgs, MetaArgs, SeedsArgs> command;

    static void define_options(CommandDef& cmd);
    static std::expected<UniverseArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

boost::asio::awaitable<ExitStatus> run_universe(UniverseArgs args, CommandContext& ctx);

}  // namespace qel::cli
