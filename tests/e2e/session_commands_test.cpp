// Start-up, standard input and unwritable output through the real binary. The other cases of
// `whoami` and `logout` run in process.

#include "e2e/cli_runner.hpp"
#include "e2e/session_commands_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

using qel::e2e::CliSandbox;

namespace session_commands_e2e {

namespace {

using namespace qel::e2e::session_commands_cases;

}  // namespace

TEST(StartUp, VersionHelpAndParseErrors) {
    CliSandbox box;
    auto v = box.run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "qel-cli 0.1.3\n");
    EXPECT_EQ(v.err, "");

    auto none = box.run({});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("QEL operator + AI-agent CLI"), std::string::npos);

    auto help = box.run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Run `qel-cli <subcommand> --help` for per-surface flags."), std::string::npos);
    EXPECT_EQ(help.err, "");

    auto bad = box.run({"whoami", "--bogus"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("--bogus"), std::string::npos);
    EXPECT_NE(bad.err.find("qel-cli whoami"), std::string::npos);

    // An unaccepted QEL_LOG_LEVEL value fails start-up with status 2, the same status as the flag
    // errors above, before whoami runs.
    box.set("QEL_LOG_LEVEL", "verbose");
    EXPECT_EQ(box.run({"whoami"}).status, 2);
}

// std::nullopt starts the binary with standard input closed; logout takes that as empty input, and
// with no session written it still exits 0 and reports that nobody is logged in.
TEST(StartUp, ClosedStandardInputReadsAsEmpty) {
    CliSandbox box;
    auto r = box.run({"logout"}, std::nullopt);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("not logged in"), std::string::npos);
}

// Status 1 with an errno text, rather than death by a signal, shows that the binary turns a failed
// write into an error line, including the write into a closed pipe.
TEST(Whoami, OutputThatCannotBeWrittenFailsTheCommand) {
    CliSandbox box;
    box.write_session(kSession);
    const std::string failed = "qel-cli whoami: writing standard output failed: ";
    for (const auto& words : {std::vector<std::string>{"whoami"}, std::vector<std::string>{"whoami", "--json"}}) {
        SCOPED_TRACE(words.size());
        auto full = box.run_with_stdout_on("/dev/full", words);
        EXPECT_EQ(full.status, 1);
        EXPECT_EQ(full.err, failed + "No space left on device\n");
        // Closing the reading end after 0 bytes makes the very first write fail with EPIPE, so the
        // command reports Broken pipe.
        auto gone = box.run_closing_stdout_after(0, words);
        EXPECT_EQ(gone.status, 1);
        EXPECT_EQ(gone.err, failed + "Broken pipe\n");
    }
    // Help and version are output too.
    for (const char* word : {"--version", "--help"}) {
        // Help and version belong to no subcommand, so their failure line carries only the bare
        // program prefix.
        auto r = box.run_with_stdout_on("/dev/full", {word});
        EXPECT_EQ(r.status, 1) << word;
        EXPECT_EQ(r.err, "qel-cli: writing standard output failed: No space left on device\n") << word;
    }
}

}  // namespace session_commands_e2e
