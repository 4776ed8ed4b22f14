#pragma once
// Small rules both monitors apply to a backtest: the phase it is in, the continuous-contract code
// of a product, which worker to follow, and the time written in a worker-log line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qel::cli {

enum class ProgressPhase : std::uint8_t { Live = 0, Backfill = 1, Terminal = 2 };

// FINISHED, FAILED, ABORTED, STOPPED.
constexpr bool is_terminal_state(std::int64_t state) { return state >= 1 && state <= 4; }
// Live when deployed (status 1), else Terminal for a terminal state, else Backfill.
ProgressPhase progress_phase(std::int64_t status, std::int64_t back_test_state);
// "LIVE", "BACKFILL", or the state's name for Terminal.
std::string_view progress_phase_name(ProgressPhase phase, std::int64_t back_test_state);

// "CL" -> "CL<00>": the futures continuous-contract selector.
std::string continuous_contract_code(std::string_view product_code);
// With a wanted number: the first entry equal to it. Without: the first worker 1, else the first
// entry. None for an empty list or an unmatched wanted number.
std::optional<std::size_t> pick_worker_index(std::span<const std::uint32_t> workers,
                                             std::optional<std::uint32_t> wanted);
// The epoch ms of a worker-log line: the digits after the first "tm=" that starts the line or
// follows a character other than an ASCII letter, digit or '_'; else the first "[…]" text that is a
// date and time. A number beyond the signed 64-bit range, or a date whose milliseconds do not fit,
// counts as no time.
std::optional<std::int64_t> log_line_time_ms(std::string_view line);

}  // namespace qel::cli
