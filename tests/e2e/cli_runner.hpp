#pragma once
// Runs the real qel-cli binary in a private HOME and captures what it prints.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qel::e2e {

struct CliResult {
    int status = -1;
    std::string out;
    std::string err;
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

    // Writes a session file at the default path.
    void write_session(const std::string& bytes) const;

private:
    std::filesystem::path home_;
    std::map<std::string, std::string> env_;
};

}  // namespace qel::e2e
