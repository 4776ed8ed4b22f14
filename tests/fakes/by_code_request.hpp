#pragma once
// What tests' fake vantrel handlers read from a by-code request.

#include "protocol/codec.hpp"
#include "protocol/frame.hpp"

#include <string>

namespace qel::fakes {

// The code a by-code request names; "?" when the body ends before it.
inline std::string requested_code(const protocol::WsFrame& frame) {
    protocol::WireReader r(frame.body);
    (void)r.read_u32();     // seq
    (void)r.read_string();  // token
    (void)r.read_string();  // namespace
    (void)r.read_string();  // name
    (void)r.read_u32();     // revision
    (void)r.read_string();  // market
    return r.read_string().value_or("?");
}

}  // namespace qel::fakes
