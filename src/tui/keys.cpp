/*
 * Decodes raw terminal bytes into key and mouse events, and formats events as readable text.
 * KeyDecoder::feed appends bytes to pending_ and calls parse repeatedly on the unread tail. parse
 * dispatches on the leading bytes to parse_plain, parse_csi or parse_ss3. Each of these returns a
 * Parsed that says whether more bytes are needed, how many bytes were consumed and which event, if
 * any, resulted. An incomplete tail stays in pending_ until more bytes arrive or expire and settle
 * decide it after the time-out, while skipping_ carries an overlong CSI across reads so its
 * remaining bytes are discarded.
 */
#include "tui/keys.hpp"

#include "text/control_chars.hpp"
#include "text/utf8.hpp"
#include "tui/unicode.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <array>

namespace qel::tui {
namespace {

constexpr char kEsc = '\x1b';
// Longest escape sequence kept while waiting for its end; longer ones are dropped.
constexpr std::size_t kMaxSequence = 32;

struct Parsed {
    bool complete = false;  // false: more bytes are needed
    std::size_t consumed = 0;
    std::optional<Event> event;
    bool overlong = false;  // a sequence too long to keep: the rest of it is skipped
};

// complete is false, so feed stops and keeps the bytes for the next read.
Parsed need_more() { return {}; }
Parsed done(std::size_t n) { return {true, n, std::nullopt}; }
Parsed done(std::size_t n, Event e) { return {true, n, std::move(e)}; }

// ASCII letters are checked directly. Other code points use the Unicode uppercase-letter category,
// so 'É' counts as uppercase.
bool is_upper(char32_t cp) {
    if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
    return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_LU;
}

// Uppercase characters carry Shift. For example, 'A' becomes Char 'A' with Shift, and 'a' has no
// modifiers.
KeyEvent typed(char32_t cp) {
    return KeyEvent::character(cp, is_upper(cp) ? KeyModifiers::Shift : KeyModifiers::None);
}

// One key that does not begin with ESC.
Parsed parse_plain(std::string_view s) {
    const auto c = static_cast<unsigned char>(s[0]);
    switch (c) {
    // In raw mode, Enter arrives as CR. Because of this case, 0x0d never reaches the Ctrl-letter
    // range below, and neither does 0x09 or 0x08.
    case 0x0d:
        return done(1, KeyEvent::key(KeyCode::Enter));
    case 0x09:
        return done(1, KeyEvent::key(KeyCode::Tab));
    case 0x7f:
    case 0x08:
        return done(1, KeyEvent::key(KeyCode::Backspace));
    case 0x00:
        return done(1, KeyEvent::character(U' ', KeyModifiers::Ctrl));
    default:
        break;
    }
    // Control bytes map to Ctrl with a lower-case letter. For example, 0x03 becomes 'a' + 2, which
    // is Ctrl+c.
    if (c >= 0x01 && c <= 0x1a) return done(1, KeyEvent::character(U'a' + (c - 1), KeyModifiers::Ctrl));
    // 0x1c to 0x1f become Ctrl with '4' to '7'. For example, 0x1d gives Ctrl+5.
    if (c >= 0x1c && c <= 0x1f) return done(1, KeyEvent::character(U'4' + (c - 0x1c), KeyModifiers::Ctrl));
    if (c < 0x80) return done(1, typed(c));

    // The lead byte fixes the UTF-8 length. Continuation bytes, C0, C1 and F5 to FF are rejected,
    // and only one byte is dropped.
    std::size_t len = 0;
    if (c >= 0xC2 && c <= 0xDF)
        len = 2;
    else if (c >= 0xE0 && c <= 0xEF)
        len = 3;
    else if (c >= 0xF0 && c <= 0xF4)
        len = 4;
    else
        return done(1);
    // Continuation bytes that are already present are checked before waiting. A bad one drops the
    // lead byte at once instead of waiting for more input.
    for (std::size_t i = 1; i < len && i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return done(1);
    if (s.size() < len) return need_more();
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(len),
                              &cp);
    // Any other result from utf8proc_iterate, including an error, drops only the lead byte, and
    // the following bytes are parsed again.
    if (n != static_cast<utf8proc_ssize_t>(len)) return done(1);
    // Characters that text::is_control accepts are consumed whole but produce no event.
    if (text::is_control(static_cast<char32_t>(cp))) return done(len);
    return done(len, typed(static_cast<char32_t>(cp)));
}

// These are xterm-style bits. For example, modifier parameter 5 becomes bits 4, which is Ctrl, and
// parameter 4 becomes bits 3, which is Shift+Alt.
KeyModifiers modifiers_from_bits(unsigned bits) {
    KeyModifiers m = KeyModifiers::None;
    if (bits & 1) m = m | KeyModifiers::Shift;
    if (bits & (2 | 8)) m = m | KeyModifiers::Alt;  // Alt, Meta
    if (bits & 4) m = m | KeyModifiers::Ctrl;
    return m;
}

// Parameters of a CSI sequence: decimal numbers separated by ';' (empty counts as absent).
struct Params {
    // Holds up to four parameters. A fifth one makes ok false.
    std::array<unsigned, 4> value{};
    std::array<bool, 4> present{};
    std::size_t count = 0;
    bool ok = true;
};

// For example, "1;5" gives values {1, 5}, both present, with count 2. "" gives one absent
// parameter, and ";" gives two absent ones.
Params parse_params(std::string_view text) {
    Params p;
    std::size_t i = 0;
    for (;;) {
        if (p.count == p.value.size()) {
            p.ok = false;
            return p;
        }
        unsigned v = 0;
        bool any = false;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // Values are clamped to 100000, so a long run of digits cannot overflow unsigned.
            v = std::min<unsigned>(v * 10 + static_cast<unsigned>(text[i] - '0'), 100000);
            any = true;
            ++i;
        }
        p.value[p.count] = v;
        p.present[p.count] = any;
        ++p.count;
        if (i == text.size()) return p;
        if (text[i] != ';') {
            p.ok = false;
            return p;
        }
        ++i;
    }
}

// Turns a 1-based coordinate into a 0-based one. 0 stays 0, and the result is capped at 65535.
std::uint16_t coordinate(unsigned one_based) { return static_cast<std::uint16_t>(one_based > 0 ? std::min(one_based - 1, 65535u) : 0); }

// In cb, the low two bits are the button, 4 is Shift, 8 is Alt and 16 is Ctrl, while 32 marks
// motion and 64 marks the wheel. These modifier bits are repacked into the layout
// modifiers_from_bits expects. For example, cb 35 is motion with button bits 3, which gives Moved
// with button None.
MouseEvent mouse_from(unsigned cb, unsigned x, unsigned y, bool release) {
    MouseEvent m;
    m.column = coordinate(x);
    m.row = coordinate(y);
    m.modifiers = modifiers_from_bits(((cb & 4) ? 1 : 0) | ((cb & 8) ? 2 : 0) | ((cb & 16) ? 4 : 0));
    const unsigned b = cb & 3;
    static constexpr MouseButton kButtons[] = {MouseButton::Left, MouseButton::Middle, MouseButton::Right,
                                               MouseButton::None};
    if (cb & 64) {
        static constexpr MouseKind kWheel[] = {MouseKind::ScrollUp, MouseKind::ScrollDown, MouseKind::ScrollLeft,
                                               MouseKind::ScrollRight};
        m.kind = kWheel[b];
    } else if (cb & 32) {
        m.button = kButtons[b];
        m.kind = b == 3 ? MouseKind::Moved : MouseKind::Drag;
    } else {
        m.button = kButtons[b];
        // In X10, button bits 3 mean release, and SGR uses the final 'm' for the same thing.
        m.kind = (release || b == 3) ? MouseKind::Up : MouseKind::Down;
    }
    return m;
}

// For example, 11 to 15 give F1 to F5 and 17 to 21 give F6 to F10. 16 and 22 give no key.
std::optional<Event> tilde_key(unsigned n, KeyModifiers m) {
    switch (n) {
    case 1:
    case 7:
        return KeyEvent::key(KeyCode::Home, m);
    case 2:
        return KeyEvent::key(KeyCode::Insert, m);
    case 3:
        return KeyEvent::key(KeyCode::Delete, m);
    case 4:
    case 8:
        return KeyEvent::key(KeyCode::End, m);
    case 5:
        return KeyEvent::key(KeyCode::PageUp, m);
    case 6:
        return KeyEvent::key(KeyCode::PageDown, m);
    default:
        break;
    }
    if (n >= 11 && n <= 15) return KeyEvent::function(static_cast<std::uint8_t>(n - 10), m);
    if (n >= 17 && n <= 21) return KeyEvent::function(static_cast<std::uint8_t>(n - 11), m);
    if (n >= 23 && n <= 24) return KeyEvent::function(static_cast<std::uint8_t>(n - 12), m);
    return std::nullopt;
}

// A complete CSI sequence: `body` is what lies between "ESC [" and the final byte.
std::optional<Event> csi_event(std::string_view body, char final) {
    // SGR mouse needs exactly three parameters. For example, "<0;10;5M" gives Left Down at column
    // 9, row 4.
    if (!body.empty() && body[0] == '<') {
        if (final != 'M' && final != 'm') return std::nullopt;
        Params p = parse_params(body.substr(1));
        if (!p.ok || p.count != 3) return std::nullopt;
        return mouse_from(p.value[0], p.value[1], p.value[2], final == 'm');
    }
    Params p = parse_params(body);
    if (!p.ok) return std::nullopt;
    // The modifier parameter is 1 plus the bits. For example, "1;5A" gives 5 - 1 = 4, which is
    // Ctrl+Up, while an absent or zero value gives no modifiers.
    const KeyModifiers m =
        p.count >= 2 && p.present[1] && p.value[1] > 0 ? modifiers_from_bits(p.value[1] - 1) : KeyModifiers::None;
    switch (final) {
    case 'A':
        return KeyEvent::key(KeyCode::Up, m);
    case 'B':
        return KeyEvent::key(KeyCode::Down, m);
    case 'C':
        return KeyEvent::key(KeyCode::Right, m);
    case 'D':
        return KeyEvent::key(KeyCode::Left, m);
    case 'H':
        return KeyEvent::key(KeyCode::Home, m);
    case 'F':
        return KeyEvent::key(KeyCode::End, m);
    case 'Z':
        // BackTab always carries Shift, whatever the parameter says.
        return KeyEvent::key(KeyCode::BackTab, m | KeyModifiers::Shift);
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
        return KeyEvent::function(static_cast<std::uint8_t>(final - 'P' + 1), m);
    case '~':
        // Without a key number, the sequence is dropped.
        if (p.count == 0 || !p.present[0]) return std::nullopt;
        return tilde_key(p.value[0], m);
    default:
        return std::nullopt;  // focus reports, paste markers and the like
    }
}

// "ESC [" ...
Parsed parse_csi(std::string_view s) {
    if (s.size() < 3) return need_more();
    // Each of the three raw bytes is offset by 32. For example, ESC [ M followed by three spaces
    // gives cb 0 at 0,0, which is Left Down.
    if (s[2] == 'M') {  // X10 mouse: three raw bytes follow
        if (s.size() < 6) return need_more();
        auto raw = [&](std::size_t i) {
            auto b = static_cast<unsigned char>(s[i]);
            return b >= 32 ? unsigned{b} - 32 : 0u;
        };
        return done(6, mouse_from(raw(3), raw(4), raw(5), false));
    }
    if (s[2] == '[') {  // Linux console F1..F5
        if (s.size() < 4) return need_more();
        // Any other fourth byte drops all four bytes.
        if (s[3] >= 'A' && s[3] <= 'E') return done(4, KeyEvent::function(static_cast<std::uint8_t>(s[3] - 'A' + 1)));
        return done(4);
    }
    for (std::size_t i = 2; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b >= 0x40 && b <= 0x7e) {
            auto body = s.substr(2, i - 2);
            // Intermediate bytes mark sequences no key sends.
            if (body.find_first_of(" !\"#$%&'()*+,-./") != std::string_view::npos) return done(i + 1);
            auto e = csi_event(body, static_cast<char>(b));
            return e ? done(i + 1, std::move(*e)) : done(i + 1);
        }
        // The partial sequence is dropped, but the breaking byte is left for the next parse, so an
        // ESC there starts a fresh sequence.
        if (b < 0x20 || b > 0x3f) return done(i);  // broken off: drop what came so far
        // After 32 bytes with no final byte, the sequence is consumed and marked overlong, and
        // feed then skips the rest of its bytes.
        if (i + 1 >= kMaxSequence) {
            Parsed p = done(i + 1);
            p.overlong = true;
            return p;
        }
    }
    return need_more();
}

// "ESC O" ...
Parsed parse_ss3(std::string_view s) {
    if (s.size() < 3) return need_more();
    const auto c = static_cast<unsigned char>(s[2]);
    // A control byte after ESC O is read as Alt with 'O'. Only two bytes are consumed, so the
    // control byte is parsed again.
    if (c < 0x20 || c == 0x7f) return done(2, KeyEvent::character(U'O', KeyModifiers::Alt | KeyModifiers::Shift));
    switch (c) {
    case 'A':
        return done(3, KeyEvent::key(KeyCode::Up));
    case 'B':
        return done(3, KeyEvent::key(KeyCode::Down));
    case 'C':
        return done(3, KeyEvent::key(KeyCode::Right));
    case 'D':
        return done(3, KeyEvent::key(KeyCode::Left));
    case 'H':
        return done(3, KeyEvent::key(KeyCode::Home));
    case 'F':
        return done(3, KeyEvent::key(KeyCode::End));
    case 'M':
        return done(3, KeyEvent::key(KeyCode::Enter));
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
        return done(3, KeyEvent::function(static_cast<std::uint8_t>(c - 'P' + 1)));
    default:
        // An unknown third byte drops all three bytes.
        return done(3);
    }
}

// s must be non-empty, and feed's loop ensures this.
Parsed parse(std::string_view s) {
    if (s[0] != kEsc) return parse_plain(s);
    if (s.size() < 2) return need_more();
    switch (s[1]) {
    case '[':
        return parse_csi(s);
    case 'O':
        return parse_ss3(s);
    case kEsc:
        // ESC ESC consumes one byte. The second ESC then starts the next parse.
        return done(1, KeyEvent::key(KeyCode::Esc));
    default:
        break;
    }
    Parsed p = parse_plain(s.substr(1));
    if (!p.complete) return p;
    p.consumed += 1;
    // std::get is valid because parse_plain only produces KeyEvent. If parse_plain gives no event,
    // two bytes are consumed with no event.
    if (p.event) {
        auto& k = std::get<KeyEvent>(*p.event);
        k.modifiers = k.modifiers | KeyModifiers::Alt;
    }
    return p;
}

const char* key_name(KeyCode c) {
    switch (c) {
    case KeyCode::Char: return "Char";
    case KeyCode::Enter: return "Enter";
    case KeyCode::Tab: return "Tab";
    case KeyCode::BackTab: return "BackTab";
    case KeyCode::Backspace: return "Backspace";
    case KeyCode::Esc: return "Esc";
    case KeyCode::Up: return "Up";
    case KeyCode::Down: return "Down";
    case KeyCode::Left: return "Left";
    case KeyCode::Right: return "Right";
    case KeyCode::Home: return "Home";
    case KeyCode::End: return "End";
    case KeyCode::PageUp: return "PageUp";
    case KeyCode::PageDown: return "PageDown";
    case KeyCode::Insert: return "Insert";
    case KeyCode::Delete: return "Delete";
    case KeyCode::F: return "F";
    }
    return "?";
}

const char* mouse_kind_name(MouseKind k) {
    switch (k) {
    case MouseKind::Down: return "Down";
    case MouseKind::Up: return "Up";
    case MouseKind::Drag: return "Drag";
    case MouseKind::Moved: return "Moved";
    case MouseKind::ScrollUp: return "ScrollUp";
    case MouseKind::ScrollDown: return "ScrollDown";
    case MouseKind::ScrollLeft: return "ScrollLeft";
    case MouseKind::ScrollRight: return "ScrollRight";
    }
    return "?";
}

const char* button_name(MouseButton b) {
    switch (b) {
    case MouseButton::None: return "None";
    case MouseButton::Left: return "Left";
    case MouseButton::Middle: return "Middle";
    case MouseButton::Right: return "Right";
    }
    return "?";
}

// The fixed order gives forms like "Alt+Shift+X".
std::string modifier_prefix(KeyModifiers m) {
    std::string s;
    if (has(m, KeyModifiers::Ctrl)) s += "Ctrl+";
    if (has(m, KeyModifiers::Alt)) s += "Alt+";
    if (has(m, KeyModifiers::Shift)) s += "Shift+";
    return s;
}

}  // namespace

std::string to_string(const KeyEvent& key) {
    std::string s = modifier_prefix(key.modifiers);
    if (key.code == KeyCode::Char) {
        // A space prints as "Space", so it stays visible in logs.
        if (key.ch == U' ')
            s += "Space";
        else
            text::append_utf8(s, key.ch);
    } else if (key.code == KeyCode::F) {
        s += fmt::format("F{}", key.f);
    } else {
        s += key_name(key.code);
    }
    return s;
}

std::string to_string(const Event& event) {
    if (const auto* k = std::get_if<KeyEvent>(&event)) return to_string(*k);
    if (const auto* m = std::get_if<MouseEvent>(&event))
        return fmt::format("Mouse({}{} {} {},{})", modifier_prefix(m->modifiers), mouse_kind_name(m->kind),
                           button_name(m->button), m->column, m->row);
    // The alternatives ruled out above leave ResizeEvent.
    const auto& r = std::get<ResizeEvent>(event);
    return fmt::format("Resize({}x{})", r.columns, r.rows);
}

void KeyDecoder::feed(std::string_view bytes, Clock::time_point now, std::vector<Event>& out) {
    if (bytes.empty()) return;
    // Settling first keeps a stale ESC apart from new bytes. For example, ESC at t0 and 'a' at t0
    // + 50 ms give Esc and then 'a', not Alt+a.
    expire(now, out);
    pending_.append(bytes);
    // The time-out is measured from the latest read, so every new byte extends the wait.
    last_byte_ = now;
    std::size_t pos = 0;
    while (pos < pending_.size()) {
        if (skipping_) {
            // The tail of an overlong sequence: parameter bytes, then its final byte.
            const auto b = static_cast<unsigned char>(pending_[pos]);
            if (b >= 0x20 && b <= 0x3f) {
                ++pos;
                continue;
            }
            skipping_ = false;
            // The final byte is consumed. Any other byte ends the skip and is parsed normally.
            if (b >= 0x40 && b <= 0x7e) ++pos;
            continue;
        }
        Parsed p = parse(std::string_view(pending_).substr(pos));
        // The incomplete tail from pos onward is kept for the next feed or for settle.
        if (!p.complete) break;
        if (p.event) out.push_back(std::move(*p.event));
        skipping_ = p.overlong;
        pos += p.consumed;
    }
    pending_.erase(0, pos);
    // A leftover longer than kMaxSequence is discarded rather than kept waiting.
    if (pending_.size() > kMaxSequence) pending_.clear();
}

std::optional<KeyDecoder::Clock::time_point> KeyDecoder::deadline() const {
    if (pending_.empty()) return std::nullopt;
    return last_byte_ + timeout_;
}

void KeyDecoder::expire(Clock::time_point now, std::vector<Event>& out) {
    if (!pending_.empty() && now >= last_byte_ + timeout_) settle(out);
}

// For example, a pending "ESC O" becomes parse_plain('O'), which is 'O' with Shift, and then gains
// Alt to give Alt+Shift+O. Anything three bytes or longer is dropped without an event.
void KeyDecoder::settle(std::vector<Event>& out) {
    if (pending_ == "\x1b") {
        out.push_back(KeyEvent::key(KeyCode::Esc));
    } else if (pending_.size() == 2 && pending_[0] == kEsc) {
        Parsed p = parse_plain(std::string_view(pending_).substr(1));
        if (p.complete && p.event) {
            auto& k = std::get<KeyEvent>(*p.event);
            k.modifiers = k.modifiers | KeyModifiers::Alt;
            out.push_back(std::move(*p.event));
        }
    }
    pending_.clear();
}

}  // namespace qel::tui
