#pragma once
// Styled text: a `Span` is a run of text in one style, a `Line` a row of spans with a style
// of its own under them, `Text` a list of lines.

#include "tui/style.hpp"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::tui {

struct Span {
    std::string content;
    Style style;

    Span() = default;
    Span(std::string text, Style s = {}) : content(std::move(text)), style(s) {}  // NOLINT
    Span(const char* text, Style s = {}) : content(text), style(s) {}           // NOLINT
    Span(std::string_view text, Style s = {}) : content(text), style(s) {}      // NOLINT

    std::size_t width() const;
};

struct Line {
    std::vector<Span> spans;
    Style style;

    Line() = default;
    Line(std::string text, Style s = {}) : spans{Span(std::move(text))}, style(s) {}  // NOLINT
    Line(const char* text, Style s = {}) : spans{Span(text)}, style(s) {}             // NOLINT
    Line(std::string_view text, Style s = {}) : spans{Span(text)}, style(s) {}        // NOLINT
    Line(Span span) : spans{std::move(span)} {}                                       // NOLINT
    Line(std::vector<Span> parts, Style s = {}) : spans(std::move(parts)), style(s) {}  // NOLINT
    Line(std::initializer_list<Span> parts, Style s = {}) : spans(parts), style(s) {}

    std::size_t width() const;
};

struct Text {
    std::vector<Line> lines;

    Text() = default;
    Text(std::vector<Line> l) : lines(std::move(l)) {}  // NOLINT
    Text(std::initializer_list<Line> l) : lines(l) {}
    Text(Line line) : lines{std::move(line)} {}  // NOLINT

    // One line for each run of `text` between newlines, all in `style`.
    static Text raw(std::string_view text, Style style = {});
};

}  // namespace qel::tui
