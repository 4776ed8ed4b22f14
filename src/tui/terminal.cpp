/*
 * Runs the Terminal frame cycle. create sizes both buffers from the backend. begin_frame either
 * resizes both buffers or blanks the one to be drawn, and end_frame sends the diff and swaps the
 * buffers.
 */
#include "tui/terminal.hpp"

namespace qel::tui {

std::expected<Terminal, TuiError> Terminal::create(std::unique_ptr<Backend> backend) {
    auto size = backend->size();
    if (!size) return std::unexpected(size.error());
    Terminal t(std::move(backend));
    t.current_.resize(size->width, size->height);
    t.next_.resize(size->width, size->height);
    return t;
}

std::expected<void, TuiError> Terminal::begin_frame() {
    auto size = backend_->size();
    if (!size) return std::unexpected(size.error());
    if (size->width != current_.width() || size->height != current_.height()) {
        current_.resize(size->width, size->height);
        next_.resize(size->width, size->height);
        full_redraw_ = true;
    } else {
        // With an unchanged size, only the buffer to be drawn is blanked; current_ still holds
        // what the screen shows.
        next_.reset();
    }
    return {};
}

std::expected<void, TuiError> Terminal::end_frame() {
    auto fail = [this](const TuiError& e) -> std::expected<void, TuiError> {
        // What reached the screen is unknown now: repaint everything next time.
        full_redraw_ = true;
        return std::unexpected(e);
    };
    if (full_redraw_) {
        if (auto r = backend_->clear(); !r) return fail(r.error());
        // Once the screen is cleared, current_ is blanked too, so the diff sends every cell of the
        // new frame that is not blank.
        current_.reset();
    }
    const auto updates = current_.diff(next_);
    if (auto r = backend_->draw(updates); !r) return fail(r.error());
    if (auto r = backend_->flush(); !r) return fail(r.error());
    // The frame just sent becomes current_; the old one is blanked at the next begin_frame.
    std::swap(current_, next_);
    full_redraw_ = false;
    return {};
}

}  // namespace qel::tui
