#pragma once
// The full-screen monitor's run loop: the producers of one backtest feeding a MonitorView through
// one inbox together with the terminal's keys and a 100 ms tick, and the re-issue of the series
// follower on new criteria.
//
// Every source reaches the loop through the inbox, tagged: the series follower's events carry the
// generation of the follower that sent them, so that events a replaced follower queued are dropped
// rather than shown in the new grid. The view keeps a sending side of the inbox, so the loop waits
// on it and the tick alone once every source has ended.

#include "cli/cmd/backtest_monitor/monitor_view.hpp"
#include "cli/cmd/backtest_monitor/producer_support.hpp"
#include "cli/exit_status.hpp"
#include "runtime/task_group.hpp"
#include "tui/keys.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace qel::tui {
class TerminalEvents;
}
namespace qel::protocol {
struct ProxySettings;
}

namespace qel::cli {

// How long the monitor waits, on its way out, for its producers to wind down after cancelling
// them. They end at their current wait; the bound only covers a connection attempt in progress.
inline constexpr auto kProducerStopLimit = std::chrono::seconds(2);

struct CommandContext;

inline constexpr std::chrono::milliseconds MONITOR_VIEW_TICK{100};

// The series criteria a view opens with (from the configure screen or a profile).
struct ViewCriteria {
    bool query = false;
    std::optional<QueryWindow> window;
};

struct ViewWake {
    enum class Kind : std::uint8_t { Event, SourceEnded, Key, KeysEnded };
    Kind kind = Kind::Event;
    std::uint32_t generation = 0;  // 0: log tail and state refresh; else the series follower's
    std::optional<MonitorEvent> event;
    tui::Event key;
};
using ViewInbox = runtime::BoundedQueue<ViewWake>;

// The producers of one view and the inbox they feed; `proxies` are the command's, for the state
// refresh's catalogue reads.
class ViewProducers {
public:
    ViewProducers(boost::asio::any_io_executor ex, const MonitorArgs& args, const Session& session,
                  const MonitorPlan& plan, const std::optional<ViewCriteria>& criteria,
                  const protocol::ProxySettings& proxies, MonitorDuration second = MONITOR_SECOND);
    ViewProducers(const ViewProducers&) = delete;
    ViewProducers& operator=(const ViewProducers&) = delete;

    // Cancels the series follower and starts one on the criteria.
    void reissue(const ValidatedCriteria& criteria);
    // Forwards the terminal's events into the inbox until the stream ends or fails.
    void forward_keys(tui::TerminalEvents events);

    // The next wake that counts (stale series events are dropped here), or none at `deadline`.
    boost::asio::awaitable<std::optional<ViewWake>> next(std::chrono::steady_clock::time_point deadline);
    // Every producer has ended and nothing is left to take.
    bool ended() const { return !main_alive_ && !series_alive_ && receiver_.buffered() == 0; }
    ViewInbox::Sender inbox() const { return sender_; }

    // Cancels every task and waits (bounded) until they have closed their connections.
    boost::asio::awaitable<void> stop();

private:
    ViewProducers(boost::asio::any_io_executor ex, std::pair<ViewInbox::Sender, ViewInbox::Receiver> inbox,
                  const Session& session, std::uint64_t interval, MonitorDuration second);
    void start_series(const MonitorPlan& plan, std::vector<std::string> fields, std::optional<QueryWindow> window,
                      bool force_poll);

    boost::asio::any_io_executor ex_;
    runtime::TaskGroup tasks_;
    ViewInbox::Sender sender_;
    ViewInbox::Receiver receiver_;
    Session session_;
    std::uint64_t interval_secs_;
    MonitorDuration second_;
    std::uint32_t generation_ = 0;
    std::optional<runtime::TaskGroup::Id> follower_;
    std::optional<runtime::TaskGroup::Id> follower_forward_;
    bool main_alive_ = true;
    bool series_alive_ = false;
};

// Applies wakes to the view, re-issues on accepted criteria and draws after each wake and tick,
// until the view's quit is set.
boost::asio::awaitable<void> run_view_loop(MonitorView& view, ViewProducers& producers,
                                           const std::function<void(MonitorView&)>& draw,
                                           std::chrono::milliseconds tick = MONITOR_VIEW_TICK);

// 0 after the user quits or after a capture; 1 when the terminal cannot be set up.
// With QEL_MONITOR_TUI_CAPTURE set, the headless capture instead.
boost::asio::awaitable<ExitStatus> run_monitor_view(MonitorArgs args, Session session, MonitorPlan plan,
                                                    std::optional<ViewCriteria> criteria, CommandContext& ctx);

}  // namespace qel::cli
