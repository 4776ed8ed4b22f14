/*
 * Holds the series criteria form as one focus index over a mode flag and eight text buffers, and
 * turns its contents into a plan. Focus 0 is the mode and 1 to 8 pick a buffer, so typing and
 * backspacing act on whichever buffer is focused, a character at a time in UTF-8.
 * open_criteria_editor seeds the buffers from a MonitorPlan and a column list. validate_criteria
 * trims and checks the texts in field order, stops at the first failure, and on success copies the
 * base plan with the edited values laid over it.
 */
#include "cli/cmd/backtest_monitor/criteria_form.hpp"

#include "text/trim.hpp"
#include "text/utf8.hpp"
#include "tui/unicode.hpp"
#include "text/quoted_input.hpp"

#include <fmt/format.h>

#include <charconv>

namespace qel::cli {

namespace {

// Accepts one optional leading '+' followed by nothing but digits, so "", " 5", "-1" and "++5" all
// give nullopt. Values past the 32-bit range make from_chars report an error, so "4294967296" is
// rejected while "+42" gives 42.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint32_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

// Splits on commas, trims each piece and drops the empty ones, so " a, ,b," gives {"a","b"}. On
// the last piece comma is npos, and substr(0, npos) takes the rest of the text.
std::vector<std::string> split_fields(std::string_view text) {
    std::vector<std::string> out;
    while (true) {
        const auto comma = text.find(',');
        std::string piece(text::trim_ascii_space(text.substr(0, comma)));
        if (!piece.empty()) out.push_back(std::move(piece));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace

void append_char(std::string& text, char32_t ch) { text::append_utf8(text, ch); }

// Continuation bytes have the bit pattern 10xxxxxx. For "né" (6E C3 A9) the walk steps from A9 to
// C3 and erases from index 1, leaving "n". It stops at index 0, so a text made only of
// continuation bytes is emptied.
void pop_char(std::string& text) {
    if (text.empty()) return;
    std::size_t i = text.size() - 1;
    // Back over continuation bytes to the character's first byte.
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    text.erase(i);
}

// Focus 1 to 8 map to the buffers in the same order as CRITERIA_FIELD_LABELS. Focus 0 (the mode)
// and any other value give nullptr, so every caller has to check the result.
std::string* CriteriaEditor::focused_text() {
    switch (focus) {
        case 1: return &market;
        case 2: return &code;
        case 3: return &qualified_name;
        case 4: return &namespace_name;
        case 5: return &granularity;
        case 6: return &fields;
        case 7: return &from;
        case 8: return &to;
        default: return nullptr;
    }
}

// Reuses the non-const overload, which only returns a member's address and changes nothing.
const std::string* CriteriaEditor::focused_text() const { return const_cast<CriteriaEditor*>(this)->focused_text(); }

// The returned views point into this editor's strings and stay valid only until those strings
// change. A field past 8 gives an empty view.
std::string_view CriteriaEditor::value(std::size_t field) const {
    switch (field) {
        case 0: return query ? "query" : "subscribe";
        case 1: return market;
        case 2: return code;
        case 3: return qualified_name;
        case 4: return namespace_name;
        case 5: return granularity;
        case 6: return fields;
        case 7: return from;
        case 8: return to;
        default: return {};
    }
}

// With no text field focused, only a blank does anything: it flips between query and subscribe.
void CriteriaEditor::type_char(char32_t ch) {
    if (auto* text = focused_text()) {
        append_char(*text, ch);
    } else if (ch == U' ') {
        query = !query;
    }
}

void CriteriaEditor::delete_char() {
    if (auto* text = focused_text()) pop_char(*text);
}

void CriteriaEditor::toggle_mode() {
    if (focus == 0) query = !query;
}

// from and to stay empty and query stays false. The columns are joined with bare commas, so an
// empty column list leaves fields empty, which validation then rejects.
CriteriaEditor open_criteria_editor(const MonitorPlan& plan, const std::vector<std::string>& columns) {
    CriteriaEditor e;
    e.market = plan.market;
    e.code = plan.code;
    e.qualified_name = plan.qualified_name;
    e.namespace_name = plan.namespace_name;
    e.granularity = std::to_string(plan.granularity);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) e.fields += ',';
        e.fields += columns[i];
    }
    return e;
}

// The checks run in field order and the first failing one supplies the message. An invalid
// granularity is quoted through cut_quoted_input before it goes into the message.
std::expected<ValidatedCriteria, std::string> validate_criteria(const CriteriaEditor& editor, const MonitorPlan& base) {
    const std::string market(text::trim_ascii_space(editor.market));
    if (market.empty()) return std::unexpected("market must not be empty");
    const std::string code(text::trim_ascii_space(editor.code));
    if (code.empty()) return std::unexpected("code must not be empty");
    const std::string qualified_name(text::trim_ascii_space(editor.qualified_name));
    if (qualified_name.empty()) return std::unexpected("qualified-name must not be empty");
    const std::string namespace_name(text::trim_ascii_space(editor.namespace_name));
    if (namespace_name.empty()) return std::unexpected("namespace must not be empty");
    const std::string granularity_text(text::trim_ascii_space(editor.granularity));
    const auto granularity = parse_u32(granularity_text);
    if (!granularity) return std::unexpected(fmt::format("granularity '{}' is not a valid integer", text::cut_quoted_input(granularity_text)));
    // "0" parses as a number, so it needs its own check.
    if (*granularity == 0) return std::unexpected("granularity must be > 0");
    std::vector<std::string> fields = split_fields(editor.fields);
    if (fields.empty()) return std::unexpected("fields must list at least one column");

    ValidatedCriteria v;
    v.query = editor.query;
    // from and to are parsed only in query mode, so in subscribe mode their text is ignored even
    // when it is malformed. Each bound is parsed with its own second argument: 0 for from and
    // SV_OPEN_END_MS for to.
    if (editor.query) {
        auto from_ms = parse_time_ms(editor.from, 0);
        if (!from_ms) return std::unexpected(from_ms.error());
        auto to_ms = parse_time_ms(editor.to, SV_OPEN_END_MS);
        if (!to_ms) return std::unexpected(to_ms.error());
        // Equal bounds fail as well, so from = to = 1000 is rejected.
        if (*to_ms <= *from_ms) {
            return std::unexpected(fmt::format("query 'to' ({}) must be after 'from' ({})", *to_ms, *from_ms));
        }
        v.window = QueryWindow{*from_ms, *to_ms};
    }
    // Starting from a copy of base keeps every plan field the form does not edit. fields is copied
    // into the target before it is moved into v.fields, so these two lines must stay in this
    // order.
    v.target = base;
    v.target.market = market;
    v.target.code = code;
    v.target.qualified_name = qualified_name;
    v.target.namespace_name = namespace_name;
    v.target.granularity = *granularity;
    v.target.fields = fields;
    v.target.code_pinned = true;
    v.fields = std::move(fields);
    return v;
}

}  // namespace qel::cli
