#pragma once
// A box around other widgets: borders on any of its four sides and a title drawn into the
// top border, starting after the corner and cut where the top border ends.

#include "tui/buffer.hpp"
#include "tui/style.hpp"
#include "tui/text.hpp"

#include <cstdint>
#include <optional>

namespace qel::tui {

enum class Borders : std::uint8_t {
    None = 0,
    Top = 1 << 0,
    Right = 1 << 1,
    Bottom = 1 << 2,
    Left = 1 << 3,
    All = 0x0f,
};
constexpr Borders operator|(Borders a, Borders b) {
    return static_cast<Borders>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool has(Borders set, Borders b) {
    return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(b)) != 0;
}

enum class BorderType : std::uint8_t { Plain, Rounded, Double, Thick };

class Block {
public:
    Block() = default;
    // The common case: borders on all sides and a title.
    static Block bordered(Line title = {}) {
        Block b;
        b.borders_ = Borders::All;
        b.title_ = std::move(title);
        return b;
    }

    Block& borders(Borders b) { borders_ = b; return *this; }
    Block& border_type(BorderType t) { type_ = t; return *this; }
    Block& border_style(Style s) { border_style_ = s; return *this; }
    Block& style(Style s) { style_ = s; return *this; }
    Block& title(Line t) { title_ = std::move(t); return *this; }
    Block& title_style(Style s) { title_style_ = s; return *this; }

    // The area left inside the borders.
    Rect inner(Rect area) const;
    void render(Rect area, Buffer& buf) const;

private:
    Borders borders_ = Borders::None;
    BorderType type_ = BorderType::Plain;
    Style border_style_;
    Style style_;
    Style title_style_;
    Line title_;
};

// How a widget's drawing starts: `area` clipped to the buffer and filled with `style`, then the
// block, when there is one, drawn around it. Returns the area left for the widget's contents,
// empty when nothing is left.
Rect render_widget_frame(Rect area, Buffer& buf, Style style, const std::optional<Block>& block);

}  // namespace qel::tui
