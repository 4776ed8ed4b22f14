#pragma once
// The backend of a real terminal: changed cells become ANSI sequences (cursor moves only
// where a run of cells breaks, SGR only where the style changes) collected into one string
// and written with a single write per frame. The size comes from TIOCGWINSZ.

#include "tui/backend.hpp"

#include <span>
#include <string>

namespace qel::tui {

// Appends the sequences that paint `updates` onto a terminal whose attributes are at their
// defaults, and resets the attributes at the end. Continuation cells are painted by the
// wide cluster before them and produce nothing.
void encode_updates(std::string& out, std::span<const CellUpdate> updates);

class TerminalBackend final : public Backend {
public:
    // `fd` receives the frames; `size_fd` (default: `fd`) is asked for the window size.
    explicit TerminalBackend(int fd, int size_fd = -1) : fd_(fd), size_fd_(size_fd < 0 ? fd : size_fd) {}

    std::expected<Size, TuiError> size() const override;
    std::expected<void, TuiError> clear() override;
    std::expected<void, TuiError> draw(std::span<const CellUpdate> updates) override;
    std::expected<void, TuiError> flush() override;

private:
    int fd_;
    int size_fd_;
    std::string pending_;
};

// Writes all of `bytes` to `fd`, retrying after signals and waiting out a full
// non-blocking descriptor.
std::expected<void, TuiError> write_all(int fd, std::string_view bytes);

// The terminal's window size, or an Io error when `fd` has none.
std::expected<Size, TuiError> window_size(int fd);

}  // namespace qel::tui
