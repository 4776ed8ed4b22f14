/*
 * Implements Sink and OutputBlock. A Sink writes to a descriptor, or captures into a string when
 * it has none. OutputBlock buffers appended text and hands it to a sink in large writes. A sink
 * keeps its first write error and drops every later write. finish then turns that error into one
 * message and a failing status. field and lines escape control characters only when the sink is a
 * terminal and the text is not plain.
 */
#include "cli/output.hpp"

#include "cli/json_envelope.hpp"
#include "text/control_chars.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace qel::cli {

namespace {

// Nothing a terminal acts on: printable ASCII, and tab and newline where the layout keeps them.
bool plain_ascii(std::string_view text, bool keep_layout) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Printable ASCII is 0x20 to 0x7E; any byte of 0x80 or more, such as part of a UTF-8
        // character, makes the text not plain.
        if (c >= 0x20 && c < 0x7F) continue;
        if (keep_layout && (c == '\n' || c == '\t')) continue;
        return false;
    }
    return true;
}

}  // namespace

Sink::Sink(bool terminal) : terminal_(terminal ? 1 : 0) {}

Sink::Sink(int fd, bool) : fd_(fd) {}

Sink& Sink::process_stdout() {
    // A function-local static, built on first call; every call returns the same sink.
    static Sink sink(STDOUT_FILENO, true);
    return sink;
}

Sink& Sink::process_stderr() {
    static Sink sink(STDERR_FILENO, true);
    return sink;
}

void Sink::write(std::string_view text) {
    // After a failure all later writes are dropped, so what reached the descriptor is a gap-free
    // prefix.
    if (error_ != 0) return;
    if (fd_ < 0) {
        captured_.append(text);
        return;
    }
    const char* p = text.data();
    std::size_t n = text.size();
    while (n > 0) {
        const ssize_t w = ::write(fd_, p, n);
        if (w < 0) {
            // Interrupted writes are retried; partial writes advance p and n until everything is
            // written.
            if (errno == EINTR) continue;
            // errno of 0 is mapped to EIO so error_ still marks a failure.
            error_ = errno != 0 ? errno : EIO;
            return;
        }
        // A write that takes no bytes counts as a failure, which keeps the loop from spinning.
        if (w == 0) {
            error_ = EIO;
            return;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

bool Sink::is_terminal() const {
    // isatty is asked once, the first time terminal_ is still negative; the answer is cached.
    if (terminal_ < 0) terminal_ = ::isatty(fd_) == 1 ? 1 : 0;
    return terminal_ == 1;
}

PeerText Sink::field(std::string_view text) const {
    PeerText out(text);
    if (is_terminal() && !plain_ascii(text, false)) out.escaped_ = text::escape_control_chars(text);
    return out;
}

PeerText Sink::lines(std::string_view text) const {
    PeerText out(text);
    if (is_terminal() && !plain_ascii(text, true)) out.escaped_ = text::escape_control_chars_in_lines(text);
    return out;
}

ExitStatus Sink::finish(std::string_view label, ExitStatus status, Sink& err) {
    if (error_ == 0) return status;
    if (!reported_) {
        reported_ = true;
        std::string line = "qel-cli ";
        if (!label.empty()) {
            line.append(label);
            line += ' ';
        }
        // Drops the trailing space: label "query" gives "qel-cli query: ...", an empty label gives
        // "qel-cli: ...".
        line.pop_back();
        line += ": writing standard output failed: ";
        line += std::strerror(error_);
        line += '\n';
        err.write(line);
    }
    // reported_ keeps the message to one; Ok becomes Failure, while any other status is kept.
    return status == ExitStatus::Ok ? ExitStatus::Failure : status;
}

ExitStatus finish_stdout(std::string_view label, ExitStatus status) {
    return Sink::process_stdout().finish(label, status, Sink::process_stderr());
}

// Holds kBlockSize plus 4096 bytes, left uninitialized because it is always written before being
// read.
OutputBlock::OutputBlock(Sink& sink)
    : sink_(&sink),
      buf_(std::make_unique_for_overwrite<char[]>(kBlockSize + 4096)),
      capacity_(kBlockSize + 4096),
      pos_(buf_.get()),
      end_(buf_.get() + capacity_) {}

OutputBlock::~OutputBlock() { flush(); }

void OutputBlock::append(std::string_view text) {
    char* at = room(text.size());
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    pos_ = at + text.size();
}

void OutputBlock::flush() {
    const auto n = static_cast<std::size_t>(pos_ - buf_.get());
    // pos_ is reset before the write, so the block is empty afterwards even if the sink has
    // failed.
    pos_ = buf_.get();
    if (n != 0) sink_->write(std::string_view(buf_.get(), n));
}

void OutputBlock::make_room(std::size_t n) {
    // Flushing first keeps earlier text ahead of the new text. The buffer grows only when n
    // exceeds capacity, and then to exactly n bytes.
    flush();
    if (capacity_ >= n) return;
    capacity_ = n;
    buf_ = std::make_unique_for_overwrite<char[]>(capacity_);
    pos_ = buf_.get();
    end_ = buf_.get() + capacity_;
}

}  // namespace qel::cli
