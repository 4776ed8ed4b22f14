/*
 * Turns the JSON answers of a rails service into text lines on a RailsText, or into JSON
 * envelopes. Peer values pass through RailsText's field or lines before they are written. Each
 * render function looks up the members it knows and prints them as key/value lines or
 * tab-separated tables with a "# " header. When a member is absent or not an array, it prints a
 * placeholder line such as "(no accounts in response)", or the raw answer. Alongside these, the
 * file streams paged records as an envelope, blanks secret member values in place, and maps a
 * RailsError to an error report.
 */
#include "cli/render/rails_output.hpp"

#include "cli/context.hpp"
#include "protocol/peer_text.hpp"
#include "cli/json_envelope.hpp"

#include <fmt/format.h>

namespace qel::cli {

namespace {

// A member of the wrong type is treated the same as an absent one.
const Json* array_member(const Json& value, std::string_view key) {
    const Json* m = member(value, key);
    return m != nullptr && m->is_array() ? m : nullptr;
}

// Strings are written by their content, without quotes. Other values are written as their JSON
// text: 42 becomes 42, true becomes true, and the string "a" becomes a.
void append_value_text(RailsText& out, const Json& value) {
    if (value.is_string()) {
        out += out.field(value.get_ref<const std::string&>());
    } else {
        // JSON escapes C0 controls but leaves DEL and C1 as they are.
        out += out.field(dump_json(value));
    }
}

// A value whose text keeps its own line breaks (source text).
void append_lines_text(RailsText& out, const Json& value) {
    // Only a string keeps its own line breaks; any other value is written the same way as a field.
    if (value.is_string()) {
        out += out.lines(value.get_ref<const std::string&>());
    } else {
        append_value_text(out, value);
    }
}

// An absent member leaves an empty cell; the caller writes the tabs, so the columns stay in place.
void append_cell(RailsText& out, const Json& record, std::string_view column) {
    if (const Json* v = member(record, column)) append_value_text(out, *v);
}

// The key passes through field() as well, because settings keys come from the answer.
void key_line(RailsText& out, std::string_view key, const Json& value) {
    out += out.field(key);
    out += '\t';
    append_value_text(out, value);
    out += '\n';
}

// The column names are written without escaping, since callers pass only fixed literals.
void header_line(RailsText& out, std::initializer_list<std::string_view> columns) {
    out += "# ";
    bool first = true;
    for (auto c : columns) {
        if (!first) out += '\t';
        out += c;
        first = false;
    }
    out += '\n';
}

// Gives 0 for an absent member or one that is not an array.
std::size_t array_size(const Json* value) { return value != nullptr && value->is_array() ? value->size() : 0; }

// A key line for each listed member that the object has, in the listed order.
void present_key_lines(RailsText& out, const Json& object, std::initializer_list<std::string_view> keys) {
    for (auto key : keys) {
        if (const Json* v = member(object, key)) key_line(out, key, *v);
    }
}

// Writes the given line, then the whole answer as one escaped JSON line.
void raw_fallback(RailsText& out, std::string_view line, const Json& answer) {
    out += line;
    out += '\n';
    out += out.field(dump_json(answer));
    out += '\n';
}

}  // namespace

// The same choice as append_value_text, but returned as an owned string. The copy is made within
// the expression because the PeerText may view the temporary dump.
std::string json_value_text(const Sink& sink, const Json& value) {
    if (value.is_string()) return std::string(sink.field(value.get_ref<const std::string&>()).view());
    return std::string(sink.field(dump_json(value)).view());
}

// The header is written even when records is not an array; in that case nothing follows it.
void print_table_rows(RailsText& out, const Json& records, std::initializer_list<std::string_view> columns) {
    header_line(out, columns);
    if (!records.is_array()) return;
    for (const Json& record : records) {
        bool first = true;
        for (auto c : columns) {
            if (!first) out += '\t';
            append_cell(out, record, c);
            first = false;
        }
        out += '\n';
    }
}

// An absent or non-array member gives the single line "(no {key} in response)" instead of a table.
void print_record_table(RailsText& out, const Json& answer, std::string_view key,
                        std::initializer_list<std::string_view> columns) {
    if (const Json* records = array_member(answer, key)) {
        print_table_rows(out, *records, columns);
    } else {
        out += fmt::format("(no {} in response)\n", key);
    }
}

// result is taken by value and its records are moved out of it, so a caller that moves its result
// never copies the records. stopped_at_page and last_error appear only when they are set.
Json paged_records_json(protocol::PagedRecords result, std::string_view key) {
    Json out = Json::object();
    // Growing an ordered object copies its members (their keys are const): room for all five
    // first, so the records are never copied.
    out.get_ref<Json::object_t&>().reserve(5);
    out["status"] = 0;
    Json& records = out[std::string(key)] = Json::array();
    records.get_ref<Json::array_t&>() = std::move(result.records);
    out["complete"] = result.complete;
    if (result.stopped_at_page) out["stopped_at_page"] = *result.stopped_at_page;
    if (result.last_error) out["last_error"] = std::move(*result.last_error);
    return out;
}

// The envelope is written record by record, with no Json of the whole built, and a flush check
// after each record. Its final bytes are written by OutputBlock's destructor when out leaves
// scope.
void print_paged_records_envelope(Sink& sink, const protocol::PagedRecords& result, std::string_view key) {
    OutputBlock out(sink);
    out.append(R"({"status":"ok","exit_code":0,"data":{"status":0,)");
    out.append(dump_json(Json(key)));
    out.append(":[");
    bool first = true;
    for (const Json& record : result.records) {
        if (!first) out.append(',');
        first = false;
        out.append(dump_json(record));
        out.maybe_flush();
    }
    out.append(R"(],"complete":)");
    out.append(result.complete ? "true" : "false");
    if (result.stopped_at_page) out.append(fmt::format(R"(,"stopped_at_page":{})", *result.stopped_at_page));
    if (result.last_error) {
        out.append(R"(,"last_error":)");
        out.append(dump_json(Json(*result.last_error)));
    }
    out.append("}}\n");
}

// Uses an explicit stack of pointers in place of recursion, so deep nesting does not grow the call
// stack. A secret member's value is replaced whole, even when it is an object, and is not visited
// further. Array elements are queued only when they are structured, since scalars carry no member
// names.
void redact_secret_member_values(Json& value) {
    std::vector<Json*> pending{&value};
    while (!pending.empty()) {
        Json* v = pending.back();
        pending.pop_back();
        if (v->is_object()) {
            for (auto& [key, member] : v->get_ref<Json::object_t&>()) {
                if (protocol::is_secret_member_name(key)) {
                    member = protocol::kRedacted;
                } else if (member.is_structured()) {
                    pending.push_back(&member);
                }
            }
        } else if (v->is_array()) {
            for (Json& element : *v) {
                if (element.is_structured()) pending.push_back(&element);
            }
        }
    }
}

// Every kind gives a one-line message and a details object tagged with a "variant". Text the peer
// sent is passed through cut_peer_text before it goes into either. The HTTP-status message leaves
// the body to the details.
ExitStatus report_rails_error(const Reporter& report, const protocol::RailsError& error) {
    using Kind = protocol::RailsError::Kind;
    std::string message;
    Json details = Json::object();
    switch (error.kind()) {
        case Kind::Transport:
            message = fmt::format("transport: {}", protocol::cut_peer_text(error.detail()));
            details["variant"] = "transport";
            break;
        case Kind::HttpStatus:
            message = fmt::format("http {}: see body in details", error.status_code());
            details["variant"] = "unexpected_status";
            details["http_status"] = error.status_code();
            details["body"] = protocol::cut_peer_text(error.body());
            break;
        case Kind::JsonParse:
            message = fmt::format("json parse: {}", protocol::cut_peer_text(error.detail()));
            details["variant"] = "json_parse";
            details["body"] = protocol::cut_peer_text(error.body());
            break;
        case Kind::RailsStatus:
            message = fmt::format("rails status={}: {}", error.rails_status_code(),
                                  protocol::cut_peer_text(error.detail()));
            details["variant"] = "rails_status";
            details["status"] = error.rails_status_code();
            details["message"] = protocol::cut_peer_text(error.detail());
            details["body"] = protocol::cut_peer_text(error.body());
            break;
    }
    return report.error(ExitStatus::Failure, message, std::move(details));
}

// Only the members present get a line. permissions is shown as a count: an array of 3 gives
// "permissions\t3 entries", and a non-array gives 0.
void render_user_listing(RailsText& out, const Json& answer) {
    const Json* user = member(answer, "user");
    if (user == nullptr || !user->is_object()) {
        raw_fallback(out, "# raw response (no 'user' object)", answer);
        return;
    }
    present_key_lines(out, *user, {"id", "user_id", "account", "mobile", "uuid", "language", "last_login_time"});
    if (const Json* permissions = member(*user, "permissions")) {
        out += fmt::format("permissions\t{} entries\n", array_size(permissions));
    }
    present_key_lines(out, *user, {"server_identity"});
}

void render_me_listing(RailsText& out, const Json& answer) {
    const Json* me = member(answer, "me");
    if (me == nullptr || !me->is_object()) {
        raw_fallback(out, "# raw response (no 'me' object)", answer);
        return;
    }
    present_key_lines(out, *me, {"id", "account", "mobile", "uuid", "firstname", "lastname", "email"});
}

void render_markets_and_models(RailsText& out, const Json& answer) {
    // Stands in for an absent "data", so the lookups below find nothing and print their
    // placeholders.
    static const Json kNull;
    const Json* data = member(answer, "data");
    if (data == nullptr) data = &kNull;
    if (const Json* markets = array_member(*data, "markets")) {
        print_table_rows(out, *markets, {"code", "name"});
    } else {
        out += "(no markets in response)\n";
    }
    const Json* models = array_member(*data, "models");
    if (models == nullptr) return;
    // A blank line separates the models table from the markets table; without models nothing
    // follows the markets.
    out += '\n';
    header_line(out, {"model_name", "field_count"});
    for (const Json& model : *models) {
        append_cell(out, model, "model_name");
        out += fmt::format("\t{}\n", array_size(member(model, "fields")));
    }
}

// One row per account, with the broker's text repeated on each. A broker without an accounts array
// gets one row with dashes instead.
void render_account_tree(RailsText& out, const Json& answer) {
    const Json* brokers = array_member(answer, "children");
    if (brokers == nullptr) {
        out += "(no children in response)\n";
        return;
    }
    header_line(out, {"broker", "account_code", "account_text", "id"});
    for (const Json& broker : *brokers) {
        const Json* accounts = array_member(broker, "children");
        if (accounts == nullptr) {
            append_cell(out, broker, "text");
            out += "\t-\t(no accounts)\t-\n";
            continue;
        }
        for (const Json& account : *accounts) {
            append_cell(out, broker, "text");
            out += '\t';
            append_cell(out, account, "code");
            out += '\t';
            append_cell(out, account, "text");
            out += '\t';
            append_cell(out, account, "id");
            out += '\n';
        }
    }
}

void render_trade_accounts(RailsText& out, const Json& answer) {
    const Json* accounts = array_member(answer, "accounts");
    if (accounts == nullptr) {
        out += "(no accounts in response)\n";
        return;
    }
    // The header says broker_id where the member is broker_company_id.
    header_line(out, {"id", "broker_id", "broker_name", "account"});
    for (const Json& account : *accounts) {
        append_cell(out, account, "id");
        out += '\t';
        append_cell(out, account, "broker_company_id");
        out += '\t';
        append_cell(out, account, "broker_name");
        out += '\t';
        append_cell(out, account, "account");
        out += '\n';
    }
}

// cmd and seq always get a line, showing null when absent; the rev keys get lines the same way,
// but only when "rev" exists.
void render_revision_listing(RailsText& out, const Json& answer) {
    static const Json kNull;
    for (std::string_view key : {"cmd", "seq"}) {
        const Json* v = member(answer, key);
        key_line(out, key, v != nullptr ? *v : kNull);
    }
    const Json* rev = member(answer, "rev");
    if (rev == nullptr) return;
    for (std::string_view key : {"Market", "Tradeday", "Security", "Dividend", "Stock", "Commodity", "Futures"}) {
        const Json* v = member(*rev, key);
        key_line(out, key, v != nullptr ? *v : kNull);
    }
}

// Each non-null section gets a "# --- name ---" header and is then written with its own line
// breaks kept.
void render_source_sections(RailsText& out, const Json& answer) {
    for (std::string_view key : {"code", "ui", "uo"}) {
        const Json* v = member(answer, key);
        if (v == nullptr || v->is_null()) continue;
        out += fmt::format("# --- {} ---\n", key);
        append_lines_text(out, *v);
        out += '\n';
    }
}

void render_log_lines(RailsText& out, const Json& answer) {
    const Json* lines = array_member(answer, "log");
    if (lines == nullptr) {
        out += "(no log lines)\n";
        return;
    }
    for (const Json& line : *lines) {
        append_lines_text(out, line);
        out += '\n';
    }
}

// A count line first, then each market as one JSON line, numbered from 0.
void render_market_sections(RailsText& out, const Json& answer) {
    const Json* markets = array_member(answer, "markets");
    if (markets == nullptr) {
        out += "(no markets in response)\n";
        return;
    }
    out += fmt::format("# {} markets returned\n", markets->size());
    std::size_t i = 0;
    for (const Json& market : *markets) {
        out += fmt::format("# --- market {} ---\n", i++);
        append_value_text(out, market);
        out += '\n';
    }
}

void render_settings_listing(RailsText& out, const Json& answer) {
    const Json* data = member(answer, "data");
    if (data == nullptr || !data->is_object()) {
        out += "(no data object)\n";
        return;
    }
    if (data->empty()) {
        out += "(no settings)\n";
        return;
    }
    // Lines follow the iteration order of the Json object.
    for (const auto& [key, value] : data->items()) key_line(out, key, value);
}

void render_commodity_table(RailsText& out, const Json& answer) {
    // The first of the two members that is a non-empty array is printed, and only that one; when
    // neither is, a hint line is printed instead.
    for (std::string_view key : {"commodities", "markets"}) {
        const Json* list = array_member(answer, key);
        if (list == nullptr || list->empty()) continue;
        print_table_rows(out, *list, {"code", "name"});
        return;
    }
    out += "(no commodities — try --market=SHFE etc.)\n";
}

void render_property_line(RailsText& out, const Json& answer) {
    if (const Json* v = member(answer, "property")) {
        key_line(out, "property", *v);
    } else {
        out += "(no property in response)\n";
    }
}

void render_category_table(RailsText& out, const Json& answer) {
    const Json* categories = array_member(answer, "categories");
    if (categories == nullptr) {
        out += "(no categories in response)\n";
        return;
    }
    header_line(out, {"level", "total", "has_more", "page", "page_size", "indicator_count"});
    for (const Json& category : *categories) {
        // Each of the five cells is followed by a tab, so the indicator count lands in the sixth
        // column.
        for (std::string_view column : {"level", "total", "has_more", "page", "page_size"}) {
            append_cell(out, category, column);
            out += '\t';
        }
        out += fmt::format("{}\n", array_size(member(category, "indicators")));
    }
}

void render_balance_line(RailsText& out, const Json& answer) {
    if (const Json* v = member(answer, "balance")) {
        key_line(out, "balance", *v);
    } else {
        out += "(no balance in response)\n";
    }
}

// Only the members present get a line; an answer with none of them prints nothing.
void render_structure_listing(RailsText& out, const Json& answer) {
    present_key_lines(out, answer, {"seq", "masters", "pellans"});
}

}  // namespace qel::cli
