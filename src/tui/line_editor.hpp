#pragma once
// The console's line editor: a pure editing state machine (keys in, buffer, cursor and outcome
// out), the history with its file format, and the terminal loop that runs one read.
//
// The terminal is in raw mode only while a line is read; output processing stays on, so a line
// that another task prints meanwhile still starts at column 0. No alternate screen, the cursor
// stays visible, no completion. A line wider than the terminal scrolls sideways around the cursor.
//
// History file: the first line is "#V2", then one entry per line, oldest first; inside an entry a
// backslash is written "\\" and a line feed "\n". A file without the "#V2" line is read as one
// plain entry per line. A carriage return that ends a line is read as part of its line end (a file
// written with CRLF). Only a regular file of at most 16 MiB is read. Saving writes a new 0600
// file beside the old one, syncs it and renames it over, so a failed save leaves the old file whole
// and a link or FIFO planted at the path is replaced, never written through.

#include "tui/keys.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::tui {

struct HistoryLoadError {
    bool missing = false;  // no file at the path yet: nothing worth telling
    std::string text;      // "read history '{path}': {reason}"
};

class LineHistory {
public:
    static constexpr std::size_t kDefaultMaxEntries = 1000;
    static constexpr std::uint64_t kMaxFileBytes = 16 * 1024 * 1024;

    explicit LineHistory(std::size_t max_entries = kDefaultMaxEntries) : max_(max_entries) {}

    // Adds an entry unless it equals the newest one; drops the oldest beyond the cap. Returns
    // whether it was added.
    bool add(std::string entry);
    const std::vector<std::string>& entries() const { return entries_; }
    // An entry was added since the last load or save.
    bool dirty() const { return dirty_; }

    // Replaces the entries with the file's (the newest ones when there are more than the cap); on
    // failure the entries are left as they were.
    std::expected<void, HistoryLoadError> load(const std::filesystem::path& path);
    // Writes every entry; does nothing when nothing was added since the last load or save. Error:
    // "write history '{path}': {system message}".
    std::expected<void, std::string> save(const std::filesystem::path& path);

    static std::string encode(const std::vector<std::string>& entries);
    static std::vector<std::string> decode(std::string_view bytes);

private:
    std::size_t max_;
    std::vector<std::string> entries_;
    bool dirty_ = false;
};

enum class EditOutcome { Continue, Accept, Interrupt, Eof, ClearScreen };

// The longest line read, in bytes of UTF-8 without its line end. A longer line is refused whole:
// its bytes past the limit are not kept, and it is not split into several lines.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

// Whether a line without its line feed, or the part of one read so far, is past kMaxLineBytes. A
// carriage return at its end is the line end of CRLF input and does not count.
bool exceeds_line_limit(std::string_view line);

// Whether a line without its line feed holds a carriage return anywhere but at its end. Such a line
// is refused whole: a terminal showing it writes what follows the carriage return over what comes
// before, so what would run is not what the reader sees.
bool has_inner_carriage_return(std::string_view line);

// The lines of a byte stream, fed in blocks as they are read. A line past kMaxLineBytes is dropped
// as its bytes come, up to its line feed or the end of input, and comes back once as TooLong: no
// part of it is kept or handed back as a line, so what is held stays under the limit and a block.
class LineSplitter {
public:
    enum class Kind { Line, TooLong, More, End };
    struct Piece {
        Kind kind = Kind::More;
        std::string line;  // Line: without its line feed
    };

    void feed(std::string_view bytes) { buffer_.append(bytes); }
    // The next line of what was fed; More when none is complete yet.
    Piece next();
    // At the end of input, after next() said More: the last line (without a line feed), TooLong, or
    // End when nothing is left. A later feed starts afresh.
    Piece finish();

private:
    std::string buffer_;
    std::size_t scanned_ = 0;   // bytes of buffer_ known to hold no line feed
    bool discarding_ = false;   // the bytes of a line past the limit are being dropped
};

// The code points of a line, with the free room kept where the last edit was: typing or pasting
// anywhere costs what is inserted, not the length of the line after it.
class EditBuffer {
public:
    std::size_t size() const { return text_.size() - gap_; }
    bool empty() const { return size() == 0; }
    char32_t operator[](std::size_t i) const { return i < gap_at_ ? text_[i] : text_[i + gap_]; }
    void insert(std::size_t at, char32_t c);
    void erase(std::size_t from, std::size_t to);
    void assign(std::u32string text);
    std::u32string str(std::size_t from, std::size_t to) const;
    std::u32string str() const { return str(0, size()); }

private:
    void move_gap(std::size_t at);

    std::u32string text_;     // the line is text_[0, gap_at_) followed by text_[gap_at_ + gap_, end)
    std::size_t gap_at_ = 0;
    std::size_t gap_ = 0;
};

// One line being edited, in code points. The cursor never stops inside a character cluster of a
// base and its zero-width marks.
class LineEditState {
public:
    explicit LineEditState(const std::vector<std::string>* history = nullptr) : history_(history) {
        browse_ = history_ != nullptr ? history_->size() : 0;
    }

    // Characters typed past kMaxLineBytes are dropped; the line as typed still holds them, at the
    // place where they were typed, until an edit takes that place away.
    EditOutcome feed(const KeyEvent& key);

    std::string text() const;
    // The line as typed still holds characters dropped at the length limit, so it is longer than
    // the limit and Enter refuses it. Once edits have taken away every place where characters were
    // dropped (any erase of the character before it, Ctrl-U from after it, a recalled entry), the
    // line is what the buffer holds; an entry recalled from a history file written elsewhere may
    // itself be past the limit.
    bool overflowed() const { return dropped_.has_value() || bytes_ > kMaxLineBytes; }
    std::size_t cursor() const { return cursor_; }  // in code points

    // The bytes that redraw the line on the terminal's current row for a terminal `columns` wide:
    // carriage return, prompt, the visible part of the line, erase to the end, cursor placed.
    std::string render(std::string_view prompt, std::size_t columns) const;

private:
    // Where dropped characters stand: each at a place p in [first, last], between buffer_[p - 1]
    // and buffer_[p]. The cursor at such a place is after them, where typing left it.
    struct Dropped {
        std::size_t first = 0;
        std::size_t last = 0;
    };
    // Which places an erase of [from, to) takes with it: those inside always, the one at `from` or
    // at `to` as the key says (Ctrl-U takes all before the cursor, the one at it too; the other
    // erasing keys the one at `to`, after the last character they erase).
    struct Takes {
        bool start = false;
        bool end = false;
    };

    void set_text(std::string_view text);
    void set_buffer(std::u32string buffer);
    std::size_t prev_boundary(std::size_t i) const;
    std::size_t next_boundary(std::size_t i) const;
    void insert(char32_t c);
    void erase(std::size_t from, std::size_t to, Takes takes);
    void history_step(int direction);

    EditBuffer buffer_;
    std::size_t bytes_ = 0;  // UTF-8 length of buffer_
    std::optional<Dropped> dropped_;
    std::size_t cursor_ = 0;
    const std::vector<std::string>* history_;
    std::size_t browse_ = 0;  // index of the entry shown; history size = the line being typed
    std::u32string draft_;    // the line being typed, kept while browsing
    std::optional<Dropped> draft_dropped_;
};

// Keys applied to a line until one of them ends it: `end` is set by the key that ended it (Accept,
// Interrupt or Eof), `consumed` counts the keys taken, the ending one included. `redraw` tells that
// the line changed on screen, `clear` that the screen is to be cleared first (Ctrl-L). The terminal
// loop redraws once per batch of keys read, so a paste costs one redraw per read, not one per key.
struct KeyBatch {
    std::optional<EditOutcome> end;
    std::size_t consumed = 0;
    bool redraw = false;
    bool clear = false;
};
KeyBatch apply_keys(LineEditState& state, std::span<const Event> events);

// TooLong: the line was longer than kMaxLineBytes and is refused (`line` is empty). CarriageReturn:
// a plain line held a carriage return before its end (has_inner_carriage_return) and is refused.
enum class ReadStatus { Line, TooLong, CarriageReturn, Interrupted, Eof, Error };

struct ReadResult {
    ReadStatus status = ReadStatus::Eof;
    std::string line;   // Line: without its line feed
    std::string error;  // Error: what failed
};

class LineEditor {
public:
    enum class Mode {
        Edit,   // a terminal with editing
        Dumb,   // a terminal the editor does not drive (TERM dumb, cons25, emacs): prompt, plain read
        Plain,  // standard input is not a terminal: plain read, no prompt
    };

    // Chooses the mode from standard input and `term` (TERM's value, empty when unset); fails when
    // the terminal cannot be prepared.
    static std::expected<LineEditor, std::string> create(std::string_view term,
                                                         std::size_t max_history = LineHistory::kDefaultMaxEntries);
    static Mode mode_for(bool stdin_is_tty, std::string_view term);

    // Blocks until a line, a line over kMaxLineBytes (TooLong, its bytes read to its end and
    // dropped), Ctrl-C, end of input or an error. Keys typed after the accepted line are kept for
    // the next read.
    ReadResult read_line(std::string_view prompt);

    LineHistory& history() { return history_; }
    Mode mode() const { return mode_; }

private:
    LineEditor(Mode mode, std::size_t max_history) : mode_(mode), history_(max_history) {}
    ReadResult read_plain();
    ReadResult read_edit(std::string_view prompt);

    Mode mode_;
    LineHistory history_;
    LineSplitter plain_lines_;        // bytes read past the last plain line
    std::vector<Event> typeahead_;    // keys decoded past the last edited line
    KeyDecoder decoder_;
};

}  // namespace qel::tui
