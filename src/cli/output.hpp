#pragma once
// Standard output of the process: whole, or the command fails.
//
// Every byte for standard output goes through one layer (write_stdout, print_ok_envelope and
// OutputBlock all end here). The first write that fails (the reader of a pipe gone, which is
// EPIPE since SIGPIPE is ignored; a full disk; /dev/full) is recorded and every later byte is
// dropped, so a command stops producing output nobody receives. The exit path flushes what
// is left and turns a recorded failure into status 1 with one line on standard error.
//
// write_stdout writes each text at once, as one block (callers hand over whole lines or
// blocks), so text written through it never waits behind bytes written to the descriptor
// directly (the console's line editor). OutputBlock gathers large output in one buffer and
// writes it a block at a time.

#include "cli/exit_status.hpp"

#include <fmt/core.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qel::cli {

// Whether standard output is a terminal: asked of the system at the first call and kept for the
// rest of the process.
bool stdout_is_terminal();

// Text a peer sent (a server's names, values, logs), on its way to standard output. On a terminal
// its control characters are shown as visible escapes (\u{1b}, \r …), so the text cannot move the
// cursor, retitle the window or write over what was printed; anywhere else (a pipe, a file) it is
// the text itself, byte for byte and not copied. It may view the text it was made from: use it
// within the expression that made it.
class PeerText {
public:
    std::string_view view() const { return escaped_ ? std::string_view(*escaped_) : raw_; }
    operator std::string_view() const { return view(); }

private:
    friend PeerText peer_field(std::string_view text);
    friend PeerText peer_lines(std::string_view text);
    explicit PeerText(std::string_view raw) : raw_(raw) {}

    std::string_view raw_;
    std::optional<std::string> escaped_;
};

// One value among others (a cell, a name, a field of a line): on a terminal every control
// character is escaped, tab and newline too, so the value stays in its place.
PeerText peer_field(std::string_view text);
// Text laid out in lines and columns (a log, a source file, a row already joined by tabs): on a
// terminal newline and tab stay, every other control character is escaped.
PeerText peer_lines(std::string_view text);

// False once standard output has failed (nothing is held back: every write goes out at once).
bool flush_stdout();
// True once a write to standard output has failed; the bytes after it are dropped.
bool stdout_failed();
// The errno of the first failed write.
std::optional<int> stdout_error();

// Flushes standard output; when that or any earlier write failed, reports it once on standard
// error as "qel-cli {label}: writing standard output failed: {reason}" (without the label and
// its space when `label` is empty) and returns Failure unless `status` already is a failure.
// Otherwise returns `status`.
ExitStatus finish_stdout(std::string_view label, ExitStatus status);

// Output gathered in one buffer and written to standard output a block at a time. Once
// standard output has failed, appending still works but nothing more is written.
class OutputBlock {
public:
    static constexpr std::size_t kBlockSize = std::size_t{1} << 20;

    OutputBlock();
    ~OutputBlock();  // writes what is left
    OutputBlock(const OutputBlock&) = delete;
    OutputBlock& operator=(const OutputBlock&) = delete;

    // Room for at least n more bytes; write them at the returned pointer, then commit() the end.
    char* room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - pos_) < n) make_room(n);
        return pos_;
    }
    void commit(char* end) { pos_ = end; }

    void append(std::string_view text);
    void append(char c) {
        if (pos_ == end_) make_room(1);
        *pos_++ = c;
    }
    // Writes the gathered bytes when at least a block has gathered.
    void maybe_flush() {
        if (static_cast<std::size_t>(pos_ - buf_.get()) >= kBlockSize) flush();
    }
    // Writes the gathered bytes now (the end of the output, or of one push of a stream).
    void flush();

private:
    void make_room(std::size_t n);

    std::unique_ptr<char[]> buf_;
    std::size_t capacity_ = 0;
    char* pos_ = nullptr;
    char* end_ = nullptr;
};

}  // namespace qel::cli

template <>
struct fmt::formatter<qel::cli::PeerText> : fmt::formatter<std::string_view> {
    auto format(const qel::cli::PeerText& text, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(text.view(), ctx);
    }
};
