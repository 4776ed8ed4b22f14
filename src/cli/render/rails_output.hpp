#pragma once
// The output layer of `rails`: JSON values as cells, record tables, the paged-sweep object, the
// fixed text renderings of the endpoint answers, and the report of a failed request.
// Printers append to a RailsText over the output sink, which writes a long rendering out a block
// at a time as it grows.

#include "cli/exit_status.hpp"
#include "cli/json_envelope.hpp"
#include "cli/output.hpp"
#include "protocol/rails.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

class Reporter;

// A rendering on its way to a sink: gathered and written a block at a time, with text a peer sent
// shown as that sink shows it (field, lines).
class RailsText {
public:
    explicit RailsText(Sink& sink) : sink_(&sink), block_(sink) {}

    RailsText& operator+=(std::string_view text) {
        block_.append(text);
        block_.maybe_flush();
        return *this;
    }
    RailsText& operator+=(char c) {
        block_.append(c);
        return *this;
    }
    PeerText field(std::string_view text) const { return sink_->field(text); }
    PeerText lines(std::string_view text) const { return sink_->lines(text); }
    // Writes what is gathered (also done when the text goes out of scope).
    void flush() { block_.flush(); }

private:
    Sink* sink_;
    OutputBlock block_;
};

// Strings as they are (no quotes, no escaping), null as "null", numbers and booleans as JSON,
// arrays and objects as compact JSON.
// Control characters shown as `sink` shows a field.
std::string json_value_text(const Sink& sink, const Json& value);

// "# " and the columns joined by tabs, then one tab-joined line per record; a cell is the record's
// member of that name, empty when absent or when the record is not an object.
void print_table_rows(RailsText& out, const Json& records, std::initializer_list<std::string_view> columns);

// print_table_rows of answer[key] when it is an array, else "(no {key} in response)".
void print_record_table(RailsText& out, const Json& answer, std::string_view key,
                        std::initializer_list<std::string_view> columns);

// {"status":0, key: records, "complete": …[, "stopped_at_page": …, "last_error": …]}; the records
// are moved in.
Json paged_records_json(protocol::PagedRecords result, std::string_view key);
// The success envelope of paged_records_json(result, key), written record by record: the same
// bytes Reporter::ok would write, without a second, textual copy of the whole sweep.
void print_paged_records_envelope(Sink& sink, const protocol::PagedRecords& result, std::string_view key);

// The error's short message with its details object, reported by `report`; returns Failure.
ExitStatus report_rails_error(const Reporter& report, const protocol::RailsError& error);

// The value of every member whose name holds "token", "secret" or "password" in any case
// (protocol::is_secret_member_name), at any depth, replaced by the text <redacted>: a secret a
// server echoes is never shown by a text rendering.
void redact_secret_member_values(Json& value);

// The renderings of the endpoint table, one per kind of answer.
void render_user_listing(RailsText& out, const Json& answer);
void render_me_listing(RailsText& out, const Json& answer);
void render_markets_and_models(RailsText& out, const Json& answer);
void render_account_tree(RailsText& out, const Json& answer);
void render_trade_accounts(RailsText& out, const Json& answer);
void render_revision_listing(RailsText& out, const Json& answer);
void render_source_sections(RailsText& out, const Json& answer);
void render_log_lines(RailsText& out, const Json& answer);
void render_market_sections(RailsText& out, const Json& answer);
void render_settings_listing(RailsText& out, const Json& answer);
void render_commodity_table(RailsText& out, const Json& answer);
void render_property_line(RailsText& out, const Json& answer);
void render_category_table(RailsText& out, const Json& answer);
void render_balance_line(RailsText& out, const Json& answer);
void render_structure_listing(RailsText& out, const Json& answer);

}  // namespace qel::cli
