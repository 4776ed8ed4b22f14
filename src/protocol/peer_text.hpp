#pragma once
// Text a peer sent (a response body, a server message, text noise), made fit to quote in an
// error: bounded in size and with secrets replaced (text/control_chars.hpp makes it inert on a
// terminal).

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::protocol {

// Peer text quoted in an error keeps at most this many bytes.
inline constexpr std::size_t kQuotedPeerTextLimit = 1024;
inline constexpr std::string_view kRedacted = "<redacted>";

// The text itself when it fits; otherwise its first `limit` bytes, cut back to a UTF-8
// character boundary, then "… (N bytes)" with N the whole text's size.
std::string cut_peer_text(std::string_view text, std::size_t limit = kQuotedPeerTextLimit);

// A member that holds a secret: its name holds "token", "secret" or "password" in any letter case
// (token, access_token, Token, api_token, client_secret, db_password …).
bool is_secret_member_name(std::string_view name);

// The value of every member whose name is_secret_member_name (read with its JSON escapes
// decoded) as the JSON text "<redacted>", at any depth. Works on malformed or truncated JSON too: a
// value that never ends is replaced up to the end.
std::string redact_secret_members(std::string_view json_text);
// The same, keeping the text itself when it has no such member: a large body is not copied.
std::string redact_secret_members(std::string&& json_text);

// Every occurrence of `secret` in `text` replaced by <redacted>. A secret shorter than this
// is left alone: replacing it would garble the text, and it cannot be kept secret anyway.
inline constexpr std::size_t kMinRedactedSecret = 8;
void redact_secret(std::string& text, std::string_view secret);

// A JSON reader's message without its "; last read: '…'" excerpt of the input, which may hold
// part of a secret; `last_token` is the excerpt the reader reported.
std::string without_json_excerpt(std::string message, std::string_view last_token);

}  // namespace qel::protocol
