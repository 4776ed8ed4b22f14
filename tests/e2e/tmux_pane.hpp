#pragma once
// qel-cli in a real terminal: tmux runs it in a detached pane on a private tmux server, the test
// types into the pane and reads it back, and the files the run leaves in its own directory.

#include "e2e/cli_runner.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qel::e2e {

// The text as one single-quoted sh word.
std::string shell_quote(const std::string& s);
// Runs an sh command line: its standard output, and its wait status in `status`.
std::string run_shell(const std::string& command, int* status = nullptr);
// Polls `ready` every 20 ms; the limit only bounds a failing test.
bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(20));
bool have_tmux();

// A way to make qel-cli run out of memory: prlimit(1) options, as sh text (TmuxPane::Program::limits).
struct OutOfMemoryLimit {
    const char* what;
    std::string limits;
};
// No thread can start; and, but for a build with the address sanitizer (which reserves terabytes of
// address space at start, and whose allocator never calls the new-handler), an address-space limit
// with small thread stacks, so that what runs out is a reply of some tens of megabytes.
std::vector<OutOfMemoryLimit> out_of_memory_limits();

class TmuxPane {
public:
    // A fresh temporary directory with an empty home/ in it, named after `tag` like the tmux
    // server; nothing runs until start().
    explicit TmuxPane(const std::string& tag);
    TmuxPane(const TmuxPane&) = delete;
    TmuxPane& operator=(const TmuxPane&) = delete;
    ~TmuxPane();  // ends the tmux server and removes the directory

    struct Program {
        std::string args;  // qel-cli's arguments, as sh text
        std::string term = "xterm-256color";
        int width = 80;
        int height = 24;
        std::vector<std::pair<std::string, std::string>> env;  // beside the fixed ones
        std::string stderr_file;                               // in the directory; empty: on the pane
        bool outlive_interrupt = false;                        // the shell survives a Ctrl-C that ends qel-cli
        std::string limits;  // prlimit(1) options, as sh text, that qel-cli alone runs under
    };

    // Runs `qel-cli {args}` in the directory with only PATH, HOME=home/, TERM, LC_ALL=C.UTF-8,
    // QEL_SESSION_FILE=session.json, the sanitizer options and `env` set. When it ends, its exit
    // status goes to the file status and the terminal's modes (stty -a) to stty, and the pane stays
    // open. False when tmux could not start.
    bool start(const Program& program);

    std::filesystem::path path(const std::string& name) const { return dir_ / name; }
    std::string file(const std::string& name) const { return read_file(path(name)); }
    void write_file(const std::string& name, const std::string& bytes) const;

    // send-keys with tmux's key names ("Enter", "C-c", "Down").
    void keys(const std::string& args) const;
    // Literal text.
    void type(const std::string& text) const;
    // Text pasted from a tmux buffer, as a terminal delivers a paste: all at once, without a key
    // name in it.
    void paste(const std::string& text) const;
    std::string pane() const;
    bool pane_has(const std::string& text) const;
    bool pane_lacks(const std::string& text) const;
    // tmux's `display -p` of a format, such as "#{cursor_y}".
    std::string display(const std::string& format) const;
    // The program has ended and its status and modes are written.
    bool ended() const;

private:
    std::string tmux(const std::string& args) const;

    std::filesystem::path dir_;
    std::string socket_;
};

}  // namespace qel::e2e
