/*
 * Builds the quick fleet snapshot: deployed backtests read from Rails page by page, calc-info
 * failed records over one fleet connection, and authors' names from a users call run on its own
 * task under the read time-out. Each deployment object is cut to the shown members and kept behind
 * a shared pointer that its texts point into; when the context keeps the last list, an equal
 * object at the same session place is reused. fetch_fleet_inventory turns deployments into
 * "dep:{session_id}" nodes, applies failed records, classifies with awaiting set and builds the
 * topology.
 */
#include "cli/cmd/mon/inventory.hpp"

#include "cli/backtests/entry.hpp"
#include "cli/cmd/mon/fleet_read.hpp"
#include "cli/cmd/mon/fleet_text.hpp"
#include "cli/cmd/mon/topology.hpp"
#include "cli/session/hosts.hpp"
#include "cli/session/require.hpp"
#include "cli/json_envelope.hpp"
#include "protocol/rails.hpp"
#include "runtime/bounded_queue.hpp"
#include "text/trim.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <unordered_map>

namespace qel::cli {

namespace {

// A present string member, trimmed, when not empty after trimming.
std::optional<std::string> text_member(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    const auto t = text::trim_ascii_space(v->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// An unsigned JSON number keeps its low 32 bits; a text counts only when it is all decimal digits
// and fits 32 bits, so "7" gives 7 while "12x", "" or "99999999999" give 1, as do a negative
// number, a float or no member.
std::uint32_t category_of(const Json& object) {
    const Json* v = member(object, "category");
    if (v == nullptr) return 1;
    if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
    if (v->is_string()) {
        const auto& s = v->get_ref<const std::string&>();
        std::uint32_t n = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
        if (ec == std::errc{} && end == s.data() + s.size() && !s.empty()) return n;
    }
    return 1;
}

}  // namespace

bool is_global_namespace(std::string_view ns) {
    constexpr std::string_view global = "global";
    if (ns.size() != global.size()) return false;
    for (std::size_t i = 0; i < ns.size(); ++i) {
        char c = ns[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != global[i]) return false;
    }
    return true;
}

namespace {

// The object with only the members a deployment keeps, in the order received. The screens read
// nothing of a record that is not an object.
Json shown_members(Json object) {
    // The object is taken by value and the kept values are moved out of it; a non-object gives a
    // null Json.
    if (!object.is_object()) return Json();
    Json kept = Json::object();
    // Room for every member first: a growing table would copy what it holds.
    kept.get_ref<Json::object_t&>().reserve(std::size(kDeploymentShownMembers));
    for (auto& [key, value] : object.get_ref<Json::object_t&>()) {
        if (std::ranges::find(kDeploymentShownMembers, key) != std::end(kDeploymentShownMembers))
            kept.emplace(key, std::move(value));
    }
    return kept;
}

// Where BacktestEntry finds a record's texts, inside the record: the namespace and name of the
// first export of universe_out, and the first market and code of universe_in. None where a section
// was sent as text, which is parsed afresh and holds no text of the record's.
struct TextsInRecord {
    const std::string* output_namespace = nullptr;
    const std::string* output_name = nullptr;
    const std::string* market = nullptr;
    const std::string* code = nullptr;
};

const Json* object_section(const Json& record, const char* key) {
    // Looked up at the top level first and under an object "universe" only when missing there; a
    // top-level member that is not an object gives none rather than falling back.
    const Json* section = member(record, key);
    if (section == nullptr) {
        if (const Json* universe = member(record, "universe"); universe != nullptr && universe->is_object())
            section = member(*universe, key);
    }
    return section != nullptr && section->is_object() ? section : nullptr;
}

// As first_market_code reads the node.
bool market_code_in(const Json& node, TextsInRecord& in) {
    const Json* markets = member(node, "markets");
    // The first market must be a non-empty string; the code is optional and taken only when the
    // first security is an array starting with a string, so a market without a code still counts
    // as found.
    if (markets == nullptr || !markets->is_array() || markets->empty()) return false;
    const Json& market = markets->front();
    if (!market.is_string() || market.get_ref<const std::string&>().empty()) return false;
    in.market = &market.get_ref<const std::string&>();
    if (const Json* securities = member(node, "securities");
        securities != nullptr && securities->is_array() && !securities->empty()) {
        const Json& first = securities->front();
        if (first.is_array() && !first.empty() && first.front().is_string())
            in.code = &first.front().get_ref<const std::string&>();
    }
    return true;
}

TextsInRecord texts_in(const Json& record) {
    TextsInRecord in;
    // The first universe_out namespace whose "export" is a non-empty object gives the namespace
    // key, and that export's first key gives the name.
    if (const Json* section = object_section(record, "universe_out")) {
        for (const auto& [ns, node] : section->items()) {
            const Json* exported = member(node, "export");
            if (exported == nullptr || !exported->is_object() || exported->empty()) continue;
            in.output_namespace = &ns;
            in.output_name = &exported->begin().key();
            break;
        }
    }
    if (const Json* section = object_section(record, "universe_in")) {
        // Each universe_in node is tried itself, then each of its imports, and the search stops at
        // the first place that yields a market.
        for (const auto& [name, node] : section->items()) {
            if (market_code_in(node, in)) break;
            const Json* imports = member(node, "imports");
            if (imports == nullptr || !imports->is_object()) continue;
            bool found = false;
            for (const auto& [import_name, imported] : imports->items()) {
                if ((found = market_code_in(imported, in))) break;
            }
            if (found) break;
        }
    }
    return in;
}

// `text`, sharing the kept record's where it stands there.
SharedText kept_text(const std::shared_ptr<const Json>& record, const std::string* inside, SharedText text) {
    // Shared only when the texts are equal, so a text that differs from the one in the record
    // keeps its own storage.
    if (inside != nullptr && *inside == text.str()) return SharedText(record, *inside);
    return text;
}

// Points the record's texts at its kept object where they stand there.
void share_texts(DeploymentRecord& r) {
    // Looks in r.json, the object already cut to the shown members, so only texts found under
    // universe, universe_in or universe_out can be shared.
    const TextsInRecord in = texts_in(*r.json);
    r.output_namespace = kept_text(r.json, in.output_namespace, std::move(r.output_namespace));
    r.output_name = kept_text(r.json, in.output_name, std::move(r.output_name));
    r.market = kept_text(r.json, in.market, std::move(r.market));
    r.code = kept_text(r.json, in.code, std::move(r.code));
}

}  // namespace

DeploymentRecord DeploymentRecord::from_json(Json object) {
    // Every read from the full object, BacktestEntry's included, must come before the object is
    // moved into shown_members below.
    BacktestEntry entry = BacktestEntry::from_json(object);
    DeploymentRecord r;
    r.author_id = json_u64(member(object, "author_id"));
    if (!r.author_id) r.author_id = json_u64(member(object, "author"));
    r.output_namespace = SharedText(std::move(entry.output_namespace));
    r.market = SharedText(std::move(entry.market));
    r.code = SharedText(std::move(entry.code));
    r.strategy_uuid = std::move(entry.strategy_uuid);
    r.back_test_state = entry.back_test_state;
    auto session = json_u64(member(object, "session_id"));
    if (!session) session = json_u64(member(object, "id"));
    // Only the low 32 bits are kept: 4294967297 becomes 1, and a record with neither "session_id"
    // nor "id" gets 0.
    r.session_id = static_cast<std::uint32_t>(session.value_or(0));
    r.category = category_of(object);
    r.granularity = entry.granularity;
    // The strategy's name is not a shown member: it is kept on its own.
    r.strategy_name = SharedText(std::move(entry.strategy_name));
    r.json = std::make_shared<const Json>(shown_members(std::move(object)));
    r.output_name = SharedText(std::move(entry.output_name));
    share_texts(r);
    return r;
}

UsersIndex users_from_reply(const Json& reply) {
    UsersIndex out;
    const Json* users = member(reply, "users");
    if (users == nullptr || !users->is_array()) return out;
    // A user without an id or any name is skipped, and a later element with the same id replaces
    // the earlier name. First "Ann" and last "Lee" give "Ann Lee"; only an email gives the email.
    for (const Json& u : *users) {
        const auto id = json_u64(member(u, "id"));
        if (!id) continue;
        const auto first = text_member(u, "firstname");
        const auto last = text_member(u, "lastname");
        std::optional<std::string> name;
        if (first && last) {
            name = *first + " " + *last;
        } else if (first) {
            name = first;
        } else if (last) {
            name = last;
        } else if (auto account = text_member(u, "account")) {
            name = std::move(account);
        } else if (auto email = text_member(u, "email")) {
            name = std::move(email);
        }
        if (!name) continue;
        out.insert_or_assign(*id, std::move(*name));
    }
    return out;
}

namespace {

// The deployments of a list read page by page, each page's records let go once converted.
struct DeploymentPages {
    std::vector<DeploymentRecord> deployments;
    bool keeping = false;  // the objects are kept for the next list
    const DeploymentObjects* previous = nullptr;
    DeploymentObjects kept;
    std::unordered_map<std::uint32_t, std::uint32_t> places;  // deployments seen per session id

    void take(std::vector<Json>&& records) {
        for (Json& record : records) {
            DeploymentRecord d = DeploymentRecord::from_json(std::move(record));
            if (!keeping) {
                deployments.push_back(std::move(d));
                continue;
            }
            // A place is the session id with a running count of that id's records: three records
            // of session 5 take places (5,0), (5,1) and (5,2).
            const std::pair<std::uint32_t, std::uint32_t> place{d.session_id, places[d.session_id]++};
            if (previous != nullptr) {
                // Equal to the object of the same place last time: that one is kept instead.
                auto it = previous->by_place.find(place);
                // The previous object at the same place is reused when its content is equal, and
                // share_texts then points the texts into the reused object.
                if (it != previous->by_place.end() && it->second != d.json && *it->second == *d.json) {
                    d.json = it->second;
                    share_texts(d);
                }
            }
            kept.by_place.emplace(place, d.json);
            deployments.push_back(std::move(d));
        }
    }
};

// Not a coroutine: the taker is built and handed over here, never moved out of a coroutine frame.
protocol::PageRecordsTaker page_taker(DeploymentPages& pages) {
    return [&pages](std::vector<Json>&& records) { pages.take(std::move(records)); };
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<DeploymentRecord>, ExitStatus>> list_deployments(
    const Session& session, std::string& notes, const FleetContext& context) {
    auto rails = fleet_rails_client(session, context);
    if (!rails) co_return std::unexpected(rails.error());
    DeploymentPages pages;
    // Objects are kept and matched only when the context carries a holder for them; otherwise
    // records are only collected.
    pages.keeping = context.deployment_objects != nullptr;
    pages.previous = context.deployment_objects.get();
    const protocol::PageRecordsTaker take = page_taker(pages);
    // Pages of 200; each page reaches pages.take through the taker as it arrives, so only
    // converted records accumulate.
    auto sweep = co_await rails->query_deployed_backtests_all(200, std::nullopt, &take);
    if (!sweep) {
        co_return std::unexpected(
            report_fleet_failure(context, "enumerate deployed backtests failed: " + sweep.error().message()));
    }
    // The kept objects replace the context's only after a sweep returns without error, partial or
    // not; a failed sweep leaves the last list's objects in place.
    if (context.deployment_objects) *context.deployment_objects = std::move(pages.kept);
    std::vector<DeploymentRecord> out = std::move(pages.deployments);
    // A bound that stopped the sweep with an error brief gets a note naming it; any other
    // incomplete sweep gets the plain note.
    if (sweep->stopped_by_bound && sweep->last_error_brief) {
        notes += fmt::format("inventory partial: {}; ", *sweep->last_error_brief);
    } else if (!sweep->complete) {
        notes += "inventory partial; ";
    }
    co_return out;
}

boost::asio::awaitable<std::vector<CalcFailedRecord>> fetch_calc_info(client::WsClient& client, std::string& notes,
                                                                     std::chrono::milliseconds read_timeout) {
    // Two layers: an empty outer result is the time-out and an inner error is the service's
    // failure; both become notes and an empty list.
    auto reply = co_await within(read_timeout, client.query_calculate_info());
    if (!reply) {
        notes += "calc-info UNAVAILABLE (timeout); ";
        co_return std::vector<CalcFailedRecord>{};
    }
    if (!*reply) {
        notes += fmt::format("calc-info UNAVAILABLE ({}); ", reply->error().message());
        co_return std::vector<CalcFailedRecord>{};
    }
    auto& records = (*reply)->failed_records;
    // The note counts every record in the reply, blank ones included: 5 records with 2 blank
    // errors note 5 and return 3.
    notes += fmt::format("calc-info ok ({} failed-records); ", records.size());
    std::vector<CalcFailedRecord> kept;
    for (auto& r : records) {
        if (!text::is_blank(r.error_message)) kept.push_back(std::move(r));
    }
    co_return kept;
}

FailedRecordIndex index_failed_records(const std::vector<CalcFailedRecord>& records) {
    FailedRecordIndex out;
    for (const auto& r : records) {
        // Fields are cast to 32 bits to match the node's key; for a duplicated key the last
        // record's text wins.
        out.insert_or_assign({static_cast<std::uint32_t>(r.ns), static_cast<std::uint32_t>(r.meta_id),
                              static_cast<std::uint32_t>(r.category)},
                             r.error_message);
    }
    return out;
}

namespace {

using UsersReply = std::expected<Json, protocol::RailsError>;

// The users call on its own task, owning the client: a Rails request runs on the blocking pool and
// cannot be cancelled, so a caller that stops waiting leaves it to finish here.
boost::asio::awaitable<void> users_call(std::shared_ptr<protocol::RailsClient> rails,
                                        runtime::BoundedQueue<UsersReply>::Sender reply) {
    // The reply is offered with try_send and the result ignored, so once fetch_users has stopped
    // waiting the reply is dropped and this task ends, giving up its hold on the client.
    auto got = co_await rails->query_users(std::nullopt);
    (void)reply.try_send(std::move(got));
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<const UsersIndex>> fetch_users(const Session& session, std::string& notes,
                                                                      const FleetContext& context) {
    const auto read_timeout = context.read_timeout();
    auto built = fleet_rails_client(session, context);
    if (!built) {
        notes += "users UNAVAILABLE (client); ";
        co_return std::make_shared<const UsersIndex>();
    }
    // The client is shared so users_call keeps it alive past this coroutine's return on a
    // time-out.
    auto rails = std::make_shared<protocol::RailsClient>(std::move(*built));
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = runtime::BoundedQueue<UsersReply>::make(ex, 1);
    boost::asio::co_spawn(ex, users_call(rails, std::move(tx)),
                          boost::asio::detached);
    // The wait has a fixed deadline of now plus the read time-out; an empty result means no reply
    // came by then.
    auto got = co_await rx.recv_until(std::chrono::steady_clock::now() + read_timeout);
    std::optional<UsersReply> reply;
    if (got) reply.emplace(std::move(*got));
    // Each failure path returns an empty index rather than null, so the inventory's users pointer
    // is never null.
    if (!reply) {
        notes += "users UNAVAILABLE (timeout); ";
        co_return std::make_shared<const UsersIndex>();
    }
    if (!*reply) {
        notes += fmt::format("users UNAVAILABLE ({}); ", reply->error().message());
        co_return std::make_shared<const UsersIndex>();
    }
    auto users = std::make_shared<const UsersIndex>(users_from_reply(**reply));
    // The reply goes before the index is handed on.
    reply.reset();
    notes += fmt::format("users ok ({} name(s)); ", users->size());
    co_return users;
}

std::string deployment_node_id(std::uint32_t session_id) { return fmt::format("dep:{}", session_id); }

FleetNode deployment_node(const DeploymentRecord& record) {
    FleetNode n;
    n.id = deployment_node_id(record.session_id);
    // The label is the output name, or the strategy name when the deployment has no output name.
    n.label = record.output_name.empty() ? record.strategy_name : record.output_name;
    n.strategy_uuid = record.strategy_uuid;
    n.author_id = record.author_id;
    n.session_id = record.session_id;
    n.category = record.category;
    n.kind = node_kind_of(record.category);
    n.back_test_state = record.back_test_state;
    n.granularity = record.granularity;
    // Namespace 0 for a global output and 1 otherwise, meta id 0 and task status 0 stand until a
    // failed record for the session overwrites them; status 1 marks the node deployed for
    // classification.
    n.namespace_no = is_global_namespace(record.output_namespace) ? 0 : 1;
    n.meta_id = 0;
    n.status = 1;
    n.task_status = 0;
    if (!record.market.empty()) n.market_code.emplace(record.market, record.code);
    n.has_deployment = true;
    n.health = Health::Unknown;
    n.deployment_json = record.json;
    return n;
}

void apply_failed_record(FleetNode& node, const CalcFailedRecord& record) {
    // Overwriting these makes classify_node look up the index with the record's namespace and meta
    // id and a kind code derived from its category.
    node.namespace_no = static_cast<std::uint32_t>(record.ns);
    node.meta_id = static_cast<std::uint32_t>(record.meta_id);
    node.category = static_cast<std::uint32_t>(record.category);
    node.kind = node_kind_of(node.category);
    node.task_status = static_cast<std::uint32_t>(record.task_status);
    if (!text::is_blank(record.error_message)) node.failure_text = record.error_message;
}

void apply_failed_records(FleetSnapshot& snapshot, const std::vector<CalcFailedRecord>& records) {
    for (const auto& r : records) {
        // The id is built as deployment_node_id builds it; a record whose session has no
        // deployment node is ignored.
        auto it = snapshot.nodes.find(fmt::format("dep:{}", r.session_id));
        if (it != snapshot.nodes.end()) apply_failed_record(it->second, r);
    }
}

boost::asio::awaitable<std::expected<FleetInventory, ExitStatus>> gather_inventory(const Session& session,
                                                                                   const FleetContext& context) {
    FleetInventory inventory;
    // A failed listing returns before any connection is opened, and the users call runs only after
    // the connection is closed.
    auto deployments = co_await list_deployments(session, inventory.notes, context);
    if (!deployments) co_return std::unexpected(deployments.error());
    inventory.deployments = std::move(*deployments);
    auto client = co_await connect_fleet(session, context);
    if (!client) co_return std::unexpected(client.error());
    inventory.failed_records = co_await fetch_calc_info(*client, inventory.notes, context.read_timeout());
    inventory.failed_index = index_failed_records(inventory.failed_records);
    co_await client->close();
    inventory.users = co_await fetch_users(session, inventory.notes, context);
    co_return inventory;
}

boost::asio::awaitable<std::expected<FleetSnapshot, ExitStatus>> fetch_fleet_inventory(const Session& session,
                                                                                       const FleetContext& context) {
    auto inventory = co_await gather_inventory(session, context);
    if (!inventory) co_return std::unexpected(inventory.error());
    FleetSnapshot snapshot;
    snapshot.users = inventory->users;
    for (const auto& d : inventory->deployments) {
        FleetNode node = deployment_node(d);
        std::string id = node.id;
        // Deployments sharing a session id map to one node id, so the later one replaces the
        // earlier node.
        snapshot.nodes.insert_or_assign(std::move(id), std::move(node));
    }
    // Failed records are applied before classification so their task status and failure text
    // count, and classification comes before the topology, which reads health.
    apply_failed_records(snapshot, inventory->failed_records);
    classify_nodes(snapshot, inventory->failed_index, true);
    build_topology(snapshot);
    // The row count is the number of deployments, even where several collapsed into one node:
    // notes "users ok (3 name(s)); " with 12 deployments give "users ok (3 name(s)); 12 row(s);
    // enriching…".
    snapshot.status_line = fmt::format("{}{} row(s); enriching…", inventory->notes, inventory->deployments.size());
    co_return snapshot;
}

}  // namespace qel::cli
