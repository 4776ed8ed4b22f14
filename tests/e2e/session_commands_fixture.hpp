#pragma once
// The stored session of the `whoami` and `logout` cases, in process and through the binary.

namespace qel::e2e::session_commands_cases {

inline constexpr const char* kSession = R"({
  "version": 2,
  "user_id": 42,
  "token": "secret-token-value",
  "rails_host": "http://127.0.0.1:8000",
  "ws_host": "127.0.0.1:3101",
  "minted_at_unix_seconds": 1000,
  "insecure": false
})";

}  // namespace qel::e2e::session_commands_cases
