#pragma once
// The outcome of one `diagnose` step, the exit-status rule over all six, and the report.

#include "cli/exit_status.hpp"
#include "cli/json_envelope.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

class Sink;

enum class StepStatus { Pass, Fail, Skip };

std::string_view step_status_name(StepStatus status);  // "PASS", "FAIL", "SKIP"

struct DiagnoseStep {
    std::string name;
    StepStatus status = StepStatus::Skip;
    std::uint64_t duration_ms = 0;
    Json detail;                       // PASS: an object; SKIP: the reason as a string; FAIL: null
    std::optional<std::string> error;  // FAIL only
};

DiagnoseStep skip_step(std::string_view name, std::string_view reason);
// Some step was skipped for a reason that mentions "no auth".
bool has_no_auth_skip(const std::vector<DiagnoseStep>& steps);
// First match: any FAIL 1; no auth at all and a "no auth" skip 2; any SKIP 5; else 0.
ExitStatus diagnose_exit_status(const std::vector<DiagnoseStep>& steps, bool has_auth);

// The report as printed: the table with its summary (details shown as `out` shows a field), or the
// one JSON line.
std::string diagnose_text_report(const Sink& out, const std::vector<DiagnoseStep>& steps, ExitStatus status,
                                 std::string_view rails_base, std::string_view ws_url);
Json diagnose_json_report(const std::vector<DiagnoseStep>& steps, ExitStatus status, std::string_view rails_base,
                          std::string_view ws_url);

}  // namespace qel::cli
