#pragma once
// Lines of styled text in an area, optionally inside a block. Each line takes one row and
// is cut at the right edge (no wrapping); lines past the bottom are not drawn. The
// paragraph's style covers its whole area and a line's style its whole row, under the spans.

#include "tui/block.hpp"
#include "tui/buffer.hpp"
#include "tui/text.hpp"

#include <cstddef>
#include <optional>

namespace qel::tui {

class Paragraph {
public:
    Paragraph() = default;
    explicit Paragraph(Text text) : text_(std::move(text)) {}

    Paragraph& block(Block b) { block_ = std::move(b); return *this; }
    Paragraph& style(Style s) { style_ = s; return *this; }
    // Skips the first `lines` lines of the text.
    Paragraph& scroll(std::size_t lines) { scroll_ = lines; return *this; }

    void render(Rect area, Buffer& buf) const;

private:
    Text text_;
    std::optional<Block> block_;
    Style style_;
    std::size_t scroll_ = 0;
};

// Clears an area back to blank default cells: drawn first under a popup so that nothing
// of the screen below shows through.
struct Clear {
    void render(Rect area, Buffer& buf) const { buf.reset(area); }
};

}  // namespace qel::tui
