#pragma once
// Output sinks: standard output and standard error of the process, or strings a test reads; whole,
// or the command fails.
//
// Every byte for standard output goes through a sink (Sink::write, the reporter's envelopes and
// OutputBlock all end there). The exit path turns a recorded failure into status 1 with one line on
// standard error. OutputBlock gathers large output in one buffer and writes it a block at a time.

#include "cli/exit_status.hpp"

#include <fmt/core.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qel::cli {

class Sink;

// Text a peer sent (a server's names, values, logs), on its way to a sink. On a terminal its
// control characters are shown as visible escapes (\u{1b}, \r …), so the text cannot move the
// cursor, retitle the window or write over what was printed; anywhere else (a pipe, a file) it is
// the text itself, byte for byte and not copied. It may view the text it was made from: use it
// within the expression that made it.
class PeerText {
public:
    std::string_view view() const { return escaped_ ? std::string_view(*escaped_) : raw_; }
    operator std::string_view() const { return view(); }

private:
    friend class Sink;
    explicit PeerText(std::string_view raw) : raw_(raw) {}

    std::string_view raw_;
    std::optional<std::string> escaped_;
};

// Where a command's output or error text goes: a descriptor of the process (1 or 2), or a string a
// test reads. Every text is written at once, as one block (callers hand over whole lines or
// blocks), so it never waits behind bytes written to the descriptor directly (the console's line
// editor). The first write that fails (the reader of a pipe gone, which is EPIPE since SIGPIPE is
// ignored; a full disk; /dev/full) is recorded and every later byte is dropped.
class Sink {
public:
    // The process's standard output and standard error.
    static Sink& process_stdout();
    static Sink& process_stderr();
    // A sink that keeps what is written; `terminal` is what is_terminal() answers.
    explicit Sink(bool terminal = false);
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    void write(std::string_view text);
    // Whether the sink is a terminal: asked of the system once, at the first call.
    bool is_terminal() const;
    // True once a write has failed; the bytes after it are dropped.
    bool failed() const { return error_ != 0; }
    // The errno of the first failed write.
    std::optional<int> error() const { return error_ != 0 ? std::optional<int>(error_) : std::nullopt; }
    // What a capturing sink holds (empty for a descriptor).
    const std::string& captured() const { return captured_; }
    std::string take_captured() { return std::exchange(captured_, {}); }
    // The descriptor, or -1 for a capturing sink.
    int fd() const { return fd_; }

    // One value among others (a cell, a name, a field of a line): on a terminal every control
    // character is escaped, tab and newline too, so the value stays in its place.
    PeerText field(std::string_view text) const;
    // Text laid out in lines and columns (a log, a source file, a row already joined by tabs): on a
    // terminal newline and tab stay, every other control character is escaped.
    PeerText lines(std::string_view text) const;

    // When this sink has failed, reports it once on `err` as "qel-cli {label}: writing standard
    // output failed: {reason}" (without the label and its space when `label` is empty) and returns
    // Failure unless `status` already is a failure. Otherwise returns `status`.
    ExitStatus finish(std::string_view label, ExitStatus status, Sink& err);

private:
    Sink(int fd, bool);

    int fd_ = -1;
    mutable int terminal_ = -1;  // unknown, 0 or 1
    int error_ = 0;
    bool reported_ = false;
    std::string captured_;
};

// The exit path of the process: Sink::finish on its standard output and error. Commands write
// through their context's sinks.
ExitStatus finish_stdout(std::string_view label, ExitStatus status);

// Output gathered in one buffer and written to a sink a block at a time. Once the sink has failed,
// appending still works but nothing more is written.
class OutputBlock {
public:
    static constexpr std::size_t kBlockSize = std::size_t{1} << 20;

    explicit OutputBlock(Sink& sink);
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

    Sink* sink_;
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
