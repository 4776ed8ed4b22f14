/*
 * Installs handlers for three universe commands on a FakeVantrel, each answering with a single
 * frame that echoes the request's seq. The revision query returns two namespaces with
 * snappy-compressed payloads, and the meta query returns fixed text after the header. The seed
 * query reads its request fields in wire order and returns the seed blob for a name and market in
 * the global namespace.
 */
#include "fakes/demo_universe.hpp"

#include "protocol/codec.hpp"
#include "protocol/messages.hpp"

#include <string>

namespace qel::fakes {

namespace {

Bytes header_only(std::uint32_t seq, std::uint32_t status, std::uint32_t code, std::string msg) {
    return reply_header({seq, status, code, std::move(msg)});
}

// Wraps a body in one frame of type 4 carrying cmd and seq.
FakeScript reply(std::uint16_t cmd, std::uint32_t seq, Bytes body) {
    return FakeScript{FakeAction::frame(protocol::WsFrame{4, seq, 0, cmd, std::move(body)})};
}

}  // namespace

void serve_universe(FakeVantrel& vantrel) {
    vantrel.on_request(protocol::CMD_QUERY_UNIVERSE_REV, [](const FakeRequest& req) {
        WireWriter body;
        body.raw(reply_header({req.frame.seq, 0, 0, ""})).u32(2);
        body.str("global").bytes(snappy_block(*universe_seed_payload("Trade", "")));
        body.str("private").bytes(snappy_block(index_payload({})));
        return reply(protocol::CMD_QUERY_UNIVERSE_REV, req.frame.seq, body.take());
    });
    vantrel.on_request(protocol::CMD_QUERY_UNIVERSE_META, [](const FakeRequest& req) {
        WireWriter body;
        body.raw(reply_header({req.frame.seq, 0, 0, ""}));
        const std::string payload = "revision=7;metas=7";
        body.raw(view(payload));
        return reply(protocol::CMD_QUERY_UNIVERSE_META, req.frame.seq, body.take());
    });
    vantrel.on_request(protocol::CMD_QUERY_UNIVERSE_SEEDS, [](const FakeRequest& req) {
        const std::uint32_t seq = req.frame.seq;
        protocol::WireReader r(req.frame.body);
        auto body_seq = r.read_u32();
        auto token = r.read_string();
        auto revision = r.read_u32();
        auto ns = r.read_string();
        auto name = r.read_string();
        auto market = r.read_string();
        auto trade_day = r.read_u32();
        // If any field fails to read, the request is refused with status 1, code 400.
        if (!body_seq || !token || !revision || !ns || !name || !market || !trade_day) {
            return reply(protocol::CMD_QUERY_UNIVERSE_SEEDS, seq, header_only(seq, 1, 400, "malformed request"));
        }
        // Only the global namespace has seeds; any other namespace, or a name and market with no
        // payload, gets status 1, code 16.
        auto payload = *ns == "global" ? universe_seed_payload(*name, *market) : std::nullopt;
        if (!payload) {
            return reply(protocol::CMD_QUERY_UNIVERSE_SEEDS, seq, header_only(seq, 1, 16, "Data Connection is Lost"));
        }
        WireWriter body;
        body.raw(reply_header({seq, 0, 0, ""})).str(*ns).bytes(snappy_block(*payload));
        return reply(protocol::CMD_QUERY_UNIVERSE_SEEDS, seq, body.take());
    });
}

}  // namespace qel::fakes
