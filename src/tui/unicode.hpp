#pragma once
// Grapheme clusters and their display width, as the cell buffer sees text.
//
// Text is read as UTF-8; a malformed byte reads as U+FFFD. Every control character (C0,
// DEL and C1) reads as a blank, so text from a peer can never reach the terminal as an
// escape sequence. A cluster is as wide as its widest code point (utf8proc), at most 2;
// clusters of width 0 (a lone zero-width character) take no cell and are not drawn.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::tui {

class GraphemeCursor {
public:
    explicit GraphemeCursor(std::string_view text) : text_(text) {}

    // Reads the next cluster into `symbol` (valid until the next call) and its width.
    // Returns false at the end of the text.
    bool next(std::string_view& symbol, int& width);

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::string scratch_;
};

// Display width of `text` under the rules above (the cells it takes when written whole).
std::size_t display_width(std::string_view text);

// Width of one code point under the rules above (a control character counts as a blank).
int codepoint_width(char32_t cp);

}  // namespace qel::tui
