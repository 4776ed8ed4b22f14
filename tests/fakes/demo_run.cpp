/*
 * Simulates a backtest that advances over time: DemoRun counts finished replay days from the first
 * watching request. Every answer — record, worker list, logs, download and output pushes — is
 * derived from that count through per-day functions of k, so logs and rows agree. The clock state
 * sits behind mu_, where days(true) starts it and days(false) only reads it. Streaming answers
 * capture a shared_ptr to the run, poll days(false) every quarter step and emit only what was
 * added since their last frame, ending once the final day has been sent.
 */
#include "fakes/demo_run.hpp"

#include "fakes/backtest_encode.hpp"
#include "fakes/demo_quotes.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace qel::fakes {

namespace {

using Json = nlohmann::ordered_json;
using protocol::WsFrame;

// Command codes of the frames built here: worker list, worker log, log download and output push.
constexpr std::uint16_t kProcs = 0x502B;
constexpr std::uint16_t kProcLog = 0x502C;
constexpr std::uint16_t kDownload = 0x5033;
constexpr std::uint16_t kPush = 0x5022;
constexpr const char* kCreatedAt = "2024-03-04 09:00:00";

// Whole seconds in UTC; the millisecond remainder is dropped by the integer division.
std::string utc_text(std::int64_t ms) {
    return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::gmtime(static_cast<std::time_t>(ms / 1000)));
}

std::string utc_text(std::chrono::system_clock::time_point t) {
    return utc_text(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// Day k's output: a slow signal (hundredths), the position it implies, the running profit (whole
// units). A Double arrives as its wire integer times 0.01; the signal's wire integer is nudged to
// one whose product prints as a short decimal, so the demo's rows read well.
std::int64_t signal_raw(std::uint32_t k) {
    // Starts from 80·sin(k/3), rounded: k = 1 gives llround(26.18) = 26, which reads as 0.26.
    auto raw = static_cast<std::int64_t>(std::llround(80.0 * std::sin(k / 3.0)));
    // Steps the magnitude away from zero while raw * 0.01, printed in shortest form, is longer
    // than its two-decimal form. Zero passes at once, and the sign never changes.
    while (fmt::format("{}", static_cast<double>(raw) * 0.01).size() > fmt::format("{:.2f}", raw / 100.0).size()) {
        raw += raw >= 0 ? 1 : -1;
    }
    return raw;
}
double signal_of(std::uint32_t k) { return static_cast<double>(signal_raw(k)) * 0.01; }
std::int32_t position_of(std::uint32_t k) {
    const std::int64_t s = signal_raw(k);
    // A dead band around zero: above 20 hundredths gives 2, below -20 gives -2, and otherwise 0.
    // For k = 1, raw 26 gives 2.
    return s > 20 ? 2 : s < -20 ? -2 : 0;
}
// Roughly 370 per day plus a sine wobble: k = 24 gives llround(8880 + 250·sin 12) = 8746.
std::int64_t pnl_of(std::uint32_t k) { return std::llround(370.0 * k + 250.0 * std::sin(k / 2.0)); }

// Day k ends k days after kBeginMs, so day kDays ends at kEndMs.
std::int64_t day_end_ms(std::uint32_t k) { return DemoRun::kBeginMs + static_cast<std::int64_t>(k) * DemoRun::kDayMs; }

// Lines 1..kDays are the days; line kDays + 1 says the replay is over.
std::uint32_t line_count(std::uint32_t days) { return days + (days >= DemoRun::kDays ? 1 : 0); }

// Any k past kDays is the closing line, stamped at kEndMs and carrying the final profit.
std::string log_line(std::uint32_t worker, std::uint32_t k) {
    if (k > DemoRun::kDays) {
        return fmt::format("{} [worker {}] tm={} replay finished: {} days, pnl={}\n", utc_text(DemoRun::kEndMs),
                           worker, DemoRun::kEndMs, DemoRun::kDays, pnl_of(DemoRun::kDays));
    }
    const std::int64_t ms = day_end_ms(k);
    return fmt::format("{} [worker {}] tm={} day {}/{} signal={:.2f} position={} pnl={}\n", utc_text(ms), worker, ms,
                       k, DemoRun::kDays, signal_of(k), position_of(k), pnl_of(k));
}

// Lines (from, to] of worker w's log.
std::string log_lines(std::uint32_t worker, std::uint32_t from, std::uint32_t to) {
    std::string out;
    // Empty when from >= to.
    for (std::uint32_t k = from + 1; k <= to; ++k) out += log_line(worker, k);
    return out;
}

RowSpec day_row(std::uint32_t k) {
    // Every output row belongs to CME/ES<00> and is timestamped at the day's end.
    return DemoRun::output_row(static_cast<std::uint64_t>(day_end_ms(k)), "CME", "ES<00>", k);
}

WsFrame output_push(const std::vector<std::string>& fields, std::vector<RowSpec> rows) {
    // All the rows go into one batch, which is indexed, snappy-compressed and sent as a push with
    // seq 0 under the requested field names.
    Bytes payload = snappy_block(index_payload(
        {batch(DEMO_NAMESPACE, DEMO_RUN_OUTPUT_META, DemoRun::output_fields().size(), std::move(rows))}));
    return WsFrame{4, 0, 0, kPush, push_body({0, 0, 0, ""}, fields, payload)};
}

}  // namespace

// A step below 1 ms is raised to 1 ms, so the division in days always has a nonzero divisor.
DemoRun::DemoRun(std::chrono::milliseconds step) : step_(std::max(step, std::chrono::milliseconds(1))) {}

std::uint32_t DemoRun::days(bool watch) {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    // Before the first watch, an unwatched read returns kDoneAtFirstLook without starting the
    // clock.
    if (!watched_since_) {
        if (!watch) return kDoneAtFirstLook;
        // Two clocks are stamped: the steady one measures elapsed steps, and the system one gives
        // record's wall-clock updated_at.
        watched_since_ = now;
        watched_wall_ = std::chrono::system_clock::now();
    }
    // Whole steps since the first watch are added to 20 and capped at 24. With a 100 ms step, 250
    // ms after the first watch gives 22.
    const auto steps = static_cast<std::uint64_t>((now - *watched_since_) / step_);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(kDays, kDoneAtFirstLook + steps));
}

Json DemoRun::record() const {
    bool done = false;
    std::string updated_at = kCreatedAt;
    {
        std::lock_guard lock(mu_);
        if (watched_since_) {
            // Time from the first watch to the last day: four steps.
            const auto to_finish = step_ * (kDays - kDoneAtFirstLook);
            done = std::chrono::steady_clock::now() - *watched_since_ >= to_finish;
            // Until done, updated_at is the first watch's wall time; once done it is that time
            // plus four steps, and it stops moving. A run never watched keeps kCreatedAt.
            updated_at = utc_text(*watched_wall_ + (done ? to_finish : std::chrono::milliseconds(0)));
        }
    }
    Json r = Json::object();
    r["id"] = DEMO_RUN_SESSION_ID;
    r["unique_id"] = fmt::format("bt-{:06}", DEMO_RUN_SESSION_ID);
    r["strategy_uuid"] = "strat-trend-0001";
    r["strategy"] = {{"name", "trend"}};
    r["name"] = DEMO_RUN_NAME;
    r["category"] = "trend";
    r["source_code_id"] = 7;
    r["granularity"] = 86400;
    r["back_test_state"] = done ? 1 : 0;
    // A deployed run replaying its history is not live yet.
    r["status"] = 0;
    r["begin_time"] = kBeginMs;
    r["end_time"] = kEndMs;
    r["created_at"] = kCreatedAt;
    r["updated_at"] = updated_at;
    r["universe_in"] = {{"feed", {{"markets", {"CME"}}, {"securities", {{"ES"}}}}}};
    r["universe_out"] = {{"private", {{"export", {{DEMO_RUN_NAME, {{"fields", output_fields()}}}}}}}};
    return r;
}

std::vector<std::string> DemoRun::output_fields() { return {"signal", "position", "pnl"}; }

std::vector<FieldSpec> DemoRun::output_field_specs() {
    // Each pos is the field's index in this list, matching the cell order of output_row.
    std::vector<FieldSpec> fields = {field("signal", 2, 2), field("position", 1), field("pnl", 2, 0)};
    for (std::size_t i = 0; i < fields.size(); ++i) fields[i].pos = static_cast<std::uint32_t>(i);
    return fields;
}

SchemaSpec DemoRun::output_schema() {
    return schema(DEMO_NAMESPACE, DEMO_RUN_OUTPUT_META, DEMO_RUN_OUTPUT, output_field_specs());
}

RowSpec DemoRun::output_row(std::uint64_t time_ms, const std::string& market, const std::string& code,
                            std::uint32_t k) {
    // Cells follow field order, and the profit is carried as a Double cell holding pnl_of(k).
    return row(time_ms, market, code, {cell::Double{signal_raw(k)}, cell::Int{position_of(k)}, cell::Double{pnl_of(k)}});
}

std::string DemoRun::log_text(std::uint32_t worker, std::uint32_t days, std::uint64_t lines) {
    const std::uint32_t count = line_count(days);
    const std::uint32_t from = lines >= count ? 0 : count - static_cast<std::uint32_t>(lines);
    return log_lines(worker, from, count);
}

std::vector<RowSpec> DemoRun::output_rows(const std::string& market, const std::string& code, std::uint64_t from,
                                          std::uint64_t to) {
    std::vector<RowSpec> rows;
    // Only the run's own series has rows.
    if (market != "CME" || code != "ES<00>") return rows;
    // Reading the output starts the clock.
    const std::uint32_t n = days(true);
    for (std::uint32_t k = 1; k <= n; ++k) {
        const auto t = static_cast<std::uint64_t>(day_end_ms(k));
        if (t >= from && t <= to) rows.push_back(day_row(k));
    }
    return rows;
}

FakeScript DemoRun::procs(const FakeRequest& req) {
    // Listing workers starts the clock. While running, worker 0 reports 88.5 cpu and worker 1
    // reports 68.5; once finished, both report 0.
    days(true);
    std::vector<ProcSpec> procs;
    for (std::uint32_t w = 0; w < 2; ++w) {
        procs.push_back({.pid = 52100 + w,
                         .cmd = fmt::format("calc-worker --session {} --worker {}", DEMO_RUN_SESSION_ID, w),
                         .cpu = finished() ? 0.0 : 88.5 - 20.0 * w,
                         .threads = 4,
                         .mem = 256ull * 1024 * 1024,
                         .memp = 1.6,
                         .time = 812.0,
                         .io_read_rate = 4096.0,
                         .io_write_rate = 512.0,
                         .host_id = 2,
                         .host = "calc-02.demo",
                         .source_code = "trend.py",
                         .work_no = w,
                         .profile = "default"});
    }
    // The reply header echoes the request's seq.
    Bytes body = procs_reply({req.frame.seq, 0, 0, ""}, procs);
    return {FakeAction::frame(WsFrame{4, req.frame.seq, 0, kProcs, std::move(body)})};
}

FakeScript DemoRun::log(const FakeRequest& req, std::uint32_t worker, std::uint64_t lines, bool forever) {
    auto frame = [&req](const std::string& text) {
        return FakeAction::frame(WsFrame{4, req.frame.seq, 0, kProcLog, proc_log_reply({req.frame.seq, 0, 0, ""}, text)});
    };
    const std::uint32_t at = days(true);
    FakeScript script{frame(log_text(worker, at, lines))};
    // A one-shot request, or a run already at kDays, gets only the snapshot.
    if (!forever || at >= kDays) return script;
    // A continuation per new day; the stream ends with the run (a finished log stops growing).
    auto self = shared_from_this();
    // sent counts the lines already delivered. The state sits behind shared pointers, so the
    // copied lambda keeps it across calls.
    auto sent = std::make_shared<std::uint32_t>(line_count(at));
    auto first = std::make_shared<bool>(true);
    // Polls every quarter step, but no more often than every 5 ms.
    const auto tick = std::max(step_ / 4, std::chrono::milliseconds(5));
    script.push_back(FakeAction::stream([=]() -> FakeScript {
        const std::uint32_t count = line_count(self->days(false));
        if (count > *sent) {
            // The first continuation starts one line early and repeats the snapshot's last line.
            const std::uint32_t from = *first ? *sent - 1 : *sent;
            *first = false;
            FakeScript more{frame(log_lines(worker, from, count))};
            *sent = count;
            return more;
        }
        // Once the closing line has been sent (sent = kDays + 1), an empty script ends the stream;
        // until then it pauses and polls again.
        if (*sent > kDays) return {};
        return {FakeAction::pause(tick)};
    }));
    return script;
}

FakeScript DemoRun::download(const FakeRequest& req, std::uint32_t worker) {
    // Asking for kDays + 1 lines always covers the whole log, so the download holds every line
    // written so far.
    Bytes body = download_reply({req.frame.seq, 0, 0, ""}, log_text(worker, days(true), kDays + 1));
    return {FakeAction::frame(WsFrame{4, req.frame.seq, 0, kDownload, std::move(body)})};
}

FakeAction DemoRun::pushes(const std::vector<std::string>& fields, std::shared_ptr<std::atomic<bool>> stop) {
    auto self = shared_from_this();
    // Days already finished when the subscription starts are never pushed; only later days are.
    auto sent = std::make_shared<std::uint32_t>(days(true));
    const auto tick = std::max(step_ / 4, std::chrono::milliseconds(5));
    // No fields asked: the pushes name the default set, the whole output.
    const std::vector<std::string> list = fields.empty() ? output_fields() : fields;
    return FakeAction::stream([=]() -> FakeScript {
        // Checked first on every poll, so setting stop ends the stream even while the run is
        // going.
        if (stop->load()) return {};
        const std::uint32_t n = self->days(false);
        if (n > *sent) {
            std::vector<RowSpec> rows;
            for (std::uint32_t k = *sent + 1; k <= n; ++k) rows.push_back(day_row(k));
            *sent = n;
            return {FakeAction::frame(output_push(list, std::move(rows)))};
        }
        // Ends once the last day's row has been sent.
        if (*sent >= kDays) return {};
        return {FakeAction::pause(tick)};
    });
}

}  // namespace qel::fakes
