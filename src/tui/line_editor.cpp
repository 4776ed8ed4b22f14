/*
 * Implements the console line editor: history kept in an escaped "#V2" file, a splitter that cuts
 * a byte stream into lines and refuses over-long ones, a gap buffer of code points, the key-driven
 * editing state, and the read loop. read_line picks the path by mode: Edit goes through read_edit,
 * which holds raw mode, feeds decoded key events through apply_keys into a fresh LineEditState and
 * polls standard input; Dumb and Plain go through read_plain, which takes lines from plain_lines_
 * and reads more only when it answers More. Bytes or keys read past the line being returned stay
 * in plain_lines_ or typeahead_ for the next call.
 */
#include "tui/line_editor.hpp"

#include "runtime/atomic_file.hpp"
#include "runtime/regular_file.hpp"
#include "text/control_chars.hpp"
#include "text/utf8.hpp"
#include "tui/unicode.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "tui/terminal_guard.hpp"

namespace qel::tui {

namespace {

// ASCII goes by isalnum; other code points count when their Unicode category is a letter or a
// number, so Alt-b and Alt-f stop at punctuation, symbols and marks.
bool is_word_char(char32_t c) {
    if (c < 0x80) return std::isalnum(static_cast<int>(c)) != 0;
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
           cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO || cat == UTF8PROC_CATEGORY_ND ||
           cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
}

// Only space and tab separate words for Ctrl-W, so "a/b.c" is erased as one word.
bool is_blank(char32_t c) { return c == U' ' || c == U'\t'; }

std::string errno_text(int err) { return std::strerror(err); }

// Bytes the code point takes in UTF-8, e.g. U+00E9 gives 2 and U+20AC gives 3; the line limit is
// checked with these counts, without encoding the line.
std::size_t utf8_length(char32_t c) {
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    if (c < 0x10000) return 3;
    return 4;
}

std::size_t utf8_length(std::u32string_view text) {
    std::size_t n = 0;
    for (char32_t c : text) n += utf8_length(c);
    return n;
}

}  // namespace

// ---- history ----

bool LineHistory::add(std::string entry) {
    // Only the newest entry is compared, so repeating an older command still adds it again.
    if (!entries_.empty() && entries_.back() == entry) return false;
    entries_.push_back(std::move(entry));
    // Keeps the newest max_ entries: with max_ 1000 and 1001 entries, the oldest one is erased.
    if (entries_.size() > max_) entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(max_));
    dirty_ = true;
    return true;
}

std::string LineHistory::encode(const std::vector<std::string>& entries) {
    // For example the entry a, line feed, b is written as a, backslash, n, b and then the line
    // feed that ends it, so each entry takes exactly one line of the file.
    std::string out = "#V2\n";
    for (const auto& e : entries) {
        for (char c : e) {
            if (c == '\\') {
                out += "\\\\";
            } else if (c == '\n') {
                out += "\\n";
            } else {
                out += c;
            }
        }
        out += '\n';
    }
    return out;
}

std::vector<std::string> LineHistory::decode(std::string_view bytes) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    // A last line without a line feed is still taken, and a final line feed yields no empty line:
    // "#V2\nab\n" gives the lines "#V2" and "ab".
    while (pos < bytes.size()) {
        const auto nl = bytes.find('\n', pos);
        auto end = nl == std::string_view::npos ? bytes.size() : nl;
        const std::size_t next = end + 1;
        if (end > pos && bytes[end - 1] == '\r') --end;
        lines.emplace_back(bytes.substr(pos, end - pos));
        pos = next;
    }
    // Without the header every line, empty ones included, is an entry as it stands, with no
    // unescaping.
    if (lines.empty() || lines.front() != "#V2") return lines;
    std::vector<std::string> entries;
    entries.reserve(lines.size() - 1);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        std::string entry;
        entry.reserve(line.size());
        for (std::size_t j = 0; j < line.size(); ++j) {
            // Only a backslash before a backslash or an n is an escape; any other backslash,
            // including one at the end of the line, is kept as written.
            if (line[j] == '\\' && j + 1 < line.size() && (line[j + 1] == '\\' || line[j + 1] == 'n')) {
                entry += line[j + 1] == 'n' ? '\n' : '\\';
                ++j;
            } else {
                entry += line[j];
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::expected<void, HistoryLoadError> LineHistory::load(const std::filesystem::path& path) {
    // The read is capped at kMaxFileBytes; the error's missing() tells apart a path with no file
    // yet.
    auto bytes = runtime::read_regular_file(path, kMaxFileBytes);
    if (!bytes) {
        return std::unexpected(HistoryLoadError{bytes.error().missing(),
                                                "read history '" + path.string() + "': " + bytes.error().reason()});
    }
    // entries_ is replaced only after a successful read, so a failed load leaves the old entries.
    entries_ = decode(*bytes);
    if (entries_.size() > max_) entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(max_));
    // The entries now come from the file, so nothing is pending for save.
    dirty_ = false;
    return {};
}

std::expected<void, std::string> LineHistory::save(const std::filesystem::path& path) {
    // A history never added to since the last load or save is not rewritten.
    if (!dirty_) return {};
    const std::string prefix = path.filename().string() + ".tmp.";
    // A non-zero error code means the replace failed; dirty_ stays set, so a later save tries
    // again.
    if (auto ec = runtime::replace_file_atomically(path, encode(entries_), prefix, 0600)) {
        return std::unexpected("write history '" + path.string() + "': " + ec.message());
    }
    dirty_ = false;
    return {};
}

// ---- editing ----

bool exceeds_line_limit(std::string_view line) {
    // The trailing carriage return is dropped before counting, so a CRLF line of exactly
    // kMaxLineBytes bytes passes.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line.size() > kMaxLineBytes;
}

bool has_inner_carriage_return(std::string_view line) {
    const auto cr = line.find('\r');
    // True only when some byte follows the first carriage return: "ab\r" is false, "a\rb" is true.
    return cr != std::string_view::npos && cr + 1 < line.size();
}

LineSplitter::Piece LineSplitter::next() {
    // The search starts past the bytes already scanned, so a long line fed in many blocks is not
    // searched again from its start each time.
    const auto nl = buffer_.find('\n', scanned_);
    if (nl == std::string::npos) {
        // Once the open line is past the limit its bytes are dropped and discarding continues
        // until its line feed, so buffer_ holds at most the limit plus one block.
        if (discarding_ || exceeds_line_limit(buffer_)) {
            buffer_.clear();
            discarding_ = true;
        }
        scanned_ = buffer_.size();
        return {Kind::More, {}};
    }
    // While discarding, the bytes before this line feed are the tail of a dropped line, so this
    // piece is TooLong whatever its length.
    const bool too_long = discarding_ || exceeds_line_limit(std::string_view(buffer_).substr(0, nl));
    Piece piece{too_long ? Kind::TooLong : Kind::Line, too_long ? std::string() : buffer_.substr(0, nl)};
    // The line feed goes with the line; scanned_ restarts at 0 because the bytes left have not
    // been searched yet.
    buffer_.erase(0, nl + 1);
    scanned_ = 0;
    discarding_ = false;
    return piece;
}

LineSplitter::Piece LineSplitter::finish() {
    const bool too_long = discarding_ || exceeds_line_limit(buffer_);
    // With nothing held and nothing being dropped the input ended on a line feed, which gives End
    // rather than an empty Line.
    Piece piece{too_long ? Kind::TooLong : buffer_.empty() ? Kind::End : Kind::Line,
                too_long ? std::string() : std::move(buffer_)};
    buffer_.clear();
    scanned_ = 0;
    discarding_ = false;
    return piece;
}

// Moves the gap so it starts at logical index at, shifting only the characters between the old and
// new place. Example: text_ "abcXXde" with gap_at_ 3 and gap_ 2 (line "abcde"); move_gap(1) copies
// "bc" to indices 3 and 4, leaving gap_at_ 1 and the line still "a" + "bcde".
void EditBuffer::move_gap(std::size_t at) {
    const auto base = text_.begin();
    if (at < gap_at_) {
        std::move_backward(base + static_cast<std::ptrdiff_t>(at), base + static_cast<std::ptrdiff_t>(gap_at_),
                           base + static_cast<std::ptrdiff_t>(gap_at_ + gap_));
    } else if (at > gap_at_) {
        // Moving right, the characters just after the gap are copied down to where the gap began.
        std::move(base + static_cast<std::ptrdiff_t>(gap_at_ + gap_), base + static_cast<std::ptrdiff_t>(at + gap_),
                  base + static_cast<std::ptrdiff_t>(gap_at_));
    }
    gap_at_ = at;
}

void EditBuffer::insert(std::size_t at, char32_t c) {
    if (gap_ == 0) {
        // Room doubles, so a long paste moves each code point a bounded number of times.
        const std::size_t room = std::max<std::size_t>(text_.size(), 64);
        text_.insert(gap_at_, room, U'\0');
        gap_ = room;
    }
    move_gap(at);
    // The character fills the first gap cell and the gap start moves past it.
    text_[gap_at_++] = c;
    --gap_;
}

void EditBuffer::erase(std::size_t from, std::size_t to) {
    // Erased characters are not removed from text_; the gap widens over them, so a later insert
    // reuses their cells. An empty range leaves everything as it was.
    if (from >= to) return;
    move_gap(from);
    gap_ += to - from;
}

void EditBuffer::assign(std::u32string text) {
    text_ = std::move(text);
    // The gap starts empty at the end; the first insert after it grows text_.
    gap_at_ = text_.size();
    gap_ = 0;
}

std::u32string EditBuffer::str(std::size_t from, std::size_t to) const {
    const std::u32string_view all(text_);
    // Three cases: the range lies wholly before the gap, wholly after it (indices shifted by
    // gap_), or across it, where both halves are joined.
    if (to <= gap_at_) return std::u32string(all.substr(from, to - from));
    if (from >= gap_at_) return std::u32string(all.substr(from + gap_, to - from));
    std::u32string out(all.substr(from, gap_at_ - from));
    out += all.substr(gap_at_ + gap_, to - gap_at_);
    return out;
}

std::string LineEditState::text() const { return text::encode_utf8(buffer_.str()); }

void LineEditState::set_text(std::string_view text) {
    std::u32string buffer;
    // Control characters are removed, so a history entry holding a line feed is recalled without
    // it.
    for (char32_t c : text::code_points(text)) {
        if (!text::is_control(c)) buffer.push_back(c);
    }
    set_buffer(std::move(buffer));
    // Recalled or replaced text holds no place where characters were dropped.
    dropped_.reset();
}

void LineEditState::set_buffer(std::u32string buffer) {
    // bytes_ is recomputed from the new text and the cursor goes to the end of it.
    bytes_ = utf8_length(buffer);
    buffer_.assign(std::move(buffer));
    cursor_ = buffer_.size();
}

std::size_t LineEditState::prev_boundary(std::size_t i) const {
    if (i == 0) return 0;
    --i;
    while (i > 0 && codepoint_width(buffer_[i]) == 0) --i;
    return i;
}

std::size_t LineEditState::next_boundary(std::size_t i) const {
    if (i >= buffer_.size()) return buffer_.size();
    ++i;
    while (i < buffer_.size() && codepoint_width(buffer_[i]) == 0) ++i;
    return i;
}

void LineEditState::insert(char32_t c) {
    const std::size_t n = utf8_length(c);
    // Over the limit the character is not stored; only its place is kept, and the span [first,
    // last] widens to take in the cursor.
    if (bytes_ + n > kMaxLineBytes) {
        if (dropped_) {
            dropped_->first = std::min(dropped_->first, cursor_);
            dropped_->last = std::max(dropped_->last, cursor_);
        } else {
            dropped_ = Dropped{cursor_, cursor_};
        }
        return;
    }
    buffer_.insert(cursor_, c);
    bytes_ += n;
    // Dropped characters at the cursor were typed before this one: they stay in front of it.
    if (dropped_) {
        // Only places after the cursor move. Example: dropped at 5 and cursor 5, typing puts the
        // new character at index 5 and the cursor at 6, while the place stays 5, before it.
        if (dropped_->first > cursor_) ++dropped_->first;
        if (dropped_->last > cursor_) ++dropped_->last;
    }
    ++cursor_;
}

void LineEditState::erase(std::size_t from, std::size_t to, Takes takes) {
    // This runs before the empty-range return: Ctrl-U at cursor 0 erases nothing, yet with start
    // and end both taken it still takes a dropped place at 0.
    if (dropped_) {
        auto taken = [&](std::size_t p) {
            return (takes.start ? from <= p : from < p) && (takes.end ? p <= to : p < to);
        };
        // The erased range is contiguous, so when both ends of the span are taken every place in
        // it is.
        if (taken(dropped_->first) && taken(dropped_->last)) {
            dropped_.reset();
        } else {
            // Some are left; the span closes up over the erased range and may grow no wider.
            auto moved = [&](std::size_t p) { return p <= from ? p : p >= to ? p - (to - from) : from; };
            dropped_ = Dropped{moved(dropped_->first), moved(dropped_->last)};
        }
    }
    if (from >= to) return;
    // Bytes are subtracted while the erased code points are still in buffer_.
    for (std::size_t i = from; i < to; ++i) bytes_ -= utf8_length(buffer_[i]);
    buffer_.erase(from, to);
    // For Delete and Ctrl-K from equals the cursor, so the cursor stays where it was.
    cursor_ = from;
}

void LineEditState::history_step(int direction) {
    if (history_ == nullptr) return;
    const std::size_t size = history_->size();
    if (direction < 0) {
        // browse_ equal to size is the line being typed; Up from the oldest entry or with an empty
        // history does nothing.
        if (browse_ == 0 || size == 0) return;
        if (browse_ >= size) {
            // Leaving the line being typed saves it with its dropped span, so Down can bring both
            // back.
            draft_ = buffer_.str();
            draft_dropped_ = dropped_;
        }
        // Example: with 3 entries and browse_ 3, Up saves the draft and shows entry 2; the min
        // keeps an index past the end from going further out of range.
        browse_ = std::min(browse_, size) - 1;
        set_text((*history_)[browse_]);
    } else {
        if (browse_ >= size) return;
        ++browse_;
        if (browse_ == size) {
            // The draft is restored with set_buffer, keeping its dropped span, which set_text
            // would reset.
            set_buffer(draft_);
            dropped_ = draft_dropped_;
        } else {
            set_text((*history_)[browse_]);
        }
    }
}

EditOutcome LineEditState::feed(const KeyEvent& key) {
    const bool ctrl = has(key.modifiers, KeyModifiers::Ctrl);
    const bool alt = has(key.modifiers, KeyModifiers::Alt);
    // Dropped characters follow the character typed before them: erasing that one takes them too,
    // whichever key erases it (so Backspace over a cut paste, or Delete up to it, ends the refusal).
    constexpr Takes kOneCharacter{.start = false, .end = true};
    switch (key.code) {
    case KeyCode::Enter: return EditOutcome::Accept;
    case KeyCode::Left: cursor_ = prev_boundary(cursor_); return EditOutcome::Continue;
    case KeyCode::Right: cursor_ = next_boundary(cursor_); return EditOutcome::Continue;
    case KeyCode::Home: cursor_ = 0; return EditOutcome::Continue;
    case KeyCode::End: cursor_ = buffer_.size(); return EditOutcome::Continue;
    case KeyCode::Up: history_step(-1); return EditOutcome::Continue;
    case KeyCode::Down: history_step(1); return EditOutcome::Continue;
    // At the start of the line prev_boundary gives 0, so the range is empty and nothing is taken.
    case KeyCode::Backspace: erase(prev_boundary(cursor_), cursor_, kOneCharacter); return EditOutcome::Continue;
    case KeyCode::Delete: erase(cursor_, next_boundary(cursor_), kOneCharacter); return EditOutcome::Continue;
    case KeyCode::Char: break;
    default: return EditOutcome::Continue;  // Tab, Esc, function keys: nothing (no completion)
    }
    // Ctrl and Alt together fall through to the check below and are ignored.
    if (ctrl && !alt) {
        switch (key.ch) {
        case U'a': cursor_ = 0; break;
        case U'e': cursor_ = buffer_.size(); break;
        case U'b': cursor_ = prev_boundary(cursor_); break;
        case U'f': cursor_ = next_boundary(cursor_); break;
        // Start is not taken, so characters dropped at the cursor stay; those at the end of the
        // line go.
        case U'k': erase(cursor_, buffer_.size(), {.start = false, .end = true}); break;
        case U'u': erase(0, cursor_, {.start = true, .end = true}); break;
        case U'w': {
            // Blanks before the cursor go first, then the non-blank run: "git log " with the
            // cursor at 8 erases [4, 8) and leaves "git ".
            std::size_t i = cursor_;
            while (i > 0 && is_blank(buffer_[i - 1])) --i;
            while (i > 0 && !is_blank(buffer_[i - 1])) --i;
            erase(i, cursor_, {.start = false, .end = true});
            break;
        }
        case U'h': erase(prev_boundary(cursor_), cursor_, kOneCharacter); break;
        case U'd':
            // Ctrl-D ends input only on an empty line; otherwise it deletes forward like Delete.
            if (buffer_.empty()) return EditOutcome::Eof;
            erase(cursor_, next_boundary(cursor_), kOneCharacter);
            break;
        case U'c': return EditOutcome::Interrupt;
        case U'l': return EditOutcome::ClearScreen;
        case U'p': history_step(-1); break;
        case U'n': history_step(1); break;
        case U'j':
        case U'm': return EditOutcome::Accept;
        default: break;
        }
        return EditOutcome::Continue;
    }
    if (alt && !ctrl) {
        // Both cases of the letter are taken, so Alt with Shift moves by words too.
        if (key.ch == U'b' || key.ch == U'B') {
            std::size_t i = cursor_;
            while (i > 0 && !is_word_char(buffer_[i - 1])) --i;
            while (i > 0 && is_word_char(buffer_[i - 1])) --i;
            cursor_ = i;
        } else if (key.ch == U'f' || key.ch == U'F') {
            std::size_t i = cursor_;
            while (i < buffer_.size() && !is_word_char(buffer_[i])) ++i;
            while (i < buffer_.size() && is_word_char(buffer_[i])) ++i;
            cursor_ = i;
        }
        return EditOutcome::Continue;
    }
    // Printable characters alone reach insert; remaining Ctrl+Alt chords and control characters
    // are ignored.
    if (ctrl || alt || text::is_control(key.ch)) return EditOutcome::Continue;
    insert(key.ch);
    return EditOutcome::Continue;
}

KeyBatch apply_keys(LineEditState& state, std::span<const Event> events) {
    KeyBatch batch;
    for (const Event& event : events) {
        // Every event is counted, non-key ones too, so consumed is where the unread events begin.
        ++batch.consumed;
        const auto* key = std::get_if<KeyEvent>(&event);
        if (key == nullptr) continue;
        const EditOutcome outcome = state.feed(*key);
        if (outcome == EditOutcome::Continue) {
            // Any Continue asks for a redraw, even a key that changed nothing.
            batch.redraw = true;
        } else if (outcome == EditOutcome::ClearScreen) {
            batch.clear = true;
            batch.redraw = true;
        } else {
            batch.end = outcome;
            // Keys after the ending one are left unapplied for the next read.
            break;
        }
    }
    return batch;
}

std::string LineEditState::render(std::string_view prompt, std::size_t columns) const {
    const std::size_t prompt_width = display_width(prompt);
    // The last column stays free so the terminal never wraps on its own.
    const std::size_t room = columns > prompt_width + 2 ? columns - prompt_width - 1 : 1;
    auto width = [&](std::size_t from, std::size_t to) {
        std::size_t w = 0;
        for (std::size_t i = from; i < to; ++i) w += static_cast<std::size_t>(codepoint_width(buffer_[i]));
        return w;
    };

    // The first visible cluster: as far back from the cursor as the room allows. Only the visible
    // part is measured, so a redraw costs the same however long the line.
    std::size_t start = cursor_;
    std::size_t before = 0;  // width from start to the cursor
    // Walks back one cluster at a time while the width from start to the cursor fits; a cluster
    // wider than the room leaves start at the cursor.
    while (start > 0) {
        const std::size_t prev = prev_boundary(start);
        const std::size_t w = width(prev, start);
        if (before + w > room) break;
        before += w;
        start = prev;
    }
    std::size_t end = start;
    std::size_t used = 0;
    // Filling starts at start, so used already includes `before`: with room 10 and the cursor at
    // the end of 30 one-column characters, start is 20 and the slice is [20, 30).
    while (end < buffer_.size()) {
        const std::size_t next = next_boundary(end);
        const std::size_t w = width(end, next);
        if (used + w > room) break;
        used += w;
        end = next;
    }

    std::string out = "\r";
    out += prompt;
    out += text::encode_utf8(buffer_.str(start, end));
    // Erase to the end of the row removes what a longer earlier draw left; the carriage return
    // puts the cursor at column 0 before moving it.
    out += "\x1b[K\r";
    const std::size_t column = prompt_width + before;
    // Skipped at column 0 because a cursor-forward with parameter 0 moves one cell.
    if (column > 0) out += "\x1b[" + std::to_string(column) + "C";
    return out;
}

// ---- terminal ----

LineEditor::Mode LineEditor::mode_for(bool stdin_is_tty, std::string_view term) {
    if (!stdin_is_tty) return Mode::Plain;
    std::string lower(term);
    // TERM is compared without regard to case, and only for a terminal on standard input.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "dumb" || lower == "cons25" || lower == "emacs") return Mode::Dumb;
    return Mode::Edit;
}

std::expected<LineEditor, std::string> LineEditor::create(std::string_view term, std::size_t max_history) {
    const Mode mode = mode_for(::isatty(STDIN_FILENO) == 1, term);
    if (mode == Mode::Edit) {
        termios probe{};
        // Only Edit mode probes the terminal, so a terminal whose settings cannot be read fails
        // here rather than at the first read.
        if (::tcgetattr(STDIN_FILENO, &probe) != 0) return std::unexpected(errno_text(errno));
    }
    return LineEditor(mode, max_history);
}

ReadResult LineEditor::read_line(std::string_view prompt) {
    if (mode_ == Mode::Edit) return read_edit(prompt);
    if (mode_ == Mode::Dumb) {
        // Flushing first puts earlier stdio output before the prompt, which is written to the
        // descriptor directly.
        std::fflush(stdout);
        std::string p(prompt);
        (void)!::write(STDOUT_FILENO, p.data(), p.size());
    }
    return read_plain();
}

ReadResult LineEditor::read_plain() {
    // Checks run in order: invalid UTF-8 is an Error, then an inner carriage return refuses the
    // line, then a final one is stripped.
    auto finished = [](std::string line) -> ReadResult {
        if (!text::is_valid_utf8(line)) return {ReadStatus::Error, {}, "stream did not contain valid UTF-8"};
        if (has_inner_carriage_return(line)) return {ReadStatus::CarriageReturn, {}, {}};
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return {ReadStatus::Line, std::move(line), {}};
    };
    for (;;) {
        // Lines already held from an earlier read are returned before anything more is read.
        LineSplitter::Piece piece = plain_lines_.next();
        if (piece.kind == LineSplitter::Kind::More) {
            char chunk[4096];
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR) continue;
                return {ReadStatus::Error, {}, errno_text(errno)};
            }
            if (n > 0) {
                plain_lines_.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
                continue;
            }
            // At end of input finish gives the last unterminated line, TooLong or End; later calls
            // read 0 bytes again and give End.
            piece = plain_lines_.finish();
        }
        switch (piece.kind) {
        case LineSplitter::Kind::TooLong: return {ReadStatus::TooLong, {}, {}};
        case LineSplitter::Kind::End: return {ReadStatus::Eof, {}, {}};
        // finish never gives More, so this case is a Line.
        default: return finished(std::move(piece.line));
        }
    }
}

namespace {

// Writes until all bytes are out, retrying on EINTR; any other error or a zero write drops the
// rest.
void write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::size_t terminal_columns() {
    winsize ws{};
    // A width of 0 counts as unknown; stdout is asked next and 80 columns is the fallback.
    if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

}  // namespace

ReadResult LineEditor::read_edit(std::string_view prompt) {
    // Flushing before raw mode puts pending stdio output ahead of the prompt.
    std::fflush(stdout);
    TerminalSetup setup;
    setup.tty_fd = STDIN_FILENO;
    setup.alternate_screen = false;
    setup.hide_cursor = false;
    setup.output_processing = true;
    auto guard = TerminalGuard::acquire(setup);
    if (!guard) return {ReadStatus::Error, {}, guard.error().message()};

    // A fresh state per read starts empty, with browsing set on the line being typed.
    LineEditState state(&history_.entries());
    write_fd(STDOUT_FILENO, state.render(prompt, terminal_columns()));

    // Keys left over from the previous read are applied before anything is read.
    std::vector<Event> events = std::move(typeahead_);
    typeahead_.clear();
    for (;;) {
        const KeyBatch batch = apply_keys(state, events);
        std::string screen;
        // Cursor home and clear the screen; the line is then drawn again at the top.
        if (batch.clear) screen += "\x1b[H\x1b[2J";
        // The line that Enter accepts is drawn once more below, with the cursor at its end.
        if (batch.redraw && batch.end != EditOutcome::Accept) screen += state.render(prompt, terminal_columns());
        if (batch.end) {
            // Events after the ending key become the typeahead of the next read.
            typeahead_.assign(events.begin() + static_cast<std::ptrdiff_t>(batch.consumed), events.end());
            switch (*batch.end) {
            case EditOutcome::Accept: {
                // The copy is drawn with its cursor at the end, so a line wider than the terminal
                // shows its last part.
                LineEditState shown = state;
                (void)shown.feed(KeyEvent::key(KeyCode::End));
                write_fd(STDOUT_FILENO, screen + shown.render(prompt, terminal_columns()) + "\r\n");
                // A line still holding dropped characters, or past the limit, is shown but
                // returned as TooLong.
                if (state.overflowed()) return {ReadStatus::TooLong, {}, {}};
                return {ReadStatus::Line, state.text(), {}};
            }
            case EditOutcome::Interrupt:
                write_fd(STDOUT_FILENO, screen + "^C\r\n");
                return {ReadStatus::Interrupted, {}, {}};
            default:
                write_fd(STDOUT_FILENO, screen + "\r\n");
                return {ReadStatus::Eof, {}, {}};
            }
        }
        if (!screen.empty()) write_fd(STDOUT_FILENO, screen);
        events.clear();

        int timeout = -1;
        if (auto deadline = decoder_.deadline()) {
            // poll waits no longer than the decoder's deadline, rounded up so it does not wake
            // early; a deadline already past gives 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - KeyDecoder::Clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return {ReadStatus::Error, {}, errno_text(errno)};
        }
        if (ready == 0) {
            // On timeout the decoder is asked for the keys it was holding; the next pass applies
            // them.
            decoder_.expire(KeyDecoder::Clock::now(), events);
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return {ReadStatus::Error, {}, errno_text(errno)};
        }
        // End of input discards the line being typed and ends on a new row.
        if (n == 0) {
            write_fd(STDOUT_FILENO, "\r\n");
            return {ReadStatus::Eof, {}, {}};
        }
        // Decoded events are applied on the next pass of the loop.
        decoder_.feed(std::string_view(chunk, static_cast<std::size_t>(n)), KeyDecoder::Clock::now(), events);
    }
}

}  // namespace qel::tui
