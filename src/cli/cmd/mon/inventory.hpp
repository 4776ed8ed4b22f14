#pragma once
// The fleet inventory, the first half of every refresh: the deployed backtests (Rails), the
// calculation service's failed records (calc-info over the first vantrel connection) and the
// authors' names (Rails users). Each step appends one note ending in "; " to the fetch notes,
// which open the snapshot's status line. Only the deployment list and the first connection can
// fail a fetch; both report under the label "mon" on standard error.

#include "cli/cmd/mon/fleet.hpp"
#include "cli/cmd/mon/health.hpp"
#include "cli/session/store.hpp"
#include "cli/exit_status.hpp"
#include "client/ws_client.hpp"
#include "protocol/backtest_messages.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel::cli {

// One deployed backtest as the fleet keeps it.
struct DeploymentRecord {
    std::optional<std::uint64_t> author_id;  // "author_id", else "author"
    // The texts share `json`'s where they stand in it as received.
    SharedText strategy_name;
    SharedText output_name;
    SharedText output_namespace;
    SharedText market;  // of the input universe; may be empty
    SharedText code;
    std::string strategy_uuid;
    // The members of the object that the screens read (kDeploymentShownMembers), as received.
    std::shared_ptr<const Json> json;
    std::int64_t back_test_state = 0;
    std::uint32_t session_id = 0;   // "session_id", else "id", low 32 bits; else 0
    std::uint32_t category = 1;     // a number or a decimal text; else 1
    std::uint32_t granularity = 0;  // seconds

    // Keeps members of the object itself: a caller done with it moves it in.
    static DeploymentRecord from_json(Json object);
};

// The kept objects of the last deployed list, by session id and place among that session's
// deployments in list order. A refresh of the live view reuses each object that comes back
// unchanged, so that the list being read and the one on screen are held once.
struct DeploymentObjects {
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::shared_ptr<const Json>> by_place;
};

// The members of a deployed-backtest object that a deployment keeps: those the node detail, the
// configuration pane, the anchors and the launch parameters read.
inline constexpr std::string_view kDeploymentShownMembers[] = {
    "author_id",     "author_uuid",  "begin_time", "category",     "display_configuration", "end_time",
    "framework",     "go_live_at",   "granularity", "manage",      "restore_length",        "revision",
    "source_code_id", "unique_id",   "universe",    "universe_in", "universe_out"};

// One entry of the calc-info reply's failed-record list.
using CalcFailedRecord = protocol::FailedCalcRecord;

// The names of a users reply ("users" array): "{first} {last}", else first, last, account or
// email, each trimmed and non-empty; elements without an id or a name are skipped.
UsersIndex users_from_reply(const Json& reply);

// The deployed-backtest list (page size 200); a failed first page reports "enumerate deployed
// backtests failed: {}" under the context's command and returns 1. Each page's records are
// converted as it comes, reusing the context's deployment objects; a sweep cut short adds
// "inventory partial; ", or "inventory partial: {}; " with the reason when the listing's bound
// stopped it.
boost::asio::awaitable<std::expected<std::vector<DeploymentRecord>, ExitStatus>> list_deployments(
    const Session& session, std::string& notes, const FleetContext& context);

// Calc-info under the read time-out; the records whose error is not blank, in reply order. Never
// fails: a time-out or error becomes a note.
boost::asio::awaitable<std::vector<CalcFailedRecord>> fetch_calc_info(client::WsClient& client, std::string& notes,
                                                                     std::chrono::milliseconds read_timeout);

// Later records with the same key replace earlier ones.
FailedRecordIndex index_failed_records(const std::vector<CalcFailedRecord>& records);

// The users lookup under the context's read time-out; never fails.
boost::asio::awaitable<std::shared_ptr<const UsersIndex>> fetch_users(const Session& session, std::string& notes,
                                               const FleetContext& context);

// The node of a deployment that no relation node carries: id "dep:{session_id}".
FleetNode deployment_node(const DeploymentRecord& record);
std::string deployment_node_id(std::uint32_t session_id);

// Sets the node's namespace, meta id, category, kind and task status from the record, and its
// failure text when the record's error is not blank.
void apply_failed_record(FleetNode& node, const CalcFailedRecord& record);
// apply_failed_record on the node "dep:{}" of each record's session id, in record order.
void apply_failed_records(FleetSnapshot& snapshot, const std::vector<CalcFailedRecord>& records);
// "global" ignoring ASCII case.
bool is_global_namespace(std::string_view ns);

// Everything the inventory phase gathered, shared by every enrichment pass of one fetch.
struct FleetInventory {
    std::vector<DeploymentRecord> deployments;
    std::vector<CalcFailedRecord> failed_records;  // kept records (error not blank), reply order
    FailedRecordIndex failed_index;
    std::shared_ptr<const UsersIndex> users;  // never null once gathered
    std::string notes;
};

// The deployment list, calc-info over a first connection (closed afterwards) and the users.
boost::asio::awaitable<std::expected<FleetInventory, ExitStatus>> gather_inventory(const Session& session,
                                                                                   const FleetContext& context);

// The quick snapshot: one deployment node per deployment, calc-info failures applied, classified
// awaiting enrichment, topology built; status line "{notes}{n} row(s); enriching…".
boost::asio::awaitable<std::expected<FleetSnapshot, ExitStatus>> fetch_fleet_inventory(const Session& session,
                                                                                       const FleetContext& context = {});

}  // namespace qel::cli
