#pragma once
// Double-buffered drawing: each frame is drawn whole into a fresh buffer, compared with the
// previous one, and only the changed cells go to the backend. The size is asked of the
// backend before every frame; a new size, or a failed frame, makes the next frame redraw
// the whole screen.

#include "tui/backend.hpp"
#include "tui/buffer.hpp"
#include "tui/error.hpp"

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace qel::tui {

class Frame {
public:
    explicit Frame(Buffer& buffer) : buffer_(buffer) {}

    Rect area() const { return buffer_.area(); }
    Buffer& buffer() { return buffer_; }
    template <class Widget>
    void render(const Widget& widget, Rect area) {
        widget.render(area, buffer_);
    }

private:
    Buffer& buffer_;
};

class Terminal {
public:
    static std::expected<Terminal, TuiError> create(std::unique_ptr<Backend> backend);

    // Calls draw(Frame&) on a blank frame of the current size and sends the changes.
    template <class F>
    std::expected<void, TuiError> draw(F&& draw_frame) {
        if (auto r = begin_frame(); !r) return r;
        Frame frame(next_);
        std::forward<F>(draw_frame)(frame);
        return end_frame();
    }

    // The next frame repaints every cell.
    void invalidate() { full_redraw_ = true; }
    Backend& backend() { return *backend_; }
    // The frame last sent.
    const Buffer& current() const { return current_; }

private:
    explicit Terminal(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}
    std::expected<void, TuiError> begin_frame();
    std::expected<void, TuiError> end_frame();

    std::unique_ptr<Backend> backend_;
    Buffer current_;
    Buffer next_;
    bool full_redraw_ = true;
};

// Draws one frame of width x height on an in-memory screen and returns its text
// (the headless capture form).
template <class F>
std::string render_to_text(std::uint16_t width, std::uint16_t height, F&& draw_frame) {
    auto terminal = Terminal::create(std::make_unique<MemoryBackend>(width, height));
    // Neither step can fail on an in-memory screen.
    (void)terminal->draw(std::forward<F>(draw_frame));
    return static_cast<MemoryBackend&>(terminal->backend()).to_text();
}

}  // namespace qel::tui
