/*
 * Implements the monitors' shared rules as stateless free functions. progress_phase_name falls
 * back to the BacktestState names for the Terminal phase. log_line_time_ms tries a "tm=" field
 * first and then each bracketed text, reusing the catalogue's parse_datetime_secs for dates.
 */
#include "cli/backtests/rules.hpp"

#include "cli/backtests/entry.hpp"
#include "text/ascii.hpp"

#include <fmt/format.h>

#include <charconv>

namespace qel::cli {

namespace {

using text::is_ascii_digit;
bool is_word_char(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

}  // namespace

ProgressPhase progress_phase(std::int64_t status, std::int64_t back_test_state) {
    // The deployed status is checked before the state code, so it takes precedence.
    if (status == 1) return ProgressPhase::Live;
    if (is_terminal_state(back_test_state)) return ProgressPhase::Terminal;
    return ProgressPhase::Backfill;
}

std::string_view progress_phase_name(ProgressPhase phase, std::int64_t back_test_state) {
    switch (phase) {
        case ProgressPhase::Live: return "LIVE";
        case ProgressPhase::Backfill: return "BACKFILL";
        case ProgressPhase::Terminal: break;
    }
    return BacktestState::name(back_test_state);
}

std::string continuous_contract_code(std::string_view product_code) { return fmt::format("{}<00>", product_code); }

std::optional<std::size_t> pick_worker_index(std::span<const std::uint32_t> workers,
                                             std::optional<std::uint32_t> wanted) {
    // Without a wanted number: for {3, 1} the result is index 1, for {3, 4} it is index 0; wanted
    // 5 with {3, 4} gives none.
    const std::uint32_t looked_for = wanted.value_or(1);
    for (std::size_t i = 0; i < workers.size(); ++i) {
        if (workers[i] == looked_for) return i;
    }
    if (wanted || workers.empty()) return std::nullopt;
    return 0;
}

std::optional<std::int64_t> log_line_time_ms(std::string_view line) {
    // Only the first "tm=" is examined; if a word character precedes it, no later "tm=" is tried.
    if (const auto at = line.find("tm="); at != std::string_view::npos && (at == 0 || !is_word_char(line[at - 1]))) {
        std::size_t end = at + 3;
        while (end < line.size() && is_ascii_digit(line[end])) ++end;
        std::int64_t ms = 0;
        auto [ptr, ec] = std::from_chars(line.data() + at + 3, line.data() + end, ms);
        // At least one digit is required; digits beyond the int64 range make from_chars fail, and
        // the search falls through to brackets.
        if (end > at + 3 && ec == std::errc() && ptr == line.data() + end) return ms;
    }
    std::size_t from = 0;
    while (from < line.size()) {
        const auto open = line.find('[', from);
        if (open == std::string_view::npos) break;
        const auto close = line.find(']', open + 1);
        if (close == std::string_view::npos) break;
        // Each "[…]" is tried in turn: in "[INFO] [2024-01-01 10:00]" the first fails and the
        // second gives the time.
        if (auto secs = parse_datetime_secs(line.substr(open + 1, close - open - 1))) {
            std::int64_t ms = 0;
            if (!__builtin_mul_overflow(*secs, std::int64_t{1000}, &ms)) return ms;
        }
        from = close + 1;
    }
    return std::nullopt;
}

}  // namespace qel::cli
