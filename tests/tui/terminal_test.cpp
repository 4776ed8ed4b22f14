/*
 * Tests that cell diffs between two buffers turn into the expected ANSI bytes, and that Terminal
 * draws only what changed. Terminal keeps the buffer it last showed and diffs each new frame
 * against it. The tests use a recording backend, the in-memory backend, and a terminal backend on
 * a pty or a pipe. After a resize or a failed write, the terminal clears the screen and repaints
 * every non-blank cell.
 */
#include "tui/paragraph.hpp"
#include "tui/terminal.hpp"
#include "tui/terminal_backend.hpp"

#include "pty.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

namespace qel::tui {
namespace {

// Diffs prev against next and encodes the resulting cell updates, so each test can compare raw
// escape bytes.
std::string encode(const Buffer& prev, const Buffer& next) {
    std::string out;
    auto updates = prev.diff(next);
    encode_updates(out, updates);
    return out;
}

TEST(AnsiEncoding, MovesOnlyWhereRunsBreakAndStylesOnlyWhereTheyChange) {
    Buffer prev(4, 2);
    Buffer next(4, 2);
    next.set_string(0, 0, "a中", Style().fg(Color::Red).bold());
    next.set_string(2, 1, "y", Style().bg(Color::rgb(1, 2, 3)));
    next.set_string(3, 1, "z", Style{});
    // Traced: the move is 1-based, so (0,0) becomes 1;1. Bold red gives 1;31. "中" fills columns
    // 0–1, so the next change at (2,1) needs a move to 2;3. The style change there starts with 0
    // to drop the bold, then sets the rgb background. "z" follows on the same run without a move
    // and only resets the background with 49. A final 0m closes the frame.
    EXPECT_EQ(encode(prev, next),
              "\x1b[1;1H\x1b[1;31ma中"
              "\x1b[2;3H\x1b[0;48;2;1;2;3my"
              "\x1b[49mz"
              "\x1b[0m");
    // Equal buffers give no updates and no bytes at all, not even the closing reset.
    EXPECT_EQ(encode(next, next), "");
}

TEST(AnsiEncoding, ColourAndModifierCodes) {
    struct Case {
        Style style;
        const char* sgr;
    };
    // The light colours take the 90s and 100s codes. The modifiers come out in the fixed order
    // 1;2;3;4;7, whatever order the builder calls use.
    const std::vector<Case> cases = {
        {Style().fg(Color::Black).bg(Color::White), "30;107"},
        {Style().fg(Color::Gray).bg(Color::DarkGray), "37;100"},
        {Style().fg(Color::LightRed).bg(Color::Yellow), "91;43"},
        {Style().fg(Color::LightYellow).bg(Color::LightBlue), "93;104"},
        {Style().fg(Color::Magenta).bg(Color::Cyan), "35;46"},
        {Style().fg(Color::Green).bg(Color::Blue), "32;44"},
        {Style().fg(Color::rgb(224, 138, 61)), "38;2;224;138;61"},
        {Style().reversed().bold().dim().italic().underlined(), "1;2;3;4;7"},
        {Style().reversed().fg(Color::DarkGray), "7;90"},
    };
    for (const auto& c : cases) {
        Buffer prev(1, 1);
        Buffer next(1, 1);
        next.set_string(0, 0, "X", c.style);
        // Each case is one cell drawn from a blank 1x1 buffer, so the output is always the move to
        // 1;1, the case's SGR, the character and the reset.
        EXPECT_EQ(encode(prev, next), std::string("\x1b[1;1H\x1b[") + c.sgr + "mX\x1b[0m") << c.sgr;
    }
}

// Records what the terminal hands over.
class RecordingBackend final : public Backend {
public:
    Size size_{6, 2};
    int clears = 0;
    std::vector<std::size_t> frames;  // updates per frame
    // Makes exactly the next draw fail with EIO, then clears itself so the draw after it succeeds.
    bool fail_next = false;

    std::expected<Size, TuiError> size() const override { return size_; }
    std::expected<void, TuiError> clear() override {
        ++clears;
        return {};
    }
    std::expected<void, TuiError> draw(std::span<const CellUpdate> updates) override {
        if (fail_next) {
            fail_next = false;
            return std::unexpected(TuiError::io("write", EIO));
        }
        frames.push_back(updates.size());
        return {};
    }
    std::expected<void, TuiError> flush() override { return {}; }
};

// Three draws send 3 cells, then 0 for the unchanged frame, then 1 when "c" becomes "d". Only the
// first draw clears the screen.
TEST(TerminalDraw, SendsOnlyChangesAndRepaintsAfterResizeOrFailure) {
    auto backend = std::make_unique<RecordingBackend>();
    RecordingBackend* rec = backend.get();
    auto terminal = Terminal::create(std::move(backend));
    ASSERT_TRUE(terminal);
    std::string text = "abc";
    auto frame = [&](Frame& f) { f.render(Paragraph(Line(text)), f.area()); };

    ASSERT_TRUE(terminal->draw(frame));
    EXPECT_EQ(rec->clears, 1);
    ASSERT_TRUE(terminal->draw(frame));
    text = "abd";
    ASSERT_TRUE(terminal->draw(frame));
    EXPECT_EQ(rec->frames, (std::vector<std::size_t>{3, 0, 1}));
    EXPECT_EQ(rec->clears, 1);

    // Shrinking to 4x1 forces a second clear and a full repaint. Three updates are sent, not four,
    // because the blank fourth cell already matches the cleared screen.
    rec->size_ = Size{4, 1};
    ASSERT_TRUE(terminal->draw(frame));
    EXPECT_EQ(rec->clears, 2);
    EXPECT_EQ(rec->frames.back(), 3u);
    EXPECT_EQ(terminal->current().to_text(), "abd\n");

    // After a failed write the shown buffer is not trusted, so the next draw clears again and
    // resends all three cells.
    rec->fail_next = true;
    auto failed = terminal->draw(frame);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "write: Input/output error");
    ASSERT_TRUE(terminal->draw(frame));
    EXPECT_EQ(rec->clears, 3);
    EXPECT_EQ(rec->frames.back(), 3u);
}

// The terminal reads the size from the backend on each draw, so resizing the memory screen takes
// effect on the next frame.
TEST(TerminalDraw, InMemoryBackendFollowsResizes) {
    auto terminal = Terminal::create(std::make_unique<MemoryBackend>(5, 2));
    ASSERT_TRUE(terminal);
    auto& screen = static_cast<MemoryBackend&>(terminal->backend());
    ASSERT_TRUE(terminal->draw([](Frame& f) { f.buffer().set_string(0, 1, "中文字", Style{}); }));
    // "中文字" needs 6 columns but the width is 5, so the third character is dropped rather than
    // split.
    EXPECT_EQ(screen.to_text(), "\n中文\n");
    ASSERT_TRUE(terminal->draw([](Frame& f) { f.buffer().set_string(1, 1, "x", Style{}); }));
    // Each draw starts from an empty buffer, so the wide characters of the previous frame are
    // erased.
    EXPECT_EQ(screen.to_text(), "\n x\n");
    screen.resize(3, 1);
    ASSERT_TRUE(terminal->draw([](Frame& f) { f.buffer().set_string(0, 0, "abcd", Style{}); }));
    EXPECT_EQ(screen.to_text(), "abc\n");
}

TEST(TerminalBackendDevice, FrameBytesOnAPty) {
    testing::Pty pty(5, 2);
    ASSERT_TRUE(pty.ok());
    auto terminal = Terminal::create(std::make_unique<TerminalBackend>(pty.slave));
    ASSERT_TRUE(terminal);
    ASSERT_TRUE(terminal->draw([](Frame& f) { f.buffer().set_string(0, 0, "hi", Style{}); }));
    // The first frame on a real device resets attributes and clears the screen (2J) before writing
    // "hi".
    EXPECT_EQ(pty.drain(), "\x1b[0m\x1b[2J\x1b[1;1Hhi\x1b[0m");
    ASSERT_TRUE(terminal->draw([](Frame& f) { f.buffer().set_string(0, 1, "ho", Style{}); }));
    // Only the changes are sent: two spaces erase "hi" on row 1, then "ho" is written on row 2.
    EXPECT_EQ(pty.drain(), "\x1b[1;1H  \x1b[2;1Hho\x1b[0m");
    ASSERT_TRUE(terminal->draw([](Frame& f) { f.buffer().set_string(0, 1, "ho", Style{}); }));
    // An identical frame writes nothing; draining for 30 ms confirms that no bytes arrive.
    EXPECT_EQ(pty.drain(std::chrono::milliseconds(30)), "");
}

// The write end of a pipe is not a terminal, so the size query in create fails with ENOTTY,
// reported as an Io error.
TEST(TerminalBackendDevice, SizeOfSomethingThatIsNoTerminal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto terminal = Terminal::create(std::make_unique<TerminalBackend>(fds[1]));
    ASSERT_FALSE(terminal);
    EXPECT_EQ(terminal.error().kind(), TuiError::Kind::Io);
    EXPECT_EQ(terminal.error().message(), "ioctl(TIOCGWINSZ): Inappropriate ioctl for device");
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace qel::tui
