#pragma once
// The series criteria form shared by the monitor view's popup and the configure screen: nine
// fields (mode, then eight texts) edited in place, and their validation into the plan that a new
// series follower runs on.

#include "cli/cmd/backtest_monitor/criteria.hpp"
#include "cli/cmd/backtest_monitor/plan.hpp"

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

inline constexpr std::size_t CRITERIA_FIELD_COUNT = 9;
// Field labels in display order; field 0 (the mode) is not a text field.
inline constexpr std::array<std::string_view, CRITERIA_FIELD_COUNT> CRITERIA_FIELD_LABELS = {
    "mode", "market", "code", "qualified-name", "namespace", "granularity", "fields", "from", "to"};

struct CriteriaEditor {
    std::string market;
    std::string code;
    std::string qualified_name;
    std::string namespace_name;
    std::string granularity;
    std::string fields;
    std::string from;
    std::string to;
    std::optional<std::string> error;
    std::size_t focus = 0;
    bool query = false;

    // The focused text field; nullptr on the mode field.
    std::string* focused_text();
    const std::string* focused_text() const;
    // The value shown for field i: "query" or "subscribe" for the mode, else the text.
    std::string_view value(std::size_t field) const;

    void focus_next() { focus = (focus + 1) % CRITERIA_FIELD_COUNT; }
    void focus_previous() { focus = (focus + CRITERIA_FIELD_COUNT - 1) % CRITERIA_FIELD_COUNT; }
    // On the mode field a blank toggles the mode and anything else is ignored.
    void type_char(char32_t ch);
    void delete_char();
    // Only while the mode field has the focus.
    void toggle_mode();
};

struct ValidatedCriteria {
    bool query = false;
    std::optional<QueryWindow> window;  // exactly in query mode
    MonitorPlan target;
    std::vector<std::string> fields;
};

// Filled from the plan; subscribe mode and empty times whatever the stream uses now.
CriteriaEditor open_criteria_editor(const MonitorPlan& plan, const std::vector<std::string>& columns);

// The criteria, or the message of the first failed check (texts are trimmed first).
std::expected<ValidatedCriteria, std::string> validate_criteria(const CriteriaEditor& editor, const MonitorPlan& base);

// Appends the UTF-8 form of a typed character.
void append_char(std::string& text, char32_t ch);
// Removes the last character (not the last byte).
void pop_char(std::string& text);

}  // namespace qel::cli
