#pragma once
// The demo platform's backtest that moves: session DEMO_RUN_SESSION_ID, "TrendPulse_v1", a replay
// of 24 trading days of which 20 are done when the run is first watched (its workers listed, a
// worker log or its output series read). From then on one more day passes every `step`; after the
// 24th day the workers write a last line and the record turns FINISHED. Catalogue reads never
// start the clock, so `backtest list` leaves the run where it is.
//
// What moves:
//   - the catalogue records (one deployed, one regular) carry the state of the moment;
//   - two workers (0 and 1) write one log line per day, stamped with the day's end as "tm=";
//     a streamed log request gets the snapshot, then a continuation frame per new day (the first
//     one repeats the snapshot's last line, as a server that resends its tail does);
//   - the output series private::TrendPulse_v1 (CME/ES<00>, daily) holds one row per finished day;
//     a subscription gets each new day's row as a push.

#include "fakes/fake_vantrel.hpp"
#include "fakes/vantrel_encode.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qel::fakes {

inline constexpr std::uint32_t DEMO_RUN_SESSION_ID = 1000;
inline constexpr const char* DEMO_RUN_NAME = "TrendPulse_v1";
inline constexpr const char* DEMO_RUN_OUTPUT = "private::TrendPulse_v1";
inline constexpr std::uint32_t DEMO_RUN_OUTPUT_META = 300;

class DemoRun : public std::enable_shared_from_this<DemoRun> {
public:
    static constexpr std::uint32_t kDays = 24;
    static constexpr std::uint32_t kDoneAtFirstLook = 20;
    static constexpr std::int64_t kBeginMs = 1'704'153'600'000;  // 2024-01-02 00:00 UTC
    static constexpr std::int64_t kDayMs = 86'400'000;
    static constexpr std::int64_t kEndMs = kBeginMs + kDays * kDayMs;

    // Held by a shared_ptr: the streams it starts keep it alive.
    explicit DemoRun(std::chrono::milliseconds step);

    // The catalogue record as of now (the deployed and the regular copy are alike); never starts
    // the clock.
    nlohmann::ordered_json record() const;
    static SchemaSpec output_schema();
    static std::vector<std::string> output_fields();
    // The output's fields as the catalogue describes them, and the row of replay day k at a time
    // and series of the caller's choosing: the other demo backtests' outputs look the same.
    static std::vector<FieldSpec> output_field_specs();
    static RowSpec output_row(std::uint64_t time_ms, const std::string& market, const std::string& code,
                              std::uint32_t k);

    // Days finished by now; `watch` starts the clock on first use.
    std::uint32_t days(bool watch);
    bool finished() { return days(false) >= kDays; }

    // Worker w's log up to `days` finished days, its last `lines` lines.
    static std::string log_text(std::uint32_t worker, std::uint32_t days, std::uint64_t lines);
    // The output rows of finished days inside [from, to]; none for any other market/code.
    std::vector<RowSpec> output_rows(const std::string& market, const std::string& code, std::uint64_t from,
                                     std::uint64_t to);

    // Answers of the worker requests for this session (0x502B, 0x502C, 0x5033).
    FakeScript procs(const FakeRequest& req);
    FakeScript log(const FakeRequest& req, std::uint32_t worker, std::uint64_t lines, bool forever);
    FakeScript download(const FakeRequest& req, std::uint32_t worker);
    // The pushes of a subscription to the output series: each new day's row, until the run is
    // over or `stop` is set.
    FakeAction pushes(const std::vector<std::string>& fields, std::shared_ptr<std::atomic<bool>> stop);

private:
    std::chrono::milliseconds step_;
    std::optional<std::chrono::steady_clock::time_point> watched_since_;
    std::optional<std::chrono::system_clock::time_point> watched_wall_;
    mutable std::mutex mu_;
};

}  // namespace qel::fakes
