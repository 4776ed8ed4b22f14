#pragma once
// The output layer of `rails`: JSON values as cells, record tables, the paged-sweep object, the
// fixed text renderings of the endpoint answers, and the report of a failed request.
// Printers append to an output buffer that the caller writes at the end; a long table writes out
// what it holds as it goes.

#include "cli/exit_status.hpp"
#include "cli/json_envelope.hpp"
#include "protocol/rails.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

// Strings as they are (no quotes, no escaping), null as "null", numbers and booleans as JSON,
// arrays and objects as compact JSON.
std::string json_value_text(const Json& value);

// "# " and the columns joined by tabs, then one tab-joined line per record; a cell is the record's
// member of that name, empty when absent or when the record is not an object.
void print_table_rows(std::string& out, const Json& records, std::initializer_list<std::string_view> columns);

// print_table_rows of answer[key] when it is an array, else "(no {key} in response)".
void print_record_table(std::string& out, const Json& answer, std::string_view key,
                        std::initializer_list<std::string_view> columns);

// {"status":0, key: records, "complete": …[, "stopped_at_page": …, "last_error": …]}; the records
// are moved in.
Json paged_records_json(protocol::PagedRecords result, std::string_view key);
// The success envelope of paged_records_json(result, key), written record by record: the same
// bytes print_ok_envelope would write, without a second, textual copy of the whole sweep.
void print_paged_records_envelope(const protocol::PagedRecords& result, std::string_view key);

// The error's short message with its details object under the label; returns Failure.
ExitStatus report_rails_error(bool json, std::string_view label, const protocol::RailsError& error);

// The value of every member named "token", at any depth, replaced by the text <redacted>: a token
// a server echoes is never shown by a text rendering.
void redact_token_values(Json& value);

// The renderings of the endpoint table, one per kind of answer.
void render_user_listing(std::string& out, const Json& answer);
void render_me_listing(std::string& out, const Json& answer);
void render_markets_and_models(std::string& out, const Json& answer);
void render_account_tree(std::string& out, const Json& answer);
void render_trade_accounts(std::string& out, const Json& answer);
void render_revision_listing(std::string& out, const Json& answer);
void render_source_sections(std::string& out, const Json& answer);
void render_log_lines(std::string& out, const Json& answer);
void render_market_sections(std::string& out, const Json& answer);
void render_settings_listing(std::string& out, const Json& answer);
void render_commodity_table(std::string& out, const Json& answer);
void render_property_line(std::string& out, const Json& answer);
void render_category_table(std::string& out, const Json& answer);
void render_balance_line(std::string& out, const Json& answer);
void render_structure_listing(std::string& out, const Json& answer);

}  // namespace qel::cli
