#include "cli/output.hpp"

#include "cli/json_envelope.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace qel::cli {

namespace {

struct StdoutState {
    std::string pending;  // after the last newline written
    int error = 0;        // errno of the first failed write
    bool reported = false;
};

StdoutState& state() {
    static StdoutState s;
    return s;
}

// Text without a newline is held up to this size, then written anyway.
constexpr std::size_t kMaxPending = std::size_t{64} << 10;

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

void write_pending() {
    auto& s = state();
    if (!s.pending.empty()) write_all(s.pending.data(), s.pending.size());
    s.pending.clear();
}

}  // namespace

void write_stdout(std::string_view text) {
    auto& s = state();
    if (s.error != 0 || text.empty()) return;
    const auto nl = text.rfind('\n');
    if (nl == std::string_view::npos) {
        s.pending.append(text);
        if (s.pending.size() >= kMaxPending) write_pending();
        return;
    }
    if (s.pending.empty()) {
        write_all(text.data(), nl + 1);
    } else {
        s.pending.append(text.substr(0, nl + 1));
        write_pending();
    }
    if (s.error == 0) s.pending.assign(text.substr(nl + 1));
}

void write_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
}

bool flush_stdout() {
    write_pending();
    return state().error == 0;
}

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
    if (n == 0 || stdout_failed()) return;
    write_pending();
    write_all(buf_.get(), n);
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
