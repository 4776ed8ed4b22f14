#pragma once
// The options of `profile`, apart from the command, which pulls in the database and the clients.

#include "cli/cmdline.hpp"

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>

namespace qel::cli {

struct ProfileArgs {
    std::string market_code;
    std::uint32_t granularity = 0;
    std::string struct_spec;
    std::int64_t from = 0;
    std::uint64_t to = std::numeric_limits<std::uint64_t>::max();  // the open chunk included
    std::string namespace_name = "global";
    std::optional<std::string> db_host_override;

    static void define_options(CommandDef& cmd);
    static std::expected<ProfileArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

}  // namespace qel::cli
