#pragma once
// Terminal input events and the decoder that turns the bytes of a terminal in raw mode
// into them.
//
// The decoder is a pure state machine: bytes and the instant they were read go in, events
// come out. A lone Esc cannot be told from the start of an escape sequence by its byte, so
// an incomplete sequence waits for more bytes at most `esc_timeout` (30 ms by default);
// when that passes it is taken as typed: ESC alone is Esc, ESC and one byte is Alt with
// that key, anything longer is dropped. Mouse reports (X10 and SGR 1006) become mouse
// events, never characters; other sequences the decoder does not know are dropped whole.
// The legacy terminal protocol reports key presses only, so every key event is a press.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qel::tui {

enum class KeyCode : std::uint8_t {
    Char,
    Enter,
    Tab,
    BackTab,  // Shift-Tab
    Backspace,
    Esc,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Delete,
    F,  // function key, number in `f`
};

enum class KeyModifiers : std::uint8_t { None = 0, Shift = 1, Alt = 2, Ctrl = 4 };
constexpr KeyModifiers operator|(KeyModifiers a, KeyModifiers b) {
    return static_cast<KeyModifiers>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool has(KeyModifiers set, KeyModifiers m) {
    return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(m)) != 0;
}

struct KeyEvent {
    KeyCode code = KeyCode::Char;
    char32_t ch = 0;      // Char: the character (a letter typed with Ctrl is its lower case)
    std::uint8_t f = 0;   // F: 1 to 12
    KeyModifiers modifiers = KeyModifiers::None;

    static KeyEvent character(char32_t c, KeyModifiers m = KeyModifiers::None) { return {KeyCode::Char, c, 0, m}; }
    static KeyEvent key(KeyCode code, KeyModifiers m = KeyModifiers::None) { return {code, 0, 0, m}; }
    static KeyEvent function(std::uint8_t n, KeyModifiers m = KeyModifiers::None) { return {KeyCode::F, 0, n, m}; }

    bool is_char(char32_t c) const { return code == KeyCode::Char && ch == c; }
    bool is_ctrl(char32_t c) const { return is_char(c) && has(modifiers, KeyModifiers::Ctrl); }
    bool no_modifiers() const { return modifiers == KeyModifiers::None; }
    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

enum class MouseKind : std::uint8_t { Down, Up, Drag, Moved, ScrollUp, ScrollDown, ScrollLeft, ScrollRight };
enum class MouseButton : std::uint8_t { None, Left, Middle, Right };

struct MouseEvent {
    MouseKind kind = MouseKind::Down;
    MouseButton button = MouseButton::None;
    std::uint16_t column = 0;  // from 0
    std::uint16_t row = 0;     // from 0
    KeyModifiers modifiers = KeyModifiers::None;
    friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

struct ResizeEvent {
    std::uint16_t columns = 0;
    std::uint16_t rows = 0;
    friend bool operator==(const ResizeEvent&, const ResizeEvent&) = default;
};

using Event = std::variant<KeyEvent, MouseEvent, ResizeEvent>;

// Readable forms for logs and tests: "a", "Ctrl+c", "Alt+Shift+X", "Up", "Shift+BackTab",
// "F5", "Mouse(Down Left 3,4)", "Resize(80x24)".
std::string to_string(const KeyEvent& key);
std::string to_string(const Event& event);

class KeyDecoder {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kDefaultEscTimeout{30};

    explicit KeyDecoder(std::chrono::milliseconds esc_timeout = kDefaultEscTimeout) : timeout_(esc_timeout) {}

    // Decodes `bytes` read at `now`, appending finished events to `out`. A sequence left
    // incomplete by an earlier read whose time-out has passed by `now` is settled first.
    void feed(std::string_view bytes, Clock::time_point now, std::vector<Event>& out);
    // When an incomplete sequence waits: the instant at which it will be taken as typed.
    std::optional<Clock::time_point> deadline() const;
    // Settles an incomplete sequence whose time-out has passed by `now`.
    void expire(Clock::time_point now, std::vector<Event>& out);

private:
    void settle(std::vector<Event>& out);

    std::chrono::milliseconds timeout_;
    std::string pending_;
    Clock::time_point last_byte_{};
    bool skipping_ = false;
};

}  // namespace qel::tui
