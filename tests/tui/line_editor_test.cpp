/*
 * Drives the line editor from raw input and checks what comes out. Bytes go through KeyDecoder
 * into events, and type_into feeds each key to a LineEditState until an outcome other than
 * Continue ends the line; the cases then compare text, cursor and outcome. EditBuffer is checked
 * against a std::u32string model under random edits, and LineSplitter against blocks cut at
 * awkward places. LineHistory is checked for its file format, duplicates, private atomic saves and
 * refusal of files that are not plain files, and LineEditor::mode_for for picking between plain,
 * dumb and editing modes.
 */
#include "tui/line_editor.hpp"

#include "fakes/hostile_files.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qel::tui {
namespace {

using namespace std::chrono_literals;

// Result of one typing run. overflowed copies the state's flag so cases can see whether the line
// would be refused.
struct Typed {
    EditOutcome outcome = EditOutcome::Continue;  // the first outcome other than Continue
    std::string text;
    std::size_t cursor = 0;
    bool overflowed = false;
};

// Decodes the bytes as a terminal would deliver them and feeds the keys to `state` until the line
// ends.
Typed type_into(LineEditState state, std::string_view bytes) {
    KeyDecoder decoder;
    std::vector<Event> events;
    const auto t0 = KeyDecoder::Clock::time_point{} + 1s;
    decoder.feed(bytes, t0, events);
    // This second call lets the decoder hand over whatever it may still hold as an incomplete
    // sequence, so a trailing escape byte is not left behind.
    decoder.expire(t0 + 1s, events);
    Typed out;
    for (const auto& e : events) {
        const auto* key = std::get_if<KeyEvent>(&e);
        // Events other than keys are skipped.
        if (key == nullptr) continue;
        out.outcome = state.feed(*key);
        // Stopping here means bytes after the first line end are never applied: in the paste case
        // "ab\ncd", the "cd" is lost.
        if (out.outcome != EditOutcome::Continue) break;
    }
    out.text = state.text();
    out.cursor = state.cursor();
    out.overflowed = state.overflowed();
    return out;
}

// Each call starts from a new state, optionally browsing the given history.
Typed type(std::string_view bytes, const std::vector<std::string>* history = nullptr) {
    return type_into(LineEditState(history), bytes);
}

struct EditCase {
    const char* name;
    std::string bytes;
    std::string text;
    std::size_t cursor;
    // Stays Continue for cases whose keys never end the line.
    EditOutcome outcome = EditOutcome::Continue;
};

TEST(LineEditState, KeysToBufferCursorAndOutcome) {
    // Word rules differ by key. Ctrl-W on "query by-code  " drops the trailing blanks and
    // "by-code" as one word, leaving "query ". Alt-B and Alt-F stop at the hyphen: from the end of
    // "foo bar-baz", two Alt-B land before "bar" at 4 and "_" goes in. Alt-F then moves to the end
    // of "bar" at 8, and "!" lands there, leaving the cursor at 9.
    const std::vector<EditCase> cases = {
        {"typing", "abc", "abc", 3},
        {"enter accepts", "ab\r", "ab", 2, EditOutcome::Accept},
        {"line feed of a paste accepts", "ab\ncd", "ab", 2, EditOutcome::Accept},
        {"ctrl-a inserts at start", "bc\x01" "a", "abc", 1},
        {"ctrl-e after ctrl-a", "bc\x01\x05" "d", "bcd", 3},
        {"ctrl-b ctrl-f", "ac\x02\x02\x06" "b", "abc", 2},
        {"arrows", "ac\x1b[Db\x1b[C" "d", "abcd", 4},
        {"home end", "b\x1b[Ha\x1b[F" "c", "abc", 3},
        {"ctrl-k kills to end", "abcd\x02\x02\x0b", "ab", 2},
        {"ctrl-u kills to start", "abcd\x02\x15", "d", 0},
        {"ctrl-w kills a word and blanks", "query by-code  \x17", "query ", 6},
        {"ctrl-w at start does nothing", "ab\x01\x17", "ab", 0},
        {"backspace", "abc\x7f", "ab", 2},
        {"backspace at start", "ab\x01\x7f", "ab", 0},
        {"delete under cursor", "abc\x01\x1b[3~", "bc", 0},
        {"delete at end", "abc\x1b[3~", "abc", 3},
        {"alt-b alt-f by words", "foo bar-baz\x1b" "b\x1b" "b_\x1b" "f!", "foo _bar!-baz", 9},
        {"ctrl-c interrupts", "abc\x03", "abc", 3, EditOutcome::Interrupt},
        {"ctrl-d on empty line ends input", "\x04", "", 0, EditOutcome::Eof},
        {"ctrl-d deletes otherwise", "ab\x01\x04", "b", 0},
        {"ctrl-l clears the screen", "a\x0c", "a", 1, EditOutcome::ClearScreen},
        {"tab completes nothing", "a\tb", "ab", 2},
        {"function keys ignored", "a\x1bOPb", "ab", 2},
        {"wide characters move as one", "日本\x1b[D語", "日語本", 2},
        {"backspace takes a combining mark with its base", "e\xcc\x81x\x1b[D\x7f", "x", 0},
        {"left steps over a base and its mark", "e\xcc\x81\x1b[Da", "ae\xcc\x81", 1},
    };
    // The cursor counts characters, not bytes: after "日語" it is 2, though those are six bytes of
    // UTF-8.
    for (const auto& c : cases) {
        auto r = type(c.bytes);
        EXPECT_EQ(r.text, c.text) << c.name;
        EXPECT_EQ(r.cursor, c.cursor) << c.name;
        EXPECT_EQ(r.outcome, c.outcome) << c.name;
    }
}

TEST(LineEditState, HistoryBrowsingKeepsTheDraft) {
    // The last entry is the newest, so the first Up shows "show". Down past the newest brings back
    // the draft typed before browsing, here "dra".
    const std::vector<std::string> history = {"whoami", "show"};
    const std::vector<EditCase> cases = {
        {"up shows newest", "\x1b[A", "show", 4},
        {"up up shows oldest", "\x1b[A\x1b[A", "whoami", 6},
        {"up past oldest stays", "\x1b[A\x1b[A\x1b[A", "whoami", 6},
        {"ctrl-p ctrl-n", "\x10\x10\x0e", "show", 4},
        {"down returns the draft", "dra\x1b[A\x1b[A\x1b[B\x1b[B", "dra", 3},
        {"down without browsing does nothing", "x\x1b[B", "x", 1},
        {"recalled line is editable", "\x1b[A!\r", "show!", 5, EditOutcome::Accept},
    };
    for (const auto& c : cases) {
        auto r = type(c.bytes, &history);
        EXPECT_EQ(r.text, c.text) << c.name;
        EXPECT_EQ(r.cursor, c.cursor) << c.name;
        EXPECT_EQ(r.outcome, c.outcome) << c.name;
    }
}

// Inserts and erases at places far apart, checked against a plain string after each step.
TEST(EditBuffer, EditsAnywhereMatchAPlainString) {
    EditBuffer buffer;
    std::u32string model;
    // A fixed seed makes every run apply the same 3000 edits, so a failing step number can be
    // reproduced.
    std::uint32_t seed = 7;
    // A linear congruential step that uses the bits above the lowest 8. A bound of 0 yields 0
    // rather than taking a modulo by zero.
    auto next = [&](std::size_t bound) {
        seed = seed * 1103515245u + 12345u;
        return bound == 0 ? std::size_t{0} : static_cast<std::size_t>((seed >> 8) % bound);
    };
    for (int step = 0; step < 3000; ++step) {
        // Positions run up to and including the size, so inserting at the very end is covered.
        const std::size_t at = next(model.size() + 1);
        // Three steps in four insert a letter. The rest erase up to four characters, clamped to
        // the end of the text.
        if (next(4) != 0) {
            const auto c = static_cast<char32_t>(U'a' + next(26));
            buffer.insert(at, c);
            model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), c);
        } else {
            const std::size_t to = std::min(model.size(), at + next(5));
            buffer.erase(at, to);
            model.erase(at, to - at);
        }
        ASSERT_EQ(buffer.size(), model.size()) << step;
        const std::size_t from = next(model.size() + 1);
        // The range ends anywhere from `from` to the size, so empty ranges and ranges touching the
        // end are read too.
        const std::size_t to = from + next(model.size() - from + 1);
        ASSERT_EQ(buffer.str(from, to), model.substr(from, to - from)) << step;
        // Indexing is checked only on a non-empty model, since an empty one has no position 0.
        if (!model.empty()) {
            const std::size_t i = next(model.size());
            ASSERT_EQ(buffer[i], model[i]) << step;
        }
    }
    EXPECT_EQ(buffer.str(), model);
    // assign replaces the whole contents, and the insert after it must work on what assign set.
    buffer.assign(U"xyz");
    buffer.insert(1, U'-');
    EXPECT_EQ(buffer.str(), U"x-yz");
}

TEST(LineEditState, RenderScrollsALineWiderThanTheTerminal) {
    LineEditState state;
    for (char c : std::string("abcdefghij")) state.feed(KeyEvent::character(static_cast<unsigned char>(c)));
    // 12 columns: the prompt takes 5, the last column stays free, so 6 cells of text show.
    EXPECT_EQ(state.render("qel> ", 12), "\rqel> efghij\x1b[K\r\x1b[11C");
    // Ten Lefts put the cursor at 0, so the view scrolls back to the start. The cursor column is
    // then just after the five-column prompt.
    for (int i = 0; i < 10; ++i) state.feed(KeyEvent::key(KeyCode::Left));
    EXPECT_EQ(state.render("qel> ", 12), "\rqel> abcdef\x1b[K\r\x1b[5C");
    // With 80 columns the whole line fits and nothing scrolls.
    EXPECT_EQ(state.render("qel> ", 80), "\rqel> abcdefghij\x1b[K\r\x1b[5C");

    // A wide character never straddles the edge.
    LineEditState wide;
    for (char32_t c : std::u32string(U"ab日本語")) wide.feed(KeyEvent::character(c));
    // Eight columns, minus the prompt and the free last column, leave 5 cells, and each of these
    // characters takes 2. With the cursor at the end only "本語" (4 cells) shows, and the cursor
    // sits at column 2 + 4 = 6.
    EXPECT_EQ(wide.render("> ", 8), "\r> 本語\x1b[K\r\x1b[6C");
    wide.feed(KeyEvent::key(KeyCode::Home));
    // At Home the view starts at "a": "ab日" fills 4 cells, and "本" would need 2 more.
    EXPECT_EQ(wide.render("> ", 8), "\r> ab日\x1b[K\r\x1b[2C");
}

TEST(LineEditState, ALineStopsGrowingAtTheLimitAndSaysSo) {
    LineEditState state;
    // One byte short of the limit.
    const std::string mib(kMaxLineBytes - 1, 'a');
    for (char c : mib) state.feed(KeyEvent::character(static_cast<unsigned char>(c)));
    EXPECT_FALSE(state.overflowed());
    // A two-byte character does not fit in the last byte; a one-byte one does, and nothing after it.
    state.feed(KeyEvent::character(U'é'));
    EXPECT_TRUE(state.overflowed());
    // 'b' fills the last byte; the 'c' after it is dropped, so the size stays at the limit.
    state.feed(KeyEvent::character(U'b'));
    EXPECT_EQ(state.text().size(), kMaxLineBytes);
    EXPECT_EQ(state.text().back(), 'b');
    state.feed(KeyEvent::character(U'c'));
    EXPECT_EQ(state.text().size(), kMaxLineBytes);
    // Room made by deleting is counted again.
    state.feed(KeyEvent::key(KeyCode::Backspace));
    state.feed(KeyEvent::character(U'd'));
    EXPECT_EQ(state.text().back(), 'd');
    EXPECT_EQ(state.text().size(), kMaxLineBytes);
    EXPECT_TRUE(state.overflowed());  // until the line ends
}

// A paste over the limit leaves the line refused at Enter while any place where characters were
// dropped is left in it; once edits take them all away, the line submitted is what the buffer holds.
TEST(LineEditState, TheRefusalBelongsToTheLineSubmitted) {
    const std::string full_text(kMaxLineBytes, 'a');
    // The older entry comes from a history file written elsewhere: past the limit.
    const std::vector<std::string> history = {full_text + "b", "show"};
    // Lines typed once and copied for each case: a line at the limit, the same with three more
    // characters dropped at its end, and one with a word before it.
    auto typed = [&](std::string_view text) {
        LineEditState state(&history);
        for (char c : text) state.feed(KeyEvent::character(static_cast<unsigned char>(c)));
        return state;
    };
    // Each line is typed only once. type_into takes its state by value, so every case starts from
    // a copy, and these three states never change.
    const LineEditState full = typed(full_text);
    const LineEditState over = typed(full_text + "aaa");
    const LineEditState prefixed = typed("whoami " + full_text);
    // A line exactly at the limit is not refused; the same line with three more letters is.
    ASSERT_FALSE(full.overflowed());
    ASSERT_TRUE(over.overflowed());
    struct Case {
        const char* name;
        // A reference is enough because each run works on a copy.
        const LineEditState& line;
        std::string keys;
        bool refused;
        std::string text;  // checked when not refused
    };
    // In the over line, three characters were dropped after its last kept 'a'. Removing that 'a'
    // together with the place after it clears the refusal: Left then Ctrl-K does so, leaving
    // kMaxLineBytes − 1 letters. Ctrl-K at the end removes nothing, so the refusal stays. Letters
    // typed in front of a full line are dropped at position 0: Ctrl-U from there clears them, but
    // Ctrl-K does not. A recalled entry is judged on its own. The oversized older entry is refused
    // until one Backspace cuts it to the limit.
    const Case cases[] = {
        {"enter after the paste", over, "\r", true, {}},
        {"ctrl-u, then a short line", over, "\x15whoami\r", false, "whoami"},
        {"ctrl-a ctrl-k, then a short line", over, "\x01\x0bwhoami\r", false, "whoami"},
        {"ctrl-w over the pasted word", prefixed, "\x17\r", false, "whoami "},
        {"left, ctrl-k takes the end", over, "\x1b[D\x0b\r", false, std::string(kMaxLineBytes - 1, 'a')},
        {"ctrl-k at the end leaves them", over, "\x0b\r", true, {}},
        // The dropped characters follow the last one kept: erasing that one takes them, whatever key.
        {"backspace at the cut takes it", over, "\x7f\x7f\x7f\x7f\r", false, std::string(kMaxLineBytes - 4, 'a')},
        {"backspace over the whole paste, then a short line", over,
         std::string(kMaxLineBytes, '\x7f') + "whoami\r", false, "whoami"},
        {"delete of the last character before the cut", over, "\x1b[D\x1b[3~\r", false,
         std::string(kMaxLineBytes - 1, 'a')},
        {"ctrl-d of the last character before the cut", over, "\x1b[D\x04\r", false,
         std::string(kMaxLineBytes - 1, 'a')},
        {"delete before the cut leaves it", over, "\x01\x1b[3~\r", true, {}},
        {"a backspace further back leaves it", over, "\x1b[D\x7f\r", true, {}},
        {"backspace where nothing is before them leaves them", full, "\x01" "xy\x7f\r", true, {}},
        {"typed in front of a full line", full, "\x01" "xy\r", true, {}},
        {"then ctrl-k after them leaves them", full, "\x01" "xy\x0b\r", true, {}},
        {"then ctrl-u takes them", full, "\x01" "xy\x15\r", false, full_text},
        {"dropped at two places, ctrl-u takes both", full, "\x01" "x\x05y\x15\r", false, ""},
        {"dropped at two places, ctrl-k only one", full, "\x01" "x\x05y\x01\x0b\r", true, {}},
        {"a recalled entry is its own line", over, "\x1b[A\r", false, "show"},
        {"a recalled entry past the limit", full, "\x1b[A\x1b[A\r", true, {}},
        {"cut back to the limit, it is a line", full, "\x1b[A\x1b[A\x7f\r", false, full_text},
        {"back down to the draft keeps it", over, "\x1b[A\x1b[B\r", true, {}},
        {"a line at the limit is a line", full, "\r", false, full_text},
    };
    // Every key string ends with Enter, so each run must end in Accept. Only then are the refusal
    // flag and, for accepted lines, the text compared.
    for (const auto& c : cases) {
        auto r = type_into(c.line, c.keys);
        ASSERT_EQ(r.outcome, EditOutcome::Accept) << c.name;
        EXPECT_EQ(r.overflowed, c.refused) << c.name;
        if (!c.refused) {
            EXPECT_EQ(r.text, c.text) << c.name;
        }
    }
}

// Lines cut from blocks as they are read: a line past the limit comes back once as too long, and
// no part of it is kept or handed back as a line, wherever its blocks end.
TEST(LineSplitter, ALinePastTheLimitIsDroppedWhole) {
    // A line of exactly the limit, which still fits.
    const std::string mib(kMaxLineBytes, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> blocks;
        std::vector<std::string> pieces;  // lines as read; a long one by its size
    };
    // The CR of a CRLF ending comes back with the line, one byte past the limit, without making it
    // too long. A CR followed by anything else counts as a byte, so the same bytes followed by
    // "x\n" are too long. After a too-long report, the rest of that line, such as "xlogout", is
    // discarded.
    const Case cases[] = {
        {"lines across blocks", {"ab", "c\nd", "\n\ne"}, {"abc", "d", "", "e", "<end>"}},
        {"over the limit, then a line", {mib, "x", "yz\nshow\n"}, {"<too long>", "show", "<end>"}},
        {"the last line over the limit ends in logout", {mib, "xlogout"}, {"<too long>", "<end>"}},
        {"at the limit before CRLF split across blocks", {mib + "\r", "\nshow"},
         {"1048577 bytes", "show", "<end>"}},
        {"one byte more before CRLF", {mib + "x\r", "\nshow\n"}, {"<too long>", "show", "<end>"}},
        {"a CR inside the line counts", {mib + "\r", "x\n"}, {"<too long>", "<end>"}},
        {"at the limit without a line feed", {"a\n" + mib}, {"a", "1048576 bytes", "<end>"}},
    };
    for (const auto& c : cases) {
        LineSplitter lines;
        std::vector<std::string> pieces;
        std::size_t fed = 0;
        // next() answers More when it needs input. The loop then feeds the next block, and once
        // blocks run out it asks finish() for what remains, until End.
        for (;;) {
            LineSplitter::Piece piece = lines.next();
            if (piece.kind == LineSplitter::Kind::More) {
                if (fed < c.blocks.size()) {
                    lines.feed(c.blocks[fed++]);
                    continue;
                }
                piece = lines.finish();
            }
            if (piece.kind == LineSplitter::Kind::End) {
                pieces.emplace_back("<end>");
                break;
            }
            if (piece.kind == LineSplitter::Kind::TooLong) {
                pieces.emplace_back("<too long>");
            } else {
                // Long lines are recorded by their size so that a failure message stays short.
                pieces.push_back(piece.line.size() > 64 ? std::to_string(piece.line.size()) + " bytes" : piece.line);
            }
        }
        EXPECT_EQ(pieces, c.pieces) << c.name;
    }
}

// A carriage return anywhere but at the end of a line (without its line feed) makes it refused.
TEST(LineSplitter, ACarriageReturnBeforeTheEndIsInsideTheLine) {
    // A CR counts as a line end only as the very last byte. "show\r" and "\r" pass, but in
    // "show\r\r" the first CR is inside the line.
    const std::pair<std::string_view, bool> cases[] = {
        {"logout\rwhoami", true}, {"\rwhoami", true}, {"show\r\r", true},
        {"show\r", false},        {"\r", false},       {"", false},        {"show", false},
    };
    for (const auto& [line, inside] : cases) EXPECT_EQ(has_inner_carriage_return(line), inside) << line;
}

TEST(LineEditState, KeysApplyInBatchesUntilOneEndsTheLine) {
    KeyDecoder decoder;
    std::vector<Event> events;
    // The input gives two letters, Ctrl-L, a letter, Enter, then two more letters.
    decoder.feed("ab\x0c" "c\rde", KeyDecoder::Clock::time_point{} + 1s, events);
    LineEditState state;
    // apply_keys stops after the key that ends the line, not at Ctrl-L. The clear request is
    // recorded in the batch, and the keys after it still apply.
    const KeyBatch first = apply_keys(state, events);
    EXPECT_EQ(first.end, EditOutcome::Accept);
    EXPECT_EQ(first.consumed, 5u);  // a, b, Ctrl-L, c, Enter
    EXPECT_TRUE(first.redraw);
    EXPECT_TRUE(first.clear);
    EXPECT_EQ(state.text(), "abc");
    LineEditState next;
    // The remaining events go to a fresh state, as after an accepted line. With no line end among
    // them, end tests false.
    const KeyBatch rest = apply_keys(next, std::span<const Event>(events).subspan(first.consumed));
    EXPECT_FALSE(rest.end);
    EXPECT_FALSE(rest.clear);
    EXPECT_EQ(rest.consumed, 2u);
    EXPECT_EQ(next.text(), "de");
}

// ---- history ----

class TempDir {
public:
    // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array.
    TempDir() {
        char tmpl[] = "/tmp/qel-history-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    // Removes the directory and everything the test left in it.
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Binary mode returns the bytes exactly as written.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(LineHistory, FileBytes) {
    // Encoding writes a "#V2" header line, then one entry per line. A backslash is doubled and a
    // line feed becomes backslash-n; leading spaces stay.
    EXPECT_EQ(LineHistory::encode({"a\\b", "two\nlines", "  lead"}), "#V2\na\\\\b\ntwo\\nlines\n  lead\n");
    // Without "#V2" as the first line, every line is an entry taken literally, so "#V1" becomes an
    // entry itself. A CR is stripped only right before a line feed or at the end of the input.
    const std::pair<std::string, std::vector<std::string>> decoded[] = {
        {"#V2\na\\\\b\ntwo\\nlines\n", {"a\\b", "two\nlines"}},
        {"#V2\nback\\slash\\x\\\n", {"back\\slash\\x\\"}},  // unknown escapes kept as written
        {"#V2\n", {}},
        {"", {}},
        {"plain\\n\nentries\n", {"plain\\n", "entries"}},  // no "#V2": one entry per line, as is
        {"#V1\nx", {"#V1", "x"}},
        // Written with CRLF: the carriage return before each line feed is part of the line end.
        {"#V2\r\nwhoami\r\nback\\\\slash\r\n", {"whoami", "back\\slash"}},
        {"#V2\r\nlast\r", {"last"}},
        {"plain\r\n\r\n", {"plain", ""}},
        {"#V2\na\rb\n", {"a\rb"}},  // one inside an entry stays
    };
    for (const auto& [bytes, entries] : decoded) EXPECT_EQ(LineHistory::decode(bytes), entries) << bytes;
}

TEST(LineHistory, DuplicatesAndCap) {
    // Holds at most three entries, and the oldest goes when a fourth arrives: after a, b, a, c the
    // first a is gone.
    LineHistory h(3);
    EXPECT_TRUE(h.add("a"));
    // add refuses a line only when it equals the newest entry.
    EXPECT_FALSE(h.add("a"));
    EXPECT_TRUE(h.add("b"));
    EXPECT_TRUE(h.add("a"));  // equal to an older entry only
    EXPECT_TRUE(h.add("c"));
    EXPECT_EQ(h.entries(), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(LineHistory, SaveIsAtomicPrivateAndOnlyWhenChanged) {
    TempDir dir;
    const auto file = dir.path() / "history";
    LineHistory h;
    // Saving with nothing added succeeds without creating the file.
    ASSERT_TRUE(h.save(file));
    EXPECT_FALSE(std::filesystem::exists(file));  // nothing added yet

    h.add("login -u x");
    h.add("a\\b");
    ASSERT_TRUE(h.save(file));
    EXPECT_EQ(slurp(file), "#V2\nlogin -u x\na\\\\b\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The file is readable and writable by its owner only. It is also the only file in the
    // directory, so no temporary remains.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    // A cap of 2 still holds both loaded entries.
    LineHistory back(2);
    ASSERT_TRUE(back.load(file));
    EXPECT_EQ(back.entries(), (std::vector<std::string>{"login -u x", "a\\b"}));
    EXPECT_FALSE(back.dirty());
    // A file loaded and not changed is not rewritten.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read);
    // The file is now read-only, so success shows that save did not write: a loaded history that
    // was never changed is not dirty.
    EXPECT_TRUE(back.save(file));

    // Loading a missing file reports failure.
    EXPECT_FALSE(LineHistory().load(dir.path() / "missing"));
}

TEST(LineHistory, SaveFailingHalfWayLeavesTheOldFile) {
    TempDir dir;
    const auto file = dir.path() / "history";
    LineHistory h;
    h.add("old entry");
    ASSERT_TRUE(h.save(file));
    for (int i = 0; i < 200; ++i) h.add("entry number " + std::to_string(i));

    // The file size limit makes the write stop part of the way through.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // 100 bytes is enough for the old file but not for the 200 new entries.
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = h.save(file);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    // The limit and the handler were put back before this first assertion, which could otherwise
    // return with them still changed.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("write"), std::string::npos) << r.error();
    // The old file is untouched, and the history stays dirty.
    EXPECT_EQ(slurp(file), "#V2\nold entry\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left
    EXPECT_TRUE(h.dirty());
}

TEST(LineHistory, HostileFilesAreNotReadAndLeaveTheEntries) {
    TempDir dir;
    const auto fifo = dir.path() / "fifo";
    // Three kinds of file a load must not read: a FIFO, a path linked to /dev/zero, and a sparse
    // file one byte past kMaxFileBytes.
    ASSERT_TRUE(fakes::make_fifo(fifo));
    const auto zero = dir.path() / "zero";
    ASSERT_TRUE(fakes::link_to_dev_zero(zero));
    const auto big = dir.path() / "big";
    ASSERT_TRUE(fakes::make_sparse_file(big, LineHistory::kMaxFileBytes + 1));
    const std::pair<std::filesystem::path, std::string> cases[] = {
        {fifo, "not a regular file"},
        {zero, "not a regular file"},
        {big, "file is larger than 16777216 bytes"},
        {dir.path() / "missing", "No such file or directory"},
    };
    // Each failing load keeps the entry added before it. The error's missing flag is set only for
    // the file that does not exist.
    for (const auto& [path, reason] : cases) {
        LineHistory h;
        h.add("kept");
        std::expected<void, HistoryLoadError> r;
        ASSERT_TRUE(fakes::returns_without_blocking(fifo, [&] { r = h.load(path); })) << path;
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().text, "read history '" + path.string() + "': " + reason);
        EXPECT_EQ(r.error().missing, reason.starts_with("No such"));
        EXPECT_EQ(h.entries(), std::vector<std::string>{"kept"});
    }
    // At the limit the file is read.
    const auto full = dir.path() / "full";
    // A file of exactly kMaxFileBytes is accepted.
    ASSERT_TRUE(fakes::make_sparse_file(full, LineHistory::kMaxFileBytes));
    EXPECT_TRUE(LineHistory().load(full));
}

TEST(LineHistory, SaveNeverWritesThroughAPlantedLinkOrFifo) {
    TempDir dir;
    const auto victim = dir.path() / "victim";
    std::ofstream(victim) << "keep";
    const auto file = dir.path() / "history";
    // The history path is a symlink to another file. Save must replace the link with a regular
    // file rather than write into its target.
    std::filesystem::create_symlink(victim, file);
    // The temporary name an earlier version used: predictable from the process id.
    const auto fifo = dir.path() / ("history.tmp." + std::to_string(::getpid()));
    // Opening this FIFO for writing would block with no reader, so save runs inside
    // returns_without_blocking.
    ASSERT_TRUE(fakes::make_fifo(fifo));
    LineHistory h;
    h.add("whoami");
    std::expected<void, std::string> r;
    ASSERT_TRUE(fakes::returns_without_blocking(fifo, [&] { r = h.save(file); }));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    EXPECT_EQ(slurp(file), "#V2\nwhoami\n");

    // A FIFO at the history path itself is replaced, not waited on.
    const auto fifo_target = dir.path() / "fifo-history";
    ASSERT_TRUE(fakes::make_fifo(fifo_target));
    h.add("logout");
    ASSERT_TRUE(fakes::returns_without_blocking(fifo_target, [&] { r = h.save(fifo_target); }));
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(std::filesystem::is_regular_file(fifo_target));
    EXPECT_EQ(slurp(fifo_target), "#V2\nwhoami\nlogout\n");
}

TEST(LineEditor, ModeFromTerminalAndTerm) {
    using Mode = LineEditor::Mode;
    // Without a terminal the mode is Plain, whatever TERM says, and an empty TERM still edits. The
    // listed names give Dumb whatever their letter case, as DUMB and Emacs show.
    EXPECT_EQ(LineEditor::mode_for(false, "xterm"), Mode::Plain);
    EXPECT_EQ(LineEditor::mode_for(true, "xterm-256color"), Mode::Edit);
    EXPECT_EQ(LineEditor::mode_for(true, ""), Mode::Edit);
    for (const char* t : {"dumb", "DUMB", "cons25", "Emacs"}) EXPECT_EQ(LineEditor::mode_for(true, t), Mode::Dumb) << t;
}

}  // namespace
}  // namespace qel::tui
