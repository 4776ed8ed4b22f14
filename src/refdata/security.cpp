/*
 * Turns the columns of a Security row into a SecurityMap. All nine columns are fetched first, each
 * by its name, and a missing or mistyped column ends the decode before any entry is built. Then
 * one SecurityInfo is assembled for each element of the code column: the category and state codes
 * become enums, and the suspend text is parsed into days. Any conversion failure returns that
 * error and drops every entry built so far.
 */
#include "refdata/security.hpp"

#include "refdata/json_text.hpp"

namespace qel::refdata {

UniverseResult<SecurityMap> decode_securities(const protocol::StructValue& values, const ColumnIndex& index) {
    auto code = get_text_list(values, index, {"code"});
    if (!code) return std::unexpected(code.error());
    auto name = get_text_list(values, index, {"name"});
    if (!name) return std::unexpected(name.error());
    auto abbreviation = get_text_list(values, index, {"abbreviation"});
    if (!abbreviation) return std::unexpected(abbreviation.error());
    auto category = get_int_list(values, index, {"category"});
    if (!category) return std::unexpected(category.error());
    auto state = get_int_list(values, index, {"state"});
    if (!state) return std::unexpected(state.error());
    auto last_close = get_double_list(values, index, {"last_close"});
    if (!last_close) return std::unexpected(last_close.error());
    auto dividend_ratio = get_double_list(values, index, {"dividend_ratio"});
    if (!dividend_ratio) return std::unexpected(dividend_ratio.error());
    auto lists_at = get_int_list(values, index, {"lists_at"});
    if (!lists_at) return std::unexpected(lists_at.error());
    auto suspend = get_text_list(values, index, {"suspend"});
    if (!suspend) return std::unexpected(suspend.error());

    SecurityMap out;
    // The code column sets how many entries there are, and each other column is read at the same
    // position.
    for (std::size_t i = 0; i < code->size(); ++i) {
        SecurityInfo e;
        e.code = element_at(*code, i);
        e.name = element_at(*name, i);
        e.abbreviation = element_at(*abbreviation, i);
        auto cat = security_category_from_code(element_at(*category, i));
        if (!cat) return std::unexpected(cat.error());
        e.category = *cat;
        auto st = security_state_from_code(element_at(*state, i));
        if (!st) return std::unexpected(st.error());
        e.state = *st;
        e.last_close = element_at(*last_close, i);
        e.dividend_ratio = element_at(*dividend_ratio, i);
        e.lists_at = element_at(*lists_at, i);
        auto days = parse_suspend_days(text_view_at(*suspend, i));
        if (!days) return std::unexpected(days.error());
        e.suspend_days = std::move(*days);
        // The key is copied before e is moved, because the move would empty e.code.
        // insert_or_assign lets a later equal code replace an earlier entry.
        std::string key = e.code;
        out.insert_or_assign(std::move(key), std::move(e));
    }
    return out;
}

}  // namespace qel::refdata
