// The console's line editor in a real terminal: tmux runs qel-cli in a detached pane on a private
// server, the test types into it and reads the pane, the history file and the terminal modes back.

#include "e2e/listener.hpp"
#include "e2e/tmux_pane.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/vantrel_encode.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using qel::e2e::have_tmux;
using qel::e2e::read_file;
using qel::e2e::wait_for;

// One console in a tmux pane; when it ends, the shell records its status and the terminal modes.
class ConsolePane {
public:
    explicit ConsolePane(const std::string& term, const std::string& session_json = {}) : pane_("console") {
        if (!session_json.empty()) pane_.write_file("session.json", session_json);
        qel::e2e::TmuxPane::Program program;
        program.args = "console";
        program.term = term;
        program.width = 60;
        program.height = 20;
        program.env = {{"QEL_CONSOLE_HISTORY", history().string()}};
        // The shell catches the interrupt (its children still get the default action) so it outlives
        // a console that Ctrl-C ends.
        program.outlive_interrupt = true;
        started_ = pane_.start(program);
    }

    bool started() const { return started_; }
    fs::path history() const { return pane_.path("history"); }
    void keys(const std::string& args) { pane_.keys(args); }
    void type(const std::string& text) { pane_.type(text); }
    void paste(const std::string& text) { pane_.paste(text); }
    std::string pane() { return pane_.pane(); }
    bool pane_has(const std::string& text) { return pane_.pane_has(text); }
    // The pane line holding the cursor, trailing blanks removed.
    std::string cursor_line() {
        const int y = std::stoi(pane_.display("#{cursor_y}"));
        std::istringstream in(pane());
        std::string line;
        for (int i = 0; i <= y && std::getline(in, line); ++i) {
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        return line;
    }
    bool ended() { return pane_.ended(); }
    std::string exit_status() { return pane_.file("status"); }
    std::string modes() { return pane_.file("stty"); }

private:
    qel::e2e::TmuxPane pane_;
    bool started_ = false;
};

void expect_cooked(const std::string& modes) {
    EXPECT_NE(modes.find(" icanon"), std::string::npos) << modes;
    EXPECT_EQ(modes.find("-icanon"), std::string::npos) << modes;
    EXPECT_NE(modes.find(" echo "), std::string::npos) << modes;
    EXPECT_EQ(modes.find("-isig"), std::string::npos) << modes;
    EXPECT_EQ(modes.find("-opost"), std::string::npos) << modes;
}

TEST(ConsoleTmux, EditingRecallInterruptAndEndOfInput) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    ConsolePane c("xterm-256color");
    ASSERT_TRUE(c.started());
    ASSERT_TRUE(c.pane_has("qel>")) << c.pane();
    EXPECT_NE(c.pane().find("qel-cli console — type 'help' for commands, 'exit' to quit."), std::string::npos);

    // Typed out of order, mended with Ctrl-A, arrows and Ctrl-K.
    c.type("hoamiXYZ");
    c.keys("Left Left Left C-k C-a");
    c.type("w");
    EXPECT_TRUE(wait_for([&] { return c.cursor_line() == "qel> whoami"; })) << c.pane();
    c.keys("Enter");
    ASSERT_TRUE(c.pane_has("qel-cli whoami: no session")) << c.pane();
    EXPECT_TRUE(wait_for([&] { return read_file(c.history()) == "#V2\nwhoami\n"; }));

    // Recall, then Ctrl-C drops the line and gives a fresh prompt.
    ASSERT_TRUE(wait_for([&] { return c.cursor_line() == "qel>"; })) << c.pane();
    c.keys("Up");
    EXPECT_TRUE(wait_for([&] { return c.cursor_line() == "qel> whoami"; })) << c.pane();
    c.keys("C-c");
    EXPECT_TRUE(wait_for([&] { return c.cursor_line() == "qel>"; })) << c.pane();
    EXPECT_TRUE(c.pane_has("qel> whoami^C")) << c.pane();

    // A line wider than the pane stays editable.
    c.type(std::string(80, 'x'));
    c.keys("C-a");
    c.type("# ");
    c.keys("Enter");
    ASSERT_TRUE(wait_for([&] { return read_file(c.history()) == "#V2\nwhoami\n# " + std::string(80, 'x') + "\n"; }))
        << read_file(c.history());

    // Ctrl-D on an empty line ends the console with the last command's status.
    ASSERT_TRUE(wait_for([&] { return c.cursor_line() == "qel>"; })) << c.pane();
    c.keys("C-d");
    ASSERT_TRUE(c.ended()) << c.pane();
    EXPECT_EQ(c.exit_status(), "3\n");  // "#…" is an unknown command at the prompt
    expect_cooked(c.modes());
}

// A paste past 1 MiB is refused at Enter; cleared with Ctrl-U, or erased with Backspace, the line
// typed after it runs.
TEST(ConsoleTmux, OverLongPasteIsRefusedUntilCleared) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    ConsolePane c("xterm-256color");
    ASSERT_TRUE(c.started());
    ASSERT_TRUE(c.pane_has("qel>")) << c.pane();
    const std::string pasted(1100000, 'x');
    c.paste(pasted);
    c.keys("Enter");
    ASSERT_TRUE(c.pane_has("qel-cli console: line 1 longer than 1 MiB, skipped")) << c.pane();
    ASSERT_TRUE(wait_for([&] { return c.cursor_line() == "qel>"; })) << c.pane();

    c.paste(pasted);
    c.keys("C-u");
    c.type("whoami");
    c.keys("Enter");
    ASSERT_TRUE(c.pane_has("qel-cli whoami: no session")) << c.pane();
    EXPECT_EQ(c.pane().find("line 2 longer"), std::string::npos) << c.pane();
    EXPECT_TRUE(wait_for([&] { return read_file(c.history()) == "#V2\nwhoami\n"; })) << read_file(c.history());

    // The Backspace key sends DEL: as many as were pasted, delivered at once.
    ASSERT_TRUE(wait_for([&] { return c.cursor_line() == "qel>"; })) << c.pane();
    c.paste(pasted);
    c.paste(std::string(pasted.size(), '\x7f'));
    c.type("whoami");
    c.keys("Enter");
    auto no_session_lines = [&] {
        const std::string pane = c.pane();
        std::size_t n = 0;
        for (auto at = pane.find("qel-cli whoami: no session"); at != std::string::npos;
             at = pane.find("qel-cli whoami: no session", at + 1)) {
            ++n;
        }
        return n;
    };
    ASSERT_TRUE(wait_for([&] { return no_session_lines() == 2; })) << c.pane();
    EXPECT_EQ(c.pane().find("line 3 longer"), std::string::npos) << c.pane();
    c.keys("C-d");
    ASSERT_TRUE(c.ended()) << c.pane();
    EXPECT_EQ(c.exit_status(), "2\n");
}

TEST(ConsoleTmux, DumbTerminalPromptsAndReadsPlainLines) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    ConsolePane c("dumb");
    ASSERT_TRUE(c.started());
    ASSERT_TRUE(c.pane_has("qel>")) << c.pane();
    c.type("show");
    c.keys("Enter");
    ASSERT_TRUE(c.pane_has("last_exit_code: 0")) << c.pane();
    EXPECT_TRUE(wait_for([&] { return read_file(c.history()) == "#V2\nshow\n"; }));
    c.keys("C-d");
    ASSERT_TRUE(c.ended()) << c.pane();
    EXPECT_EQ(c.exit_status(), "0\n");
}

TEST(ConsoleTmux, InterruptDuringACommandEndsTheProcessWithHistorySaved) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    qel::e2e::Listener silent;  // accepts connections and never answers the WebSocket handshake
    ConsolePane c("xterm", R"({"version":2,"user_id":1,"token":"t","rails_host":"http://127.0.0.1:1","ws_host":")" +
                               silent.host() + R"(","minted_at_unix_seconds":1,"insecure":false})");
    ASSERT_TRUE(c.started());
    ASSERT_TRUE(c.pane_has("qel>")) << c.pane();
    c.type("query by-code M/C --from 1 --to 2");
    c.keys("Enter");
    // Saved before the command runs.
    ASSERT_TRUE(wait_for([&] { return read_file(c.history()) == "#V2\nquery by-code M/C --from 1 --to 2\n"; }));
    c.keys("C-c");
    ASSERT_TRUE(c.ended()) << c.pane();
    EXPECT_EQ(c.exit_status(), "130\n");
    expect_cooked(c.modes());
}

TEST(ConsoleTmux, JobRowsComeUnderThePrompt) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    using namespace qel::fakes;
    constexpr std::uint16_t kSubscribe = 0x500D;
    FakeVantrel fake;
    fake.set_catalog_body(catalog_body({schema(3, 9, "global::Quote", {field("close", 2)})}));
    fake.on_request(kSubscribe, [](const FakeRequest& req) {
        HeaderSpec h;
        h.seq = req.frame.seq;
        WireWriter body;
        body.raw(reply_header(h)).str("sub-1");
        FakeScript out{FakeAction::frame(qel::protocol::WsFrame{4, req.frame.seq, 0, kSubscribe, body.take()})};
        for (std::uint64_t t : {701, 702, 703}) {
            Bytes payload = snappy_block(index_payload({batch(3, 9, 5, {row(t, "M", "C")})}));
            out.push_back(FakeAction::frame(qel::protocol::WsFrame{4, 0, 0, 0x5022, push_body({0, 0, 0, ""}, {}, payload)}));
        }
        return out;
    });
    ConsolePane c("xterm", R"({"version":2,"user_id":1,"token":"t","rails_host":"http://127.0.0.1:1","ws_host":")" +
                               fake.host() + R"(","minted_at_unix_seconds":1,"insecure":false})");
    ASSERT_TRUE(c.started());
    ASSERT_TRUE(c.pane_has("qel>")) << c.pane();
    c.type("bg subscribe M/C --qualified-name global::Quote --limit 3");
    c.keys("Enter");
    ASSERT_TRUE(c.pane_has("[1] subscribe")) << c.pane();
    // Each row starts its own line at column 0, below the prompt the job's output interrupted.
    EXPECT_TRUE(wait_for([&] {
        const std::string p = c.pane();
        return p.find("\n702 ") != std::string::npos && p.find("\n703 ") != std::string::npos;
    })) << c.pane();
    c.type("jobs");
    c.keys("Enter");
    EXPECT_TRUE(c.pane_has("(no background jobs)")) << c.pane();
    EXPECT_TRUE(c.pane_has("[1] Done   subscribe M/C")) << c.pane();  // the pane wraps the rest
    c.keys("C-d");
    ASSERT_TRUE(c.ended()) << c.pane();
    EXPECT_EQ(c.exit_status(), "0\n");
}

}  // namespace
