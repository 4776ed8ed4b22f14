/*
 * Runs the qel-cli binary as a child process for end-to-end tests. CliSandbox owns a temporary
 * home directory and an environment built from it, and writes the session file there. It starts
 * the binary directly, or through prlimit when limits are set. run_child puts pipes, a file or a
 * pseudo-terminal on the child's standard streams, writes the input, and drains stdout and stderr
 * with poll until both close. It then reaps the child and reports its status. spawn and
 * spawn_with_input instead return a CliProcess that the test drives line by line, and its
 * destructor kills and reaps a child not yet waited for.
 */
#include "e2e/cli_runner.hpp"

#include "tui/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace qel::e2e {

namespace fs = std::filesystem;

// mkdtemp replaces the X's in the string's own buffer, and that edited path becomes the home
// directory.
CliSandbox::CliSandbox() {
    std::string templ = (fs::temp_directory_path() / "qel-e2e-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    home_ = templ;
    env_["HOME"] = home_.string();
    env_["PATH"] = "/usr/bin:/bin";
    // Only the sanitizer options are carried over from the test's environment; nothing else is
    // inherited.
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(keep)) env_[keep] = v;
    }
}

// Removal errors go into ec and are ignored, so the destructor does not throw.
CliSandbox::~CliSandbox() {
    std::error_code ec;
    fs::remove_all(home_, ec);
}

// Creates the session file's parent directories first, then writes the bytes as given.
void CliSandbox::write_session(const std::string& bytes) const {
    fs::create_directories(session_file().parent_path());
    std::ofstream(session_file(), std::ios::binary) << bytes;
}

const char* CliSandbox::program() const { return limits_.empty() ? QEL_CLI_PATH : "/usr/bin/prlimit"; }

// Under limits, argv is prlimit, its options, then -- so the CLI's own words are not taken as
// prlimit options, then the binary path. Without limits, argv[0] is simply qel-cli.
std::vector<std::string> CliSandbox::arguments(const std::vector<std::string>& words) const {
    std::vector<std::string> args;
    if (!limits_.empty()) {
        args.push_back("prlimit");
        args.insert(args.end(), limits_.begin(), limits_.end());
        args.push_back("--");
        args.push_back(QEL_CLI_PATH);
    } else {
        args.push_back("qel-cli");
    }
    args.insert(args.end(), words.begin(), words.end());
    return args;
}

CliResult CliSandbox::run(const std::vector<std::string>& words, std::optional<std::string> input,
                          bool keep_stdin_open) const {
    return run_child(words, std::move(input), keep_stdin_open, {});
}

// The child opens path itself for standard output, e.g. /dev/full or /dev/null. The empty input
// makes stdin a pipe that is closed at once.
CliResult CliSandbox::run_with_stdout_on(const std::string& path, const std::vector<std::string>& words) const {
    return run_child(words, std::string(), false, {path, std::nullopt});
}

// Stops reading standard output once that many newlines have arrived, so the child's later writes
// meet a pipe with no reader.
CliResult CliSandbox::run_closing_stdout_after(std::size_t lines, const std::vector<std::string>& words) const {
    return run_child(words, std::string(), false, {std::nullopt, lines});
}

CliResult CliSandbox::run_on_terminal(const std::vector<std::string>& words) const {
    return run_child(words, std::string(), false, {std::nullopt, std::nullopt, true});
}

CliResult CliSandbox::run_with_stderr_on_terminal(const std::vector<std::string>& words, std::string input) const {
    Stdout to;
    to.stderr_terminal = true;
    return run_child(words, std::move(input), false, to);
}

CliResult CliSandbox::run_child(const std::vector<std::string>& words, std::optional<std::string> input,
                                bool keep_stdin_open, Stdout stdout_to) const {
    // The program may stop reading its input early; a write after that must fail, not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    // The pipes are close-on-exec, so the child keeps only the ends that dup2 places on 0, 1 and
    // 2.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // The terminal takes the place of the pipe: its reading end is the master side.
    tui::testing::Pty pty;
    if (stdout_to.terminal || stdout_to.stderr_terminal) {
        if (!pty.ok()) throw std::runtime_error("no pseudo-terminal");
        // Raw mode turns off output processing, so the child's newlines are read back unchanged
        // instead of as carriage return plus newline.
        termios raw = pty.modes();
        ::cfmakeraw(&raw);
        ::tcsetattr(pty.slave, TCSANOW, &raw);
        // The chosen pipe, stdout or stderr, is replaced by the terminal: the parent reads the
        // master and the child gets the slave. The pty fields are set to -1 once handed over.
        int* ends = stdout_to.terminal ? out : err;
        ::close(ends[0]);
        ::close(ends[1]);
        ends[0] = pty.master;
        ends[1] = pty.slave;
        pty.master = -1;
        pty.slave = -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Without input, fd 0 is closed in the child rather than attached, so a read there fails
    // instead of seeing an empty pipe.
    if (input) {
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    } else {
        posix_spawn_file_actions_addclose(&fa, 0);
    }
    if (stdout_to.path) {
        posix_spawn_file_actions_addopen(&fa, 1, stdout_to.path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else {
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    }
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);

    // argv and envp point into args and envs, which stay alive until posix_spawn has returned.
    std::vector<std::string> args = arguments(words);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (const auto& [k, v] : env_) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // POSIX_SPAWN_SETSID puts the child in a new session with no controlling terminal.
    if (new_session_) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program(), &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's write ends were closed just above, so the reads below see end of file once the
    // child exits.
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    std::size_t lines_read = 0;
    // Never true when stdout goes to a file. Otherwise it is true once close_after lines have come
    // in; a close_after of 0 closes the reader before any read.
    auto close_stdout_reader = [&] {
        return !stdout_to.path && stdout_to.close_after && lines_read >= *stdout_to.close_after;
    };
    if (stdout_to.path || close_stdout_reader()) {
        ::close(out[0]);
        out[0] = -1;
    }

    // All input is written before any output is read. A failed write ends the loop early, e.g.
    // EPIPE with SIGPIPE ignored after the child stops reading.
    if (input && !input->empty()) {
        std::size_t off = 0;
        while (off < input->size()) {
            ssize_t n = ::write(in[1], input->data() + off, input->size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
    }
    // Closing the write end gives the child end of file. With keep_stdin_open it stays open until
    // the child has been reaped.
    if (!keep_stdin_open) ::close(in[1]);

    CliResult result;
    // poll skips a descriptor of -1, so when stdout was closed above only stderr is counted.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_count = out[0] < 0 ? 1 : 2;
    char buf[65536];
    while (open_count > 0) {
        // A poll error ends the loop and keeps the output gathered so far.
        if (::poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            // Each ready stream gets one read per round. A read of 0 at end of file, or an error,
            // closes that stream.
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
                if (i != 0) continue;
                // Only stdout's newlines are counted. With close_after 2 and a read of "a\nb\nc",
                // lines_read reaches 2 and the reader closes after all five bytes are kept.
                for (ssize_t k = 0; k < n; ++k) lines_read += buf[k] == '\n' ? 1 : 0;
                if (!close_stdout_reader()) continue;
                // The reader goes away: the rest of the program's output has nowhere to go.
                ::close(fds[0].fd);
                fds[0].fd = -1;
                --open_count;
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    if (keep_stdin_open) ::close(in[1]);
    // A signal death is reported as 128 plus the signal number, e.g. 137 for SIGKILL.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

std::unique_ptr<CliProcess> CliSandbox::spawn(const std::vector<std::string>& words) const {
    return start(words, false);
}

std::unique_ptr<CliProcess> CliSandbox::spawn_with_input(const std::vector<std::string>& words) const {
    return start(words, true);
}

// Sets up the same pipes as run_child, without the file, terminal, session or line-count options.
// With with_input the parent keeps stdin's write end for write_input; otherwise the child's stdin
// is closed.
std::unique_ptr<CliProcess> CliSandbox::start(const std::vector<std::string>& words, bool with_input) const {
    int out[2], err[2];
    int in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (with_input && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (with_input) {
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    } else {
        posix_spawn_file_actions_addclose(&fa, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);

    std::vector<std::string> args = arguments(words);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (const auto& [k, v] : env_) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, program(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    // in stays {-1, -1} without input, so the checks on it skip the closes.
    if (in[0] >= 0) ::close(in[0]);
    // No CliProcess will own the parent's ends after a failed spawn, so each is closed before
    // throwing.
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        if (in[1] >= 0) ::close(in[1]);
        throw std::runtime_error("posix_spawn failed");
    }
    // The CliProcess gets both read ends and the input write end, which is -1 without input.
    return std::make_unique<CliProcess>(pid, out[0], err[0], in[1]);
}

// A child not yet waited for is killed and reaped, so the binary does not outlive the test.
CliProcess::~CliProcess() {
    if (!waited_) {
        ::kill(pid_, SIGKILL);
        int ignored = 0;
        ::waitpid(pid_, &ignored, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    close_input();
}

// Writes all of text, retrying after EINTR and partial writes. It does nothing once input is
// closed or when the child has no input pipe.
void CliProcess::write_input(const std::string& text) {
    // A child that has gone must fail the test, not kill it.
    std::signal(SIGPIPE, SIG_IGN);
    std::string_view left = text;
    while (in_fd_ >= 0 && !left.empty()) {
        const ssize_t n = ::write(in_fd_, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes or any other failure throws, e.g. EPIPE after the child has gone.
        if (n <= 0) throw std::runtime_error("write to the child's standard input failed");
        left.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Can be called more than once: in_fd_ becomes -1, so wait and the destructor may both call it.
void CliProcess::close_input() {
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
}

// Waits up to timeout_ms and does one read on each ready stream. It returns false only when both
// streams are already closed, and true even after a timeout or a poll error.
bool CliProcess::pump(int timeout_ms) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    if (::poll(fds, 2, timeout_ms) <= 0) return true;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
            (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
        } else {
            ::close(fds[i].fd);
            (i == 0 ? out_fd_ : err_fd_) = -1;
        }
    }
    return true;
}

// Returns the next complete stdout line without its newline, pumping until one appears. It returns
// nullopt on timeout, or when stdout closes with no full line left; a trailing partial line then
// stays in out_.
std::optional<std::string> CliProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto nl = out_.find('\n'); nl != std::string::npos) {
            std::string line = out_.substr(0, nl);
            out_.erase(0, nl + 1);
            return line;
        }
        // The time left is recomputed each round, so many short pumps still end within the one
        // timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
        if (!pump(static_cast<int>(left.count()))) return std::nullopt;
    }
}

// Closes stdin first so a child reading to end of file can finish, then drains both streams with
// no timeout and reaps the child. Lines already taken by read_line are not in the result.
CliResult CliProcess::wait() {
    close_input();
    while (out_fd_ >= 0 || err_fd_ >= 0) pump(-1);
    int wstatus = 0;
    ::waitpid(pid_, &wstatus, 0);
    // Marks the child as reaped, so the destructor does not kill it.
    waited_ = true;
    CliResult result;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = std::move(out_);
    result.err = std::move(err_);
    return result;
}

}  // namespace qel::e2e
