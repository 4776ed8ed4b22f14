/*
 * Decodes the dividend columns of one row group into a list of DividendInfo records. Every column
 * is fetched as a whole list first, and any lookup failure is returned before a record is built.
 * One record is then built per entry of the code list, in row order. Because the result is a
 * vector and not a map, a code that appears in several rows yields several records.
 */
#include "refdata/dividend.hpp"

namespace qel::refdata {

UniverseResult<std::vector<DividendInfo>> decode_dividends(const protocol::StructValue& values, const ColumnIndex& index) {
    auto code = get_text_list(values, index, {"code"});
    if (!code) return std::unexpected(code.error());
    auto operation = get_int_list(values, index, {"operation"});
    if (!operation) return std::unexpected(operation.error());
    auto bonus = get_double_list(values, index, {"bonus"});
    if (!bonus) return std::unexpected(bonus.error());
    auto interest = get_double_list(values, index, {"interest"});
    if (!interest) return std::unexpected(interest.error());
    auto allotment = get_double_list(values, index, {"allotment"});
    if (!allotment) return std::unexpected(allotment.error());
    auto allotment_price = get_double_list(values, index, {"allotment_price"});
    if (!allotment_price) return std::unexpected(allotment_price.error());
    auto bonus_share = get_double_list(values, index, {"bonus_share"});
    if (!bonus_share) return std::unexpected(bonus_share.error());

    std::vector<DividendInfo> out;
    out.reserve(code->size());
    // The code list sets the record count; the other columns are read at the same index i.
    for (std::size_t i = 0; i < code->size(); ++i) {
        DividendInfo e;
        e.code = element_at(*code, i);
        // The stored integer is mapped to a DividendOperation; a code the mapping rejects fails
        // the whole decode, and records built so far are discarded.
        auto op = dividend_operation_from_code(element_at(*operation, i));
        if (!op) return std::unexpected(op.error());
        e.operation = *op;
        e.bonus = element_at(*bonus, i);
        e.interest = element_at(*interest, i);
        e.allotment = element_at(*allotment, i);
        e.allotment_price = element_at(*allotment_price, i);
        e.bonus_share = element_at(*bonus_share, i);
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace qel::refdata
