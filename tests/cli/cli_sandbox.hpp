#pragma once
// Runs command lines in this process, through the same entry as main, with a context of its own:
// an environment holding only a temporary HOME, a minimal PATH and what the test sets, capturing
// sinks and an io_context per run. The interface follows the end-to-end CliSandbox, so a case
// moves between the two unchanged.
//
// What only a process shows stays with the end-to-end runner: exit statuses through main's own
// paths, broken pipes and full disks, signals, terminals, start-up, and options whose fallback
// variable the parser reads from the process environment itself (such a variable set here is not
// seen by the parser).

#include "e2e/session_bytes.hpp"
#include "fakes/temp_dir.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qel::cli::test {

using qel::e2e::read_file;
using qel::e2e::session_for;

struct CliResult {
    int status = -1;
    std::string out;
    std::string err;
};

class CliSandbox {
public:
    CliSandbox();  // a fresh temporary HOME; QEL_SESSION_FILE unset unless set()
    ~CliSandbox();
    CliSandbox(const CliSandbox&) = delete;
    CliSandbox& operator=(const CliSandbox&) = delete;

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path session_file() const { return home_ / ".config" / "qel" / "session.json"; }

    void set(const std::string& name, const std::string& value) { env_[name] = value; }
    void unset(const std::string& name) { env_.erase(name); }

    // Runs the words as `qel-cli WORDS…` would. There is no standard input in process: `input`
    // must be empty or none.
    CliResult run(const std::vector<std::string>& words, std::optional<std::string> input = std::string()) const;

    // Writes a session file at the default path.
    void write_session(const std::string& bytes) const;

private:
    qel::test::TempDir home_dir_{"qel-cli"};
    std::filesystem::path home_ = home_dir_.path();
    std::map<std::string, std::string> env_;
};

}  // namespace qel::cli::test
