#include "cli/output.hpp"

#include "cli/json_envelope.hpp"
#include "protocol/peer_text.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace qel::cli {

namespace {

struct StdoutState {
    int error = 0;  // errno of the first failed write
    bool reported = false;
};

StdoutState& state() {
    static StdoutState s;
    return s;
}

void write_all(const char* p, std::size_t n) {
    auto& s = state();
    while (n > 0 && s.error == 0) {
        const ssize_t w = ::write(STDOUT_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            s.error = errno != 0 ? errno : EIO;
            return;
        }
        if (w == 0) {
            s.error = EIO;
            return;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Nothing a terminal acts on: printable ASCII, and tab and newline where the layout keeps them.
bool plain_ascii(std::string_view text, bool keep_layout) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F) continue;
        if (keep_layout && (c == '\n' || c == '\t')) continue;
        return false;
    }
    return true;
}

}  // namespace

bool stdout_is_terminal() {
    static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    return terminal;
}

PeerText peer_field(std::string_view text) {
    PeerText out(text);
    if (stdout_is_terminal() && !plain_ascii(text, false)) out.escaped_ = protocol::escape_control_chars(text);
    return out;
}

PeerText peer_lines(std::string_view text) {
    PeerText out(text);
    if (stdout_is_terminal() && !plain_ascii(text, true)) out.escaped_ = protocol::escape_control_chars_in_lines(text);
    return out;
}

void write_stdout(std::string_view text) {
    if (state().error == 0) write_all(text.data(), text.size());
}

void write_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
}

bool flush_stdout() { return state().error == 0; }

bool stdout_failed() { return state().error != 0; }

std::optional<int> stdout_error() {
    const int e = state().error;
    return e != 0 ? std::optional<int>(e) : std::nullopt;
}

ExitStatus finish_stdout(std::string_view label, ExitStatus status) {
    if (flush_stdout()) return status;
    auto& s = state();
    if (!s.reported) {
        s.reported = true;
        std::string line = "qel-cli ";
        if (!label.empty()) {
            line.append(label);
            line += ' ';
        }
        line.pop_back();
        line += ": writing standard output failed: ";
        line += std::strerror(s.error);
        line += '\n';
        write_stderr(line);
    }
    return status == ExitStatus::Ok ? ExitStatus::Failure : status;
}

OutputBlock::OutputBlock()
    : buf_(std::make_unique_for_overwrite<char[]>(kBlockSize + 4096)),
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
    pos_ = buf_.get();
    if (n != 0) write_all(buf_.get(), n);
}

void OutputBlock::make_room(std::size_t n) {
    flush();
    if (capacity_ >= n) return;
    capacity_ = n;
    buf_ = std::make_unique_for_overwrite<char[]>(capacity_);
    pos_ = buf_.get();
    end_ = buf_.get() + capacity_;
}

}  // namespace qel::cli
