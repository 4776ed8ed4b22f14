/*
 * Turns cell updates into ANSI escape text and does the POSIX terminal I/O. encode_updates walks
 * the updates while tracking the cursor and the attributes it last emitted. It writes a cursor
 * move or an SGR sequence only when a cell differs from that state. TerminalBackend appends this
 * text, and the clear sequences, to a pending string. flush writes that string in one go through
 * write_all, which handles partial writes, EINTR and a full non-blocking descriptor.
 */
#include "tui/terminal_backend.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qel::tui {
namespace {

// SGR parameter of a foreground colour; a background adds 10.
void append_color(std::string& params, Color c, bool background) {
    if (!params.empty()) params += ';';
    // Background codes are the foreground ones plus 10: Red is 31 as a foreground and 41 as a
    // background.
    const int shift = background ? 10 : 0;
    int code = 39;
    switch (c.kind()) {
    case Color::Kind::Reset: code = 39; break;
    case Color::Kind::Black: code = 30; break;
    case Color::Kind::Red: code = 31; break;
    case Color::Kind::Green: code = 32; break;
    case Color::Kind::Yellow: code = 33; break;
    case Color::Kind::Blue: code = 34; break;
    case Color::Kind::Magenta: code = 35; break;
    case Color::Kind::Cyan: code = 36; break;
    case Color::Kind::Gray: code = 37; break;
    case Color::Kind::DarkGray: code = 90; break;
    case Color::Kind::LightRed: code = 91; break;
    case Color::Kind::LightGreen: code = 92; break;
    case Color::Kind::LightYellow: code = 93; break;
    case Color::Kind::LightBlue: code = 94; break;
    case Color::Kind::LightMagenta: code = 95; break;
    case Color::Kind::LightCyan: code = 96; break;
    case Color::Kind::White: code = 97; break;
    case Color::Kind::Rgb:
        // This is true colour: 38;2;r;g;b for a foreground, 48;2;r;g;b for a background.
        fmt::format_to(std::back_inserter(params), "{};2;{};{};{}", 38 + shift, c.r(), c.g(), c.b());
        return;
    }
    fmt::format_to(std::back_inserter(params), "{}", code + shift);
}

void append_param(std::string& params, int n) {
    if (!params.empty()) params += ';';
    fmt::format_to(std::back_inserter(params), "{}", n);
}

struct ModifierCode {
    Modifier modifier;
    int code;
};
constexpr ModifierCode kModifierCodes[] = {
    {Modifier::Bold, 1}, {Modifier::Dim, 2}, {Modifier::Italic, 3}, {Modifier::Underlined, 4}, {Modifier::Reversed, 7},
};

}  // namespace

void encode_updates(std::string& out, std::span<const CellUpdate> updates) {
    Color fg = Color::Reset;
    Color bg = Color::Reset;
    Modifier mods = Modifier::None;
    // A start of -1 forces a cursor move before the first cell, since no position is known yet.
    int cursor_x = -1;
    int cursor_y = -1;
    bool wrote = false;
    std::string params;
    for (const auto& u : updates) {
        // Skipping a continuation cell leaves the cursor tracking untouched, because the wide cell
        // before it already advanced cursor_x past it.
        if (u.width == 0) continue;
        const Cell& c = *u.cell;
        // CUP takes 1-based row then column: cell x=0, y=0 becomes ESC[1;1H.
        if (u.x != cursor_x || u.y != cursor_y) fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", u.y + 1, u.x + 1);
        params.clear();
        // Attributes can only be switched off all together (SGR 0), then colours redone.
        if ((mods & ~c.modifier) != Modifier::None) {
            // The tracked state returns to defaults too. The loop below then re-adds every
            // modifier of the cell; going from Bold|Italic to Bold emits 0;1.
            append_param(params, 0);
            fg = Color::Reset;
            bg = Color::Reset;
            mods = Modifier::None;
        }
        for (const auto& mc : kModifierCodes)
            if (has(c.modifier, mc.modifier) && !has(mods, mc.modifier)) append_param(params, mc.code);
        mods = c.modifier;
        if (c.fg != fg) append_color(params, c.fg, false);
        if (c.bg != bg) append_color(params, c.bg, true);
        fg = c.fg;
        bg = c.bg;
        if (!params.empty()) {
            out += "\x1b[";
            out += params;
            out += 'm';
        }
        out += c.symbol;
        // The cursor moves on by the cell's width, so a cell at that x needs no move: a width-2
        // cell at x=4 leaves cursor_x at 6.
        cursor_x = u.x + u.width;
        cursor_y = u.y;
        wrote = true;
    }
    // This leaves the terminal at default attributes, the starting state that the next call
    // assumes.
    if (wrote) out += "\x1b[0m";
}

std::expected<Size, TuiError> window_size(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::unexpected(TuiError::io("ioctl(TIOCGWINSZ)", errno));
    // ws_col is the width and ws_row the height.
    return Size{ws.ws_col, ws.ws_row};
}

std::expected<void, TuiError> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full non-blocking descriptor is waited on with poll and no timeout, then the write is
        // tried again.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            // An interrupted poll simply goes back to write.
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return std::unexpected(TuiError::io("poll", errno));
            continue;
        }
        // A write of zero bytes is reported as EIO, so the loop cannot spin forever.
        return std::unexpected(TuiError::io("write", n < 0 ? errno : EIO));
    }
    return {};
}

std::expected<Size, TuiError> TerminalBackend::size() const { return window_size(size_fd_); }

std::expected<void, TuiError> TerminalBackend::clear() {
    // Attributes are reset first, so the erased screen takes default attributes.
    pending_ += "\x1b[0m\x1b[2J";
    return {};
}

std::expected<void, TuiError> TerminalBackend::draw(std::span<const CellUpdate> updates) {
    encode_updates(pending_, updates);
    return {};
}

std::expected<void, TuiError> TerminalBackend::flush() {
    if (pending_.empty()) return {};
    // Text that others left in stdio's buffer must not land in the middle of a frame.
    if (fd_ == STDOUT_FILENO) std::fflush(stdout);
    auto r = write_all(fd_, pending_);
    // Pending text is dropped even when the write fails; the Terminal repaints fully after a
    // failed frame.
    pending_.clear();
    return r;
}

}  // namespace qel::tui
