/*
 * Serves one FleetDescription on both fakes: the deployed list through a FakeBacktestCatalog,
 * users as a fixed Rails route, and eight vantrel commands through lambdas that share a const
 * State. The constructor indexes the description by session key, by (qualified name, market, code)
 * and by strategy uuid. It then saves each command's earlier handler before replacing it, so a
 * lookup miss can fall through via pass_on. Each handler decodes its body with Body and picks rows
 * or a reply from the description. It hands the encoded body to State::answer, which adds the
 * delay rule's pause.
 */
#include "fakes/fake_fleet.hpp"

#include "protocol/backtest_messages.hpp"
#include "protocol/codec.hpp"
#include "protocol/messages.hpp"

#include <map>
#include <mutex>
#include <set>
#include <tuple>

namespace qel::fakes {

namespace {

using Json = nlohmann::ordered_json;

// The session key of a deployment is an integer "session_id" if there is one, else an integer
// "id", else 0. The value is truncated to 32 bits.
std::uint32_t session_of(const Json& record) {
    for (const char* key : {"session_id", "id"}) {
        auto it = record.find(key);
        if (it != record.end() && it->is_number_integer()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }
    return 0;
}

// Shorthands for the three field kinds most schemas use; the position schema calls field directly
// for its other kinds.
FieldSpec text_field(const char* name) { return field(name, 3); }
FieldSpec int_field(const char* name) { return field(name, 1); }
FieldSpec double_field(const char* name) { return field(name, 2, 2); }

// The fields a request body starts with, then the rest as the caller reads it.
struct Body {
    // Every request body starts with a u32 and a string, which are read and discarded. ok records
    // whether that prefix and every later read succeeded.
    explicit Body(const protocol::Bytes& b) : r(b) { ok = r.read_u32().has_value() && r.read_string().has_value(); }
    std::uint8_t u8() { return take(r.read_u8()); }
    std::uint32_t u32() { return take(r.read_u32()); }
    std::uint64_t u64() { return take(r.read_u64()); }
    std::string str() { return take(r.read_string()); }
    std::vector<std::string> list() { return take(r.read_string_list()); }

    template <class T>
    T take(protocol::CodecResult<T> v) {
        ok = ok && v.has_value();
        return v ? std::move(*v) : T{};
    }

    protocol::WireReader r;
    bool ok = false;
};

}  // namespace

// Schema field order is the cell order of each RowSpec. The field counts passed to rows_reply must
// match these: 1 for output, 13 each for orders and transactions, then 12, 7, 7, 7 and 6 for
// signal, status, capital, position and mtm.
std::vector<SchemaSpec> fleet_schemas() {
    return {
        schema(FLEET_NS, FLEET_OUTPUT_META, "private::FleetOutput", {double_field("close")}),
        schema(FLEET_NS, FLEET_ORDER_META, "private::FleetOrder",
               {text_field("uuid"), text_field("signal_uuid"), text_field("basket_uuid"), text_field("account_uuid"),
                text_field("market"), text_field("symbol"), int_field("state"), int_field("buy_sell"),
                int_field("open_close"), int_field("order_type"), int_field("volume"), double_field("price"),
                double_field("frozen_margin")}),
        schema(FLEET_NS, FLEET_TXN_META, "private::FleetTransaction",
               {text_field("uuid"), text_field("order_uuid"), text_field("signal_uuid"), text_field("basket_uuid"),
                text_field("account_uuid"), text_field("market"), text_field("symbol"), int_field("buy_sell"),
                int_field("open_close"), int_field("volume"), int_field("order_volume"), double_field("price"),
                double_field("order_price")}),
        schema(FLEET_NS, FLEET_SIGNAL_META, "private::Signal",
               {text_field("uuid"), int_field("signal_type"), text_field("market_code"), text_field("symbol"),
                text_field("basket_uuid"), double_field("basket_leverage"), double_field("basket_captial_ratio"),
                double_field("reference_price"), int_field("order_type"), int_field("buy_sell"),
                int_field("open_close"), int_field("volume")}),
        schema(FLEET_NS, FLEET_STATUS_META, "private::StrategyStatus",
               {text_field("uuid"), text_field("market"), text_field("code"), int_field("direction"),
                double_field("leverage"), double_field("captial_ratio"), double_field("reference_price")}),
        schema(FLEET_NS, FLEET_CAPITAL_META, "private::AccountCapital",
               {double_field("cash"), double_field("margin"), double_field("float_pnl"), double_field("frozen_margin"),
                double_field("capital"), double_field("draw_down"), double_field("maximum_capital")}),
        schema(FLEET_NS, FLEET_POSITION_META, "private::Position",
               {text_field("market"), field("symbol", 6), field("direction", 4), field("cost", 5, 2),
                field("volume", 8), double_field("margin"), double_field("pnl")}),
        schema(FLEET_NS, FLEET_MTM_META, "private::MTMProfitAndLoss",
               {double_field("ending_net_value"), double_field("float_pnl"), double_field("market_value"),
                double_field("margin"), double_field("cash"), double_field("draw_down")}),
    };
}

struct FakeFleet::State {
    FleetDescription fleet;
    // Deployment index by session key; emplace keeps the first deployment when two share a key.
    std::map<std::uint32_t, std::size_t> by_session;
    std::map<std::tuple<std::string, std::string, std::string>, std::size_t> series;
    // Qualified names alone, for the by-code and subscribe requests, which check the name before
    // market and code.
    std::set<std::string> series_names;
    // Account index by strategy_uuid, matched against a by-time-range code or an orders account
    // string.
    std::map<std::string, std::size_t> accounts;
    // Handlers installed on vantrel before this fleet, per command; an entry may hold an empty
    // function.
    std::map<std::uint16_t, FakeVantrel::RequestHandler> previous;
    // Guards only delay; the rest of State is fixed once the constructor finishes.
    mutable std::mutex mu;
    DelayRule delay;

    // The rule is copied under the lock and called outside it, so a slow rule does not block
    // set_delay_rule.
    FakeScript answer(const FakeRequest& req, Bytes body) const {
        FakeScript script;
        DelayRule rule;
        {
            std::lock_guard lock(mu);
            rule = delay;
        }
        if (rule) {
            const auto wait = rule(req.frame.cmd, req.frame.body);
            if (wait.count() > 0) script.push_back(FakeAction::pause(wait));
        }
        // The reply frame echoes the request's seq and cmd so the client can pair it with its
        // request.
        script.push_back(FakeAction::frame(protocol::WsFrame{4, req.frame.seq, 0, req.frame.cmd, std::move(body)}));
        return script;
    }

    // The handler that was there before, for requests outside the fleet; an empty reply else.
    std::optional<FakeScript> pass_on(const FakeRequest& req) const {
        auto it = previous.find(req.frame.cmd);
        // nullopt when there was no earlier handler or it is empty; the caller then builds its own
        // fallback reply.
        if (it == previous.end() || !it->second) return std::nullopt;
        return it->second(req);
    }

    FakeScript rows_reply(const FakeRequest& req, std::uint32_t meta, std::size_t fields,
                          const std::vector<RowSpec>& rows) const {
        // The rows form one batch, which is indexed, snappy-compressed and carried as the payload
        // of a successful query reply.
        Bytes payload = snappy_block(index_payload({batch(FLEET_NS, meta, fields, rows)}));
        return answer(req, query_reply_body({req.frame.seq, 0, 0, ""}, "", {}, payload));
    }

    // The rows of a described output series, or none for a market and code it does not have.
    FakeScript series_reply(const FakeRequest& req, const std::string& full, const std::string& market,
                            const std::string& code) const {
        std::vector<RowSpec> rows;
        // A triple that is not described yields an empty row set rather than an error.
        if (auto it = series.find(std::make_tuple(full, market, code)); it != series.end()) {
            const FleetSeries& found = fleet.series[it->second];
            // live is called on every request, so a test can grow a series over time; every row
            // carries the same raw close value.
            for (std::uint64_t t : found.live ? found.live() : found.times) {
                rows.push_back(row(t, market, code, {cell::Double{10000}}));
            }
        }
        return rows_reply(req, FLEET_OUTPUT_META, 1, rows);
    }
};

// Delegates with default Options: the deployed list is served and the catalogue is set.
FakeFleet::FakeFleet(FakeRails& rails, FakeVantrel& vantrel, FleetDescription description)
    : FakeFleet(rails, vantrel, std::move(description), Options{}) {}

FakeFleet::FakeFleet(FakeRails& rails, FakeVantrel& vantrel, FleetDescription description, Options options)
    : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.fleet = std::move(description);
    for (std::size_t i = 0; i < s.fleet.deployments.size(); ++i) {
        s.by_session.emplace(session_of(s.fleet.deployments[i].record), i);
    }
    for (std::size_t i = 0; i < s.fleet.series.size(); ++i) {
        const auto& x = s.fleet.series[i];
        s.series.emplace(std::make_tuple(x.qualified_name, x.market, x.code), i);
        s.series_names.insert(x.qualified_name);
    }
    for (std::size_t i = 0; i < s.fleet.accounts.size(); ++i) s.accounts.emplace(s.fleet.accounts[i].strategy_uuid, i);

    // With deployed_list off no catalogue is created, and fail_deployed_page then does nothing.
    if (options.deployed_list) {
        catalog_ = std::make_unique<FakeBacktestCatalog>(rails);
        std::vector<FakeBacktestCatalog::Record> records;
        // Each deployment becomes a record named by its "strategy_name" (empty if absent) for the
        // Rails name filter; the catalogue takes the record's id from its "id".
        for (const auto& d : s.fleet.deployments) records.push_back({d.record.value("strategy_name", ""), d.record, {}});
        catalog_->set(FakeBacktestCatalog::Scope::Deployed, records);
    }
    // The users body is serialised once here and served unchanged on every request.
    rails.route("GET", "/api/cmd_ar_query_users",
                FakeReply::json(Json{{"status", 0}, {"users", s.fleet.users}}.dump()));
    if (options.catalog) vantrel.set_catalog_body(catalog_body(fleet_schemas()));

    using namespace protocol;
    // These are read before any on_request call below, so previous holds what was installed before
    // this fleet.
    for (std::uint16_t cmd : {CMD_AT_QUERY_CALCULATE_INFO, CMD_AT_QUERY_BACK_TEST_RELATION,
                              CMD_AT_QUERY_BACK_TEST_PROCS, CMD_AT_QUERY_BACK_TEST_PROC_LOG, CMD_QUERY_BY_TIME_RANGE,
                              CMD_QUERY_BY_CODE, CMD_SUBSCRIBE, CMD_QUERY_ORDERS}) {
        s.previous[cmd] = vantrel.request_handler(cmd);
    }
    // The handlers share a const State: they only read the description, and vantrel's copies of
    // the pointer keep it alive.
    std::shared_ptr<const State> st = state_;

    vantrel.on_request(CMD_AT_QUERY_CALCULATE_INFO, [st](const FakeRequest& req) {
        CalcInfoSpec info;
        // Both counts come from the description: the number of failed records and the number of
        // deployments.
        info.failed_records = st->fleet.failed_records;
        info.failed_count = static_cast<std::uint32_t>(info.failed_records.size());
        info.total_deploy_count = static_cast<std::uint32_t>(st->fleet.deployments.size());
        return st->answer(req, calculate_info_reply({req.frame.seq, 0, 0, ""}, info));
    });
    vantrel.on_request(CMD_AT_QUERY_BACK_TEST_RELATION, [st](const FakeRequest& req) {
        Body in(req.frame.body);
        // This request carries the session as a u64, which is narrowed to the 32-bit key; the
        // procs and proc-log requests read a u32 instead.
        const auto session = static_cast<std::uint32_t>(in.u64());
        auto it = st->by_session.find(session);
        // A bad body or unknown session goes to the earlier handler first; only when there is none
        // does the fleet answer 404.
        if (!in.ok || it == st->by_session.end()) {
            if (auto other = st->pass_on(req)) return *other;
            return st->answer(req, relation_reply({req.frame.seq, 1, 404, "no such session"}, {}, {}));
        }
        const auto& d = st->fleet.deployments[it->second];
        // A non-zero relation_status becomes the reply's status, with code 500 and no nodes or
        // edges.
        if (d.relation_status != 0) {
            return st->answer(req, relation_reply({req.frame.seq, d.relation_status, 500, "relation refused"}, {}, {}));
        }
        return st->answer(req, relation_reply({req.frame.seq, 0, 0, ""}, d.relation_nodes, d.relation_edges));
    });
    vantrel.on_request(CMD_AT_QUERY_BACK_TEST_PROCS, [st](const FakeRequest& req) {
        Body in(req.frame.body);
        const auto session = in.u32();
        auto it = st->by_session.find(session);
        if (!in.ok || it == st->by_session.end()) {
            if (auto other = st->pass_on(req)) return *other;
            return st->answer(req, procs_reply({req.frame.seq, 1, 404, "no such session"}, {}));
        }
        const auto& d = st->fleet.deployments[it->second];
        // Unset procs refuses the request; an empty vector still succeeds, with no procs.
        if (!d.procs) return st->answer(req, procs_reply({req.frame.seq, 1, 500, "procs refused"}, {}));
        return st->answer(req, procs_reply({req.frame.seq, 0, 0, ""}, *d.procs));
    });
    vantrel.on_request(CMD_AT_QUERY_BACK_TEST_PROC_LOG, [st](const FakeRequest& req) {
        Body in(req.frame.body);
        const auto session = in.u32();
        const auto worker = in.u32();
        const auto host = in.u64();
        const auto name = in.str();
        // Only an unknown session is passed on. A known session, or one with no earlier handler,
        // searches the logs, and if nothing matches it succeeds with empty text.
        if (!st->by_session.contains(session)) {
            if (auto other = st->pass_on(req)) return *other;
        }
        for (const auto& log : st->fleet.logs) {
            // A log matches only when all four of session, worker, host and log name agree.
            if (log.session_id == session && log.worker_no == worker && log.host_id == host && log.log_name == name) {
                return st->answer(req, proc_log_reply({req.frame.seq, 0, 0, ""}, log.text));
            }
        }
        return st->answer(req, proc_log_reply({req.frame.seq, 0, 0, ""}, ""));
    });
    vantrel.on_request(CMD_QUERY_BY_TIME_RANGE, [st](const FakeRequest& req) {
        Body in(req.frame.body);
        const auto ns = in.str();
        const auto name = in.str();
        in.u32();  // revision
        const auto markets = in.list();
        const auto codes = in.list();
        // Builds "ns::name", or the plain name when ns is empty; only the first market and the
        // first code of each list are used.
        const std::string full = ns.empty() ? name : ns + "::" + name;
        const std::string market = markets.empty() ? "" : markets[0];
        const std::string code = codes.empty() ? "" : codes[0];
        // Private account series are tried first. ns must be "private", and the first code must be
        // a strategy uuid. The table then maps name and market to that account's rows, so Position
        // with market MTM serves acc.positions with 7 fields.
        if (auto a = st->accounts.find(code); in.ok && ns == "private" && a != st->accounts.end()) {
            const FleetAccount& acc = st->fleet.accounts[a->second];
            struct Private {
                const char* name;
                const char* market;
                const std::vector<RowSpec>* rows;
                std::uint32_t meta;
                std::size_t fields;
            };
            const Private table[] = {{"Signal", "STRATEGY", &acc.signals, FLEET_SIGNAL_META, 12},
                                     {"StrategyStatus", "STRATEGY", &acc.statuses, FLEET_STATUS_META, 7},
                                     {"AccountCapital", "STRATEGY", &acc.capitals, FLEET_CAPITAL_META, 7},
                                     {"Position", "MTM", &acc.positions, FLEET_POSITION_META, 7},
                                     {"MTMProfitAndLoss", "MTM", &acc.mtms, FLEET_MTM_META, 6}};
            for (const auto& p : table) {
                if (name == p.name && market == p.market) return st->rows_reply(req, p.meta, p.fields, *p.rows);
            }
        }
        // Otherwise the exact (full, market, code) triple must be described. A miss goes to the
        // earlier handler, or else gets an empty row set.
        if (!in.ok || !st->series.contains(std::make_tuple(full, market, code))) {
            if (auto other = st->pass_on(req)) return *other;
            return st->rows_reply(req, FLEET_OUTPUT_META, 1, {});
        }
        return st->series_reply(req, full, market, code);
    });
    // The backtest monitor reads an output by code and subscribes to it: the same rows, and a
    // subscription that is acknowledged and stays quiet.
    vantrel.on_request(CMD_QUERY_BY_CODE, [st](const FakeRequest& req) {
        Body in(req.frame.body);
        const auto ns = in.str();
        const auto name = in.str();
        in.u32();  // revision
        const auto market = in.str();
        const auto code = in.str();
        const std::string full = ns.empty() ? name : ns + "::" + name;
        // Only the qualified name has to be known here; series_reply then answers empty rows for a
        // market and code the name lacks, without passing the request on.
        if (!in.ok || !st->series_names.contains(full)) {
            if (auto other = st->pass_on(req)) return *other;
            return st->rows_reply(req, FLEET_OUTPUT_META, 1, {});
        }
        return st->series_reply(req, full, market, code);
    });
    vantrel.on_request(CMD_SUBSCRIBE, [st](const FakeRequest& req) {
        Body in(req.frame.body);
        in.str();  // reserved
        in.list();  // markets
        in.list();  // codes
        const auto granularities = in.u32();
        // Granularity values are read only to step past them; the loop stops once a read fails.
        for (std::uint32_t i = 0; in.ok && i < granularities; ++i) in.u32();
        const auto names = in.list();
        // Exactly one known name is acknowledged, with an id built from the request's seq, so seq
        // 42 gives "fleet-sub-42".
        if (in.ok && names.size() == 1 && st->series_names.contains(names[0])) {
            WireWriter ack;
            ack.raw(reply_header({req.frame.seq, 0, 0, ""}));
            ack.str("fleet-sub-" + std::to_string(req.frame.seq));
            return st->answer(req, ack.take());
        }
        // Anything else goes to the earlier handler, or is refused with status 2.
        if (auto other = st->pass_on(req)) return *other;
        WireWriter refusal;
        refusal.raw(reply_header({req.frame.seq, 2, 1001, "unknown qualified name"}));
        return st->answer(req, refusal.take());
    });
    vantrel.on_request(CMD_QUERY_ORDERS, [st](const FakeRequest& req) {
        Body in(req.frame.body);
        // A fetch_type of 0 selects orders and any other value selects transactions; a failed read
        // yields 0, that is, orders.
        const auto fetch_type = in.u8();
        const auto account = in.str();
        auto it = st->accounts.find(account);
        if (!in.ok || it == st->accounts.end()) {
            if (auto other = st->pass_on(req)) return *other;
            // The empty fallback uses 13 fields, which is right for both orders and transactions.
            return st->rows_reply(req, fetch_type == 0 ? FLEET_ORDER_META : FLEET_TXN_META, 13, {});
        }
        const FleetAccount& acc = st->fleet.accounts[it->second];
        if (fetch_type == 0) return st->rows_reply(req, FLEET_ORDER_META, 13, acc.orders);
        return st->rows_reply(req, FLEET_TXN_META, 13, acc.txns);
    });
}

// Applies from the next request on; State::answer copies the rule under the same lock.
void FakeFleet::set_delay_rule(DelayRule rule) {
    std::lock_guard lock(state_->mu);
    state_->delay = std::move(rule);
}

// Does nothing when the deployed list is not served by this fleet.
void FakeFleet::fail_deployed_page(std::uint32_t page, unsigned times) {
    if (catalog_) catalog_->fail_page(FakeBacktestCatalog::Scope::Deployed, page, times);
}

// Returns copies of the records as described, including any that share a session key.
std::vector<nlohmann::ordered_json> FakeFleet::deployed_records() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& d : state_->fleet.deployments) out.push_back(d.record);
    return out;
}

}  // namespace qel::fakes
