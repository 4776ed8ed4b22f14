#pragma once
// A one-row tab bar: each title with its padding on either side, the divider between
// titles, the selected title (not its padding) in the highlight style.

#include "tui/block.hpp"
#include "tui/buffer.hpp"
#include "tui/text.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace qel::tui {

class Tabs {
public:
    explicit Tabs(std::vector<Line> titles) : titles_(std::move(titles)) {}

    Tabs& select(std::size_t index) { selected_ = index; return *this; }
    Tabs& block(Block b) { block_ = std::move(b); return *this; }
    Tabs& style(Style s) { style_ = s; return *this; }
    Tabs& highlight_style(Style s) { highlight_ = s; return *this; }
    Tabs& divider(Span d) { divider_ = std::move(d); return *this; }
    Tabs& padding(Span left, Span right) {
        pad_left_ = std::move(left);
        pad_right_ = std::move(right);
        return *this;
    }

    void render(Rect area, Buffer& buf) const;

private:
    std::vector<Line> titles_;
    std::optional<std::size_t> selected_;
    std::optional<Block> block_;
    Style style_;
    Style highlight_ = Style().reversed();
    Span divider_{"│"};
    Span pad_left_{" "};
    Span pad_right_{" "};
};

}  // namespace qel::tui
