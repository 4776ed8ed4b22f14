#pragma once
// Runs the real qel-cli binary in a private HOME and captures what it prints.

#include "e2e/session_bytes.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel::e2e {

// A prlimit(1) option under which no thread can start: a thread's stack takes the size of the
// stack limit, and one larger than the address space cannot be mapped (pthread_create says EAGAIN).
// It holds in every build and for root alike, where an address-space limit stops the address
// sanitizer from starting at all and the process-count limit does not bind root.
inline const std::string kNoThreadCanStart = "--stack=" + std::to_string(std::uint64_t{100} << 40);

struct CliResult {
    int status = -1;
    std::string out;
    std::string err;
};

// A qel-cli still running, its standard output read as it comes. Standard input is closed.
class CliProcess {
public:
    CliProcess(pid_t pid, int out_fd, int err_fd, int in_fd = -1)
        : pid_(pid), out_fd_(out_fd), err_fd_(err_fd), in_fd_(in_fd) {}
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;
    ~CliProcess();  // kills the process if wait() was not called

    // The next line of standard output without its newline; nullopt when none came in time or
    // the output ended first.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the exit (standard input closed first): the output not yet read, all of standard
    // error and the status.
    CliResult wait();
    // Standard input, when the process was started with one.
    void write_input(const std::string& text);
    void close_input();

private:
    // Reads whatever either pipe holds, waiting at most `timeout`; false when nothing more can come.
    bool pump(int timeout_ms);

    pid_t pid_;
    int out_fd_;
    int err_fd_;
    int in_fd_;
    std::string out_;
    std::string err_;
    bool waited_ = false;
};

class CliSandbox {
public:
    CliSandbox();   // a fresh temporary HOME; QEL_SESSION_FILE unset unless set()
    ~CliSandbox();

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path session_file() const { return home_ / ".config" / "qel" / "session.json"; }

    // Environment of the child: a minimal PATH, HOME and whatever is set here; nothing else leaks in.
    void set(const std::string& name, const std::string& value) { env_[name] = value; }
    void unset(const std::string& name) { env_.erase(name); }

    // Runs qel-cli with the words; stdin gets `input` (closed afterwards, unless keep_stdin_open: then
    // only after the program has ended), or is closed when nullopt.
    CliResult run(const std::vector<std::string>& words, std::optional<std::string> input = std::string(),
                  bool keep_stdin_open = false) const;

    // Starts qel-cli and returns while it runs.
    std::unique_ptr<CliProcess> spawn(const std::vector<std::string>& words) const;
    // Starts qel-cli with a standard input that the test writes as it goes.
    std::unique_ptr<CliProcess> spawn_with_input(const std::vector<std::string>& words) const;
    // Standard output on a file or device (such as /dev/full) in place of the pipe; `out` stays
    // empty. Standard input is empty.
    CliResult run_with_stdout_on(const std::string& path, const std::vector<std::string>& words) const;
    // Standard output into a pipe whose reader goes away once it has read `lines` lines (with 0,
    // before the program starts); `out` holds what was read.
    CliResult run_closing_stdout_after(std::size_t lines, const std::vector<std::string>& words) const;
    // Standard output on a pseudo-terminal in raw mode (no line-end translation); `out` holds what
    // the terminal received. Standard input is empty.
    CliResult run_on_terminal(const std::vector<std::string>& words) const;
    // Standard error on a pseudo-terminal in raw mode; `err` holds what the terminal received.
    // Standard input gets `input`.
    CliResult run_with_stderr_on_terminal(const std::vector<std::string>& words, std::string input = {}) const;

    // Runs the program in a session of its own, without a controlling terminal (as `setsid`).
    void set_new_session(bool on) { new_session_ = on; }
    // Runs the program under a resource limit, given as a prlimit(1) option such as "--as=67108864".
    void limit(const std::string& prlimit_option) { limits_.push_back(prlimit_option); }

    // Writes a session file at the default path.
    void write_session(const std::string& bytes) const;

private:
    std::unique_ptr<CliProcess> start(const std::vector<std::string>& words, bool with_input) const;
    struct Stdout {
        std::optional<std::string> path;         // a file in place of the pipe
        std::optional<std::size_t> close_after;  // lines read before the reader goes
        bool terminal = false;                    // a pseudo-terminal in place of the pipe
        bool stderr_terminal = false;             // standard error on a pseudo-terminal instead
    };
    CliResult run_child(const std::vector<std::string>& words, std::optional<std::string> input, bool keep_stdin_open,
                        Stdout stdout_to) const;
    // What posix_spawn runs: qel-cli itself, or prlimit running it.
    const char* program() const;
    std::vector<std::string> arguments(const std::vector<std::string>& words) const;

    std::filesystem::path home_;
    std::map<std::string, std::string> env_;
    bool new_session_ = false;
    std::vector<std::string> limits_;
};

}  // namespace qel::e2e
