/*
 * Serializes JSON values and builds the ok and error envelopes. Each envelope is written as one
 * line with a single write call. report_error chooses between an envelope on out and a labelled
 * text line on err.
 */
#include "cli/json_envelope.hpp"

#include "cli/output.hpp"
#include "text/control_chars.hpp"


namespace qel::cli {

std::string dump_json(const Json& value) {
    // An indent of -1 gives compact text; the replace handler turns invalid UTF-8 into U+FFFD
    // instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_json_pretty(const Json& value) {
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void print_ok_envelope(Sink& out, Json data) {
    Json env = Json::object();
    env["status"] = "ok";
    env["exit_code"] = 0;
    env["data"] = std::move(data);
    out.write(dump_json(env) + "\n");
}

void print_error_envelope(Sink& out, std::uint32_t code, std::string_view message, std::optional<Json> details) {
    Json error = Json::object();
    error["message"] = std::string(message);
    // Absent details become JSON null, so the key is always present.
    error["details"] = details ? std::move(*details) : Json(nullptr);
    Json env = Json::object();
    env["status"] = "error";
    env["exit_code"] = code;
    env["error"] = std::move(error);
    out.write(dump_json(env) + "\n");
}

ExitStatus report_error(Sink& out, Sink& err, bool json, std::string_view label, ExitStatus code,
                        std::string_view message, std::optional<Json> details) {
    if (json) {
        // code is written as an unsigned number, e.g. Usage becomes 3.
        print_error_envelope(out, static_cast<std::uint32_t>(code), message, std::move(details));
    } else {
        std::string line = "qel-cli ";
        line += label;
        line += ": ";
        // Messages quote peer text; on a terminal it must stay one inert line.
        line += text::escape_control_chars(message);
        line += "\n";
        err.write(line);
    }
    return code;
}

}  // namespace qel::cli
