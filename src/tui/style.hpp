/*
 * Defines the value types that describe how a cell looks: a Color that is either one of the named
 * kinds or an RGB triple, a five-bit set of modifiers, and a Style. A Style holds two optional
 * colours and two modifier sets, one to add and one to remove. Every Style builder returns a
 * changed copy, so styles are built by chaining calls. patch merges one style onto another, and
 * the stacking of widget, line and span styles is done with it.
 */
#pragma once
// Colours, text modifiers and styles of terminal cells. A `Style` is a patch: unset colours
// and modifiers leave a cell's own as they are, so styles of a widget, a line and a span
// stack in that order.

#include <cstdint>
#include <optional>

namespace qel::tui {

class Color {
public:
    // The sixteen terminal colours by their usual names; Reset is the terminal's default.
    enum class Kind : std::uint8_t {
        Reset,
        Black,
        Red,
        Green,
        Yellow,
        Blue,
        Magenta,
        Cyan,
        Gray,
        DarkGray,
        LightRed,
        LightGreen,
        LightYellow,
        LightBlue,
        LightMagenta,
        LightCyan,
        White,
        // Only the private rgb constructor sets this kind; r, g and b carry meaning only for it.
        Rgb,
    };

    constexpr Color() = default;
    constexpr Color(Kind kind) : kind_(kind) {}  // NOLINT: named colours convert implicitly
    static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Color(r, g, b); }

    static const Color Reset, Black, Red, Green, Yellow, Blue, Magenta, Cyan, Gray, DarkGray, LightRed,
        LightGreen, LightYellow, LightBlue, LightMagenta, LightCyan, White;

    constexpr Kind kind() const { return kind_; }
    constexpr std::uint8_t r() const { return r_; }
    constexpr std::uint8_t g() const { return g_; }
    constexpr std::uint8_t b() const { return b_; }
    // All four fields are compared; named kinds keep r, g and b at zero, so two colours of the
    // same kind are equal.
    friend constexpr bool operator==(const Color&, const Color&) = default;

private:
    constexpr Color(std::uint8_t r, std::uint8_t g, std::uint8_t b) : kind_(Kind::Rgb), r_(r), g_(g), b_(b) {}

    // A default Color is Reset, the terminal's own colour.
    Kind kind_ = Kind::Reset;
    std::uint8_t r_ = 0;
    std::uint8_t g_ = 0;
    std::uint8_t b_ = 0;
};

inline constexpr Color Color::Reset{Kind::Reset};
inline constexpr Color Color::Black{Kind::Black};
inline constexpr Color Color::Red{Kind::Red};
inline constexpr Color Color::Green{Kind::Green};
inline constexpr Color Color::Yellow{Kind::Yellow};
inline constexpr Color Color::Blue{Kind::Blue};
inline constexpr Color Color::Magenta{Kind::Magenta};
inline constexpr Color Color::Cyan{Kind::Cyan};
inline constexpr Color Color::Gray{Kind::Gray};
inline constexpr Color Color::DarkGray{Kind::DarkGray};
inline constexpr Color Color::LightRed{Kind::LightRed};
inline constexpr Color Color::LightGreen{Kind::LightGreen};
inline constexpr Color Color::LightYellow{Kind::LightYellow};
inline constexpr Color Color::LightBlue{Kind::LightBlue};
inline constexpr Color Color::LightMagenta{Kind::LightMagenta};
inline constexpr Color Color::LightCyan{Kind::LightCyan};
inline constexpr Color Color::White{Kind::White};

// Each modifier is a single bit, so sets combine with | and fit in the low five bits.
enum class Modifier : std::uint8_t {
    None = 0,
    Bold = 1 << 0,
    Dim = 1 << 1,
    Italic = 1 << 2,
    Underlined = 1 << 3,
    Reversed = 1 << 4,
};

constexpr Modifier operator|(Modifier a, Modifier b) {
    return static_cast<Modifier>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr Modifier operator&(Modifier a, Modifier b) {
    return static_cast<Modifier>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
// The mask keeps the complement inside the five defined bits: ~Bold is 0x1e, not 0xfe, so it
// cannot plant unused bits in a set.
constexpr Modifier operator~(Modifier a) { return static_cast<Modifier>(~static_cast<std::uint8_t>(a) & 0x1f); }
// This is true only when every bit of m is in set; has(x, None) is false, not trivially true.
constexpr bool has(Modifier set, Modifier m) { return (set & m) == m && m != Modifier::None; }

class Style {
public:
    constexpr Style() = default;

    constexpr Style fg(Color c) const {
        Style s = *this;
        s.fg_ = c;
        return s;
    }
    constexpr Style bg(Color c) const {
        Style s = *this;
        s.bg_ = c;
        return s;
    }
    // Adding also clears the same bits from the removal set, so a modifier is never both added and
    // removed: Style().remove_modifier(Bold).bold() ends with add=Bold and sub=None.
    constexpr Style add_modifier(Modifier m) const {
        Style s = *this;
        s.add_ = s.add_ | m;
        s.sub_ = s.sub_ & ~m;
        return s;
    }
    // This mirrors add_modifier, so a later removal cancels an earlier add of the same bit.
    constexpr Style remove_modifier(Modifier m) const {
        Style s = *this;
        s.sub_ = s.sub_ | m;
        s.add_ = s.add_ & ~m;
        return s;
    }
    constexpr Style bold() const { return add_modifier(Modifier::Bold); }
    constexpr Style reversed() const { return add_modifier(Modifier::Reversed); }
    constexpr Style dim() const { return add_modifier(Modifier::Dim); }
    constexpr Style italic() const { return add_modifier(Modifier::Italic); }
    constexpr Style underlined() const { return add_modifier(Modifier::Underlined); }

    // `other` laid over this style: its set colours win, its modifiers are added or removed.
    constexpr Style patch(const Style& other) const {
        Style s = *this;
        // An empty colour in other leaves this one as it is; a set Reset still overrides it.
        if (other.fg_) s.fg_ = other.fg_;
        if (other.bg_) s.bg_ = other.bg_;
        // other's removals strike this style's additions before other's additions go on. For
        // example, add=Bold|Italic patched with sub=Italic, add=Dim gives add=Bold|Dim.
        s.add_ = (s.add_ & ~other.sub_) | other.add_;
        // The same is done for removals, which keeps add and sub disjoint whenever both inputs
        // are.
        s.sub_ = (s.sub_ & ~other.add_) | other.sub_;
        return s;
    }

    constexpr std::optional<Color> foreground() const { return fg_; }
    constexpr std::optional<Color> background() const { return bg_; }
    constexpr Modifier added() const { return add_; }
    constexpr Modifier removed() const { return sub_; }
    friend constexpr bool operator==(const Style&, const Style&) = default;

private:
    // Empty means the cell keeps its colour; a value, including Reset, replaces it.
    std::optional<Color> fg_;
    std::optional<Color> bg_;
    Modifier add_ = Modifier::None;
    Modifier sub_ = Modifier::None;
};

}  // namespace qel::tui
