#pragma once
// The storage profile's report: "# " header lines, the overall summary and aligned tables, or one
// JSON envelope with the same content. Every list comes in a fixed order, so two runs over the
// same stored data print the same bytes.

#include "cli/cmd/profile/args.hpp"
#include "cli/cmd/profile/data.hpp"
#include "cli/json_envelope.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

struct CommandContext;
class Sink;

// "<whole-sv>" for 0, the field's name when the struct has it, else "field#{id}".
std::string field_label(std::int32_t field_id, const std::map<std::uint32_t, std::string>& fields);
// "by-code(it=0)", "by-time(it=1)", else "it={n}".
std::string plane_name(std::int32_t index_type);
// The number, or "-" when absent.
std::string optional_u64_text(std::optional<std::uint64_t> value);

// Columns as wide as their widest cell in characters (not display width); right_aligned[i] pads
// column i on the left. "# " before the header, two spaces before each row, two between cells,
// trailing blanks removed; every line ends with a newline.
std::string format_aligned_table(const std::vector<std::string>& columns, const std::vector<bool>& right_aligned,
                                 const std::vector<std::vector<std::string>>& rows);

// Names from the catalogue and the database shown as `out` shows a field.
std::string profile_report_text(const Sink& out, const ProfileArgs& args, std::string_view market,
                                std::string_view code, const ResolvedStruct& resolved, const ProfileResult& result);
// The envelope's "data" object.
Json profile_report_json(const ProfileArgs& args, std::string_view market, std::string_view code,
                         const ResolvedStruct& resolved, const ProfileResult& result);

// Writes the text report or the success envelope on the command's output.
void render_profile_report(const CommandContext& ctx, const ProfileArgs& args, std::string_view market,
                           std::string_view code, const ResolvedStruct& resolved, const ProfileResult& result);

}  // namespace qel::cli
