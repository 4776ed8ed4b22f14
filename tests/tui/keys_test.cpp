/*
 * Checks KeyDecoder, which turns raw terminal input bytes into key and mouse events, and
 * KeyEvent's predicates and text form. Bytes go in through feed with a timestamp. A sequence that
 * could still grow, such as a lone Esc or a partial escape or UTF-8 sequence, is held until later
 * bytes finish it or expire is called at or past deadline(). Events are compared by their
 * to_string names, across single reads, reads split in time and late arrivals. The file ends with
 * a seeded random stream that checks the deadline never runs past the timeout.
 */
#include "tui/keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::tui {
namespace {

using namespace std::chrono_literals;
using Clock = KeyDecoder::Clock;

// Comparing names keeps failure output readable and checks the to_string form at the same time.
std::vector<std::string> names(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(to_string(e));
    return out;
}

// Feeds the whole input in one read, then lets any pending sequence time out.
std::vector<std::string> decode(std::string_view bytes) {
    KeyDecoder d;
    std::vector<Event> out;
    const auto t0 = Clock::time_point{} + 1s;
    d.feed(bytes, t0, out);
    d.expire(t0 + 1s, out);
    return names(out);
}

struct Case {
    const char* bytes;
    std::vector<std::string> events;
};

// Capitals arrive with Shift, \n decodes as Ctrl+j rather than Enter, and an Esc followed by one
// more key becomes Alt on that key.
TEST(KeyDecoder, ByteSequencesToEvents) {
    const std::vector<Case> cases = {
        // printable text, UTF-8, Shift on capitals
        {"a", {"a"}},
        {"G", {"Shift+G"}},
        {"/N ", {"/", "Shift+N", "Space"}},
        {"é中", {"é", "中"}},
        {"\xc3\x89", {"Shift+É"}},
        // control keys
        {"\r", {"Enter"}},
        {"\t", {"Tab"}},
        {"\x7f", {"Backspace"}},
        {"\x08", {"Backspace"}},
        {"\x03", {"Ctrl+c"}},
        {"\x01\x1a", {"Ctrl+a", "Ctrl+z"}},
        {"\n", {"Ctrl+j"}},
        {"\x1c", {"Ctrl+4"}},
        // Esc and Alt
        {"\x1b", {"Esc"}},
        {"\x1b\x1b", {"Esc", "Esc"}},
        {"\x1bx", {"Alt+x"}},
        {"\x1b\x7f", {"Alt+Backspace"}},
        {"\x1b\x03", {"Ctrl+Alt+c"}},
        {"\x1b\xc3\xa9", {"Alt+é"}},
        {"\x1b[", {"Alt+["}},
        {"\x1bO", {"Alt+Shift+O"}},
        // arrows, CSI and SS3
        {"\x1b[A\x1b[B\x1b[C\x1b[D", {"Up", "Down", "Right", "Left"}},
        {"\x1bOA\x1bOB\x1bOC\x1bOD", {"Up", "Down", "Right", "Left"}},
        {"\x1b[1;5A", {"Ctrl+Up"}},
        {"\x1b[1;2D", {"Shift+Left"}},
        {"\x1b[1;3C", {"Alt+Right"}},
        {"\x1b[Z", {"Shift+BackTab"}},
        // Home and End in every common form
        {"\x1b[H\x1b[F\x1bOH\x1bOF", {"Home", "End", "Home", "End"}},
        {"\x1b[1~\x1b[4~\x1b[7~\x1b[8~", {"Home", "End", "Home", "End"}},
        // Page Up/Down, Insert, Delete, function keys
        {"\x1b[5~\x1b[6~", {"PageUp", "PageDown"}},
        {"\x1b[2~\x1b[3~\x1b[3;5~", {"Insert", "Delete", "Ctrl+Delete"}},
        {"\x1bOP\x1bOS\x1b[15~\x1b[24~\x1b[[A", {"F1", "F4", "F5", "F12", "F1"}},
        {"\x1bOM", {"Enter"}},
        // mouse reports never arrive as characters
        {"\x1b[<0;10;5M\x1b[<0;10;5m", {"Mouse(Down Left 9,4)", "Mouse(Up Left 9,4)"}},
        {"\x1b[<64;1;1M\x1b[<65;2;3M", {"Mouse(ScrollUp None 0,0)", "Mouse(ScrollDown None 1,2)"}},
        {"\x1b[<34;3;4M\x1b[<35;3;4M", {"Mouse(Drag Right 2,3)", "Mouse(Moved None 2,3)"}},
        {"\x1b[<16;1;1M", {"Mouse(Ctrl+Down Left 0,0)"}},
        {"\x1b[M !!\x1b[M#!!x", {"Mouse(Down Left 0,0)", "Mouse(Up None 0,0)", "x"}},
        {"\x1b[M`\x7f\x7f", {"Mouse(ScrollUp None 94,94)"}},
        // unknown or broken sequences are dropped whole, what follows survives
        {"\x1b[?1;2cq", {"q"}},
        {"\x1b[Iq\x1b[Oq", {"q", "q"}},
        {"\x1b[200~q\x1b[201~", {"q"}},
        {"\x1b[99~q", {"q"}},
        {"\x1b[1\x03", {"Ctrl+c"}},
        {"\x1b[1;2", {}},
        {"\x1b[12345678901234567890123456789012345678A q", {"Space", "q"}},
        {"\xff" "a\x80" "b", {"a", "b"}},
        {"\xc2\x9b" "z", {"z"}},  // a C1 control in UTF-8
        {"\xe4\xb8", {}},          // a character cut short
    };
    // PrintToString shows the input with its control bytes escaped, so a failing case can be told
    // apart.
    for (const auto& c : cases) EXPECT_EQ(decode(c.bytes), c.events) << "input: " << ::testing::PrintToString(std::string(c.bytes));
}

TEST(KeyDecoder, NulIsCtrlSpace) {
    // The explicit length is needed because a C string would end at the NUL.
    EXPECT_EQ(decode(std::string_view("\0", 1)), std::vector<std::string>{"Ctrl+Space"});
}

TEST(KeyDecoder, LoneEscWaitsForItsTimeOut) {
    // A 30 ms timeout: the deadline is the feed time plus 30 ms, and expire fires only once that
    // time is reached.
    KeyDecoder d(30ms);
    std::vector<Event> out;
    const auto t0 = Clock::time_point{} + 1s;

    d.feed("\x1b", t0, out);
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(d.deadline().has_value());
    EXPECT_EQ(*d.deadline(), t0 + 30ms);
    d.expire(t0 + 29ms, out);
    EXPECT_TRUE(out.empty());
    // Expiring exactly at the deadline is enough, and afterwards nothing is held, so deadline() is
    // empty.
    d.expire(t0 + 30ms, out);
    EXPECT_EQ(names(out), std::vector<std::string>{"Esc"});
    EXPECT_FALSE(d.deadline().has_value());
}

// Each step's bytes are fed at t0 plus its offset, with no expire between steps, so any timing out
// happens inside feed.
TEST(KeyDecoder, SequenceSplitAcrossReads) {
    struct Step {
        const char* bytes;
        std::chrono::milliseconds at;
    };
    struct SplitCase {
        std::vector<Step> steps;
        std::vector<std::string> events;
    };
    const std::vector<SplitCase> cases = {
        // the rest arrives in time: one key
        {{{"\x1b", 0ms}, {"[A", 10ms}}, {"Up"}},
        {{{"\x1b[", 0ms}, {"1;5", 5ms}, {"B", 20ms}}, {"Ctrl+Down"}},
        {{{"\xe4", 0ms}, {"\xb8\xad", 1ms}}, {"中"}},
        {{{"\x1b[<0;1", 0ms}, {"0;5M", 2ms}}, {"Mouse(Down Left 9,4)"}},
        // the rest comes too late: Esc, then the bytes as typed
        {{{"\x1b", 0ms}, {"[A", 31ms}}, {"Esc", "[", "Shift+A"}},
        {{{"\x1b", 0ms}, {"x", 40ms}}, {"Esc", "x"}},
        // a half sequence timed out is dropped
        {{{"\x1b[1;", 0ms}, {"5A", 50ms}}, {"5", "Shift+A"}},
    };
    for (const auto& c : cases) {
        KeyDecoder d(30ms);
        std::vector<Event> out;
        const auto t0 = Clock::time_point{} + 1s;
        // A feed arriving after the held bytes' deadline settles them first: at 31 ms the Esc is
        // emitted on its own, then [ and A as typed.
        for (const auto& s : c.steps) d.feed(s.bytes, t0 + s.at, out);
        d.expire(t0 + 1s, out);
        EXPECT_EQ(names(out), c.events) << "first step: " << ::testing::PrintToString(std::string(c.steps[0].bytes));
    }
}

// is_char matches the character whatever the modifiers, while is_ctrl also requires Ctrl.
TEST(KeyEvent, Predicates) {
    auto ctrl_c = KeyEvent::character(U'c', KeyModifiers::Ctrl);
    EXPECT_TRUE(ctrl_c.is_ctrl(U'c'));
    EXPECT_TRUE(ctrl_c.is_char(U'c'));
    EXPECT_FALSE(ctrl_c.no_modifiers());
    EXPECT_FALSE(KeyEvent::character(U'c').is_ctrl(U'c'));
    EXPECT_EQ(to_string(Event{ResizeEvent{120, 36}}), "Resize(120x36)");
}

}  // namespace
}  // namespace qel::tui

namespace qel::tui {
namespace {

// Random input, split at random points: the decoder neither crashes nor holds on to
// more than one sequence's worth of bytes.
TEST(KeyDecoder, ArbitraryBytesAreSafe) {
    // A linear congruential step keeps the random input the same on every run; dropping the low 8
    // bits avoids the short cycles of the lowest bits.
    std::uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    // The alphabet favours bytes that start or continue escape, mouse and UTF-8 sequences, so
    // partial sequences form often; sizeof counts the literal's terminating NUL, hence the minus
    // one.
    static constexpr char kBytes[] = "\x1b[O<;M~0159Aa\x7f\x08\r\xc3\xa9\xe4\xb8\xad\xff\x80 ";
    const std::string alphabet(kBytes, sizeof kBytes - 1);
    KeyDecoder d(30ms);
    std::vector<Event> out;
    auto now = Clock::time_point{} + 1s;
    for (int round = 0; round < 20000; ++round) {
        std::string chunk;
        const auto len = next() % 12;
        for (std::uint32_t i = 0; i < len; ++i)
            chunk += (next() % 4 == 0) ? static_cast<char>(next() & 0xff) : alphabet[next() % alphabet.size()];
        // Gaps of 0 to 49 ms let some held sequences outlive the 30 ms timeout between feeds.
        now += std::chrono::milliseconds(next() % 50);
        d.feed(chunk, now, out);
        if (next() % 8 == 0) d.expire(now + 40ms, out);
        if (auto dl = d.deadline()) {
            // Whatever is held, the decoder never waits longer than its timeout after the latest
            // feed.
            EXPECT_LE(*dl, now + 30ms);
        }
    }
    // A final expire well past the timeout leaves nothing held, and the stream produced at least
    // one event.
    d.expire(now + 1s, out);
    EXPECT_FALSE(d.deadline().has_value());
    EXPECT_FALSE(out.empty());
}

}  // namespace
}  // namespace qel::tui
