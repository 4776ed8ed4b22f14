/*
 * Runs the CLI under test inside a detached tmux pane for end-to-end tests. A TmuxPane owns a
 * fresh temporary directory and a tmux socket name made from the tag, the process id and a
 * per-process counter. start() builds one sh script that clears the environment, can wrap the CLI
 * in prlimit, and writes the exit status and terminal modes into that directory before sleeping,
 * so the pane stays readable after the run. Every later call goes through tmux(), so it reaches
 * only that private server. The polling helpers built on wait_for let tests wait for pane text or
 * for the run to end, and the destructor kills the server and deletes the directory.
 */
#include "e2e/tmux_pane.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qel::e2e {

namespace fs = std::filesystem;

std::string shell_quote(const std::string& s) {
    std::string q = "'";
    // Each embedded single quote becomes '\'' (close the quote, add an escaped quote, reopen). For
    // example, it's yields 'it'\''s', and any other byte, including $ and spaces, reaches sh
    // literally.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string run_shell(const std::string& command, int* status) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    // When popen fails, the result is empty and *status is left unwritten.
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose returns the wait status, not the bare exit code; 0 means the command exited with 0.
    const int st = ::pclose(p);
    if (status != nullptr) *status = st;
    return out;
}

bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the deadline, so a condition that turns true during the final 20 ms
    // sleep still counts.
    return ready();
}

bool have_tmux() {
    int status = 0;
    run_shell("tmux -V >/dev/null 2>&1", &status);
    return status == 0;
}

std::vector<OutOfMemoryLimit> out_of_memory_limits() {
    std::vector<OutOfMemoryLimit> limits{{"no thread can start", kNoThreadCanStart}};
#if !defined(__SANITIZE_ADDRESS__)
    // 64 << 20 is 64 MiB of address space and 1 << 20 a 1 MiB stack, giving --as=67108864
    // --stack=1048576.
    limits.push_back({"a reply larger than the address space left",
                      "--as=" + std::to_string(64 << 20) + " --stack=" + std::to_string(1 << 20)});
#endif
    return limits;
}

TmuxPane::TmuxPane(const std::string& tag) {
    static int counter = 0;
    std::string tmpl = "/tmp/qel-" + tag + "-tmux-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place in tmpl's buffer, which is then copied into dir_.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    fs::create_directories(dir_ / "home");
    socket_ = "qel-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

TmuxPane::~TmuxPane() {
    // Stderr is discarded because kill-server reports an error when no server is running, for
    // instance if start() was never called.
    run_shell(tmux("kill-server") + " 2>/dev/null");
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
}

bool TmuxPane::start(const Program& program) {
    // env -i drops the inherited environment, so only these variables, the program's own pairs and
    // the sanitizer options reach the CLI.
    std::string env = "env -i PATH=/usr/bin:/bin HOME=" + shell_quote(path("home").string()) +
                      " TERM=" + shell_quote(program.term) +
                      " LC_ALL=C.UTF-8 QEL_SESSION_FILE=" + shell_quote(path("session.json").string());
    // Names are inserted as they are; only the values are quoted.
    for (const auto& [name, value] : program.env) env += " " + name + "=" + shell_quote(value);
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(keep)) env += std::string(" ") + keep + "=" + shell_quote(v);
    }
    // With a no-op INT trap the shell keeps going after Ctrl-C ends the CLI, so it still writes
    // status and stty.
    std::string script = program.outlive_interrupt ? "trap : INT; " : "";
    script += "cd " + shell_quote(dir_.string()) + "; " + env + " ";
    // prlimit applies the limits to the CLI process only, not to the surrounding shell.
    if (!program.limits.empty()) script += "prlimit " + program.limits + " -- ";
    script += shell_quote(QEL_CLI_PATH) + " " + program.args;
    if (!program.stderr_file.empty()) script += " 2>" + shell_quote(path(program.stderr_file).string());
    // $? is the CLI's exit status. stty is written after status, so ended(), which waits on stty,
    // implies both files are there. exec sleep keeps the pane open for 60 s of captures.
    script += "; echo $? > status; stty -a > stty; exec sleep 60";
    int status = 0;
    // The script is quoted twice: once as sh -c's argument, and once more so that new-session gets
    // the whole command as one word. The session is named p, which every other call targets.
    run_shell(tmux("new-session -d -s p -x " + std::to_string(program.width) + " -y " + std::to_string(program.height) +
                   " " + shell_quote("sh -c " + shell_quote(script))),
              &status);
    return status == 0;
}

void TmuxPane::write_file(const std::string& name, const std::string& bytes) const {
    // The file is opened in binary mode and truncated; the temporary stream flushes and closes at
    // the end of the statement.
    std::ofstream(path(name), std::ios::binary) << bytes;
}

// args go unquoted, so several tmux key names separated by spaces are sent in one call.
void TmuxPane::keys(const std::string& args) const { run_shell(tmux("send-keys -t p " + args)); }

// -l sends the text as literal characters instead of looking up key names.
void TmuxPane::type(const std::string& text) const { run_shell(tmux("send-keys -t p -l " + shell_quote(text))); }

void TmuxPane::paste(const std::string& text) const {
    // The text goes through a file rather than the command line, so it can hold any bytes. -d
    // deletes the buffer once it has been pasted.
    write_file("paste", text);
    run_shell(tmux("load-buffer -b paste " + shell_quote(path("paste").string())));
    run_shell(tmux("paste-buffer -d -b paste -t p"));
}

std::string TmuxPane::pane() const { return run_shell(tmux("capture-pane -p -t p")); }

bool TmuxPane::pane_has(const std::string& text) const {
    return wait_for([&] { return pane().find(text) != std::string::npos; });
}

bool TmuxPane::pane_lacks(const std::string& text) const {
    return wait_for([&] { return pane().find(text) == std::string::npos; });
}

std::string TmuxPane::display(const std::string& format) const {
    return run_shell(tmux("display -p -t p " + shell_quote(format)));
}

bool TmuxPane::ended() const {
    // The non-empty check matters: the shell's redirection creates stty before stty -a has written
    // into it.
    return wait_for([&] { return fs::exists(path("stty")) && !file("stty").empty(); });
}

std::string TmuxPane::tmux(const std::string& args) const {
    // -u TMUX lets this work when the tests themselves run inside tmux. -L selects the private
    // socket, and -f /dev/null skips any user configuration.
    return "env -u TMUX LC_ALL=C.UTF-8 tmux -L " + socket_ + " -f /dev/null " + args;
}

}  // namespace qel::e2e
