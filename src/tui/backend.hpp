#pragma once
// Where finished frames go. The terminal hands a backend only the cells that changed since
// the previous frame; a backend may queue output until `flush`, which ends the frame.

#include "tui/buffer.hpp"
#include "tui/error.hpp"

#include <cstdint>
#include <expected>
#include <span>

namespace qel::tui {

struct Size {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    friend constexpr bool operator==(const Size&, const Size&) = default;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual std::expected<Size, TuiError> size() const = 0;
    // Blanks the whole screen.
    virtual std::expected<void, TuiError> clear() = 0;
    virtual std::expected<void, TuiError> draw(std::span<const CellUpdate> updates) = 0;
    virtual std::expected<void, TuiError> flush() = 0;
};

// A screen in memory: headless captures and tests. Its text is the capture form, one line
// per row with trailing blanks removed.
class MemoryBackend final : public Backend {
public:
    MemoryBackend(std::uint16_t width, std::uint16_t height) : screen_(width, height) {}

    std::expected<Size, TuiError> size() const override { return Size{screen_.width(), screen_.height()}; }
    std::expected<void, TuiError> clear() override {
        screen_.reset();
        return {};
    }
    std::expected<void, TuiError> draw(std::span<const CellUpdate> updates) override {
        for (const auto& u : updates) screen_.put_cell(u.x, u.y, *u.cell);
        return {};
    }
    std::expected<void, TuiError> flush() override { return {}; }

    // A new size: the next frame is drawn whole at that size.
    void resize(std::uint16_t width, std::uint16_t height) { screen_.resize(width, height); }
    const Buffer& screen() const { return screen_; }
    std::string to_text() const { return screen_.to_text(); }

private:
    Buffer screen_;
};

}  // namespace qel::tui
