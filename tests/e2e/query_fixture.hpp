#pragma once
// The fixture of the `query by-code` cases, in process and through the binary: a catalogue with
// every value kind and the rows the fake vantrel answers with.

#include "e2e/session_bytes.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/vantrel_encode.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qel::e2e::query_cases {

using namespace qel::fakes;

constexpr std::uint16_t kByCode = 0x5006;

// One schema with every data type; doubles at precision 0 and VDouble at precision 1.
inline std::vector<SchemaSpec> every_type_catalog() {
    return {schema(3, 9, "global::Probe",
                   {field("i", 1), field("d", 2, 0), field("s", 3), field("vi", 4), field("vd", 5, 1), field("vs", 6),
                    field("l", 7), field("vl", 8)})};
}

// Over either runner: the in-process one or the one that starts the binary.
template <class Sandbox>
struct QueryFixtureOf : ::testing::Test {
    FakeVantrel fake;
    Sandbox box;

    void SetUp() override {
        fake.set_catalog_body(catalog_body(every_type_catalog()));
        box.write_session(session_for(fake.host()));
    }

    void reply_with(std::vector<std::string> reply_list, std::vector<RowSpec> rows, HeaderSpec header = {}) {
        fake.on_request(kByCode, [=](const FakeRequest& req) {
            HeaderSpec h = header;
            h.seq = req.frame.seq;
            Bytes payload = snappy_block(index_payload({batch(3, 9, 8, rows)}));
            Bytes body = query_reply_body(h, "", reply_list, payload);
            qel::protocol::WsFrame frame{4, req.frame.seq, 0, kByCode, body};
            return FakeScript{FakeAction::frame(frame)};
        });
    }

    static std::vector<RowSpec> two_rows() {
        return {row(1709251200000, "M", "C",
                    {cell::Int{7}, cell::Double{100}, cell::String{"hello"}, cell::VInt{{1, 2}},
                     cell::VDouble{{15, -5}}, cell::VString{{"a", "b"}}, cell::Int64{-9000000000},
                     cell::VInt64{{1, -2}}}),
                row(253402300800000, "M", "C", {})};
    }
};

}  // namespace qel::e2e::query_cases
