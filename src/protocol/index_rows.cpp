/*
 * Compares column values, resolves one row's fields through the batch that stores them, and
 * indexes rows across a sequence of batches. An IndexRow holds a batch pointer and a row index and
 * forwards each accessor to that batch. IndexBatch::value reads fixed-width columns directly, and
 * reads strings and variable-length columns through offset and bound tables. IndexRows keeps each
 * batch's first global row number so that rows can be looked up in one binary search.
 */
#include "protocol/index_rows.hpp"

#include <algorithm>

namespace qel::protocol {

bool TextList::operator==(const TextList& other) const { return std::ranges::equal(*this, other); }

// Values holding different alternatives are unequal.
bool IndexValue::operator==(const IndexValue& other) const {
    if (v_.index() != other.v_.index()) return false;
    return std::visit(
        [&other](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            const auto& b = std::get<T>(other.v_);
            // std::span has no operator==, so numeric arrays are compared element by element; the
            // other alternatives use their own ==.
            if constexpr (std::is_same_v<T, std::span<const std::int32_t>> ||
                          std::is_same_v<T, std::span<const double>> ||
                          std::is_same_v<T, std::span<const std::int64_t>>) {
                return std::ranges::equal(a, b);
            } else {
                return a == b;
            }
        },
        v_);
}

std::uint64_t IndexRow::time() const { return batch_->times()[index_]; }
std::string_view IndexRow::market() const { return batch_->market(index_); }
std::string_view IndexRow::code() const { return batch_->code(index_); }
std::uint32_t IndexRow::row_word() const { return batch_->row_word(index_); }
std::uint32_t IndexRow::slot(std::size_t k) const { return batch_->slot(index_, k); }
std::uint16_t IndexRow::ns() const { return batch_->ns(); }
std::uint32_t IndexRow::meta_id() const { return batch_->meta_id(); }
std::size_t IndexRow::value_count() const { return batch_->fields().size(); }
IndexValue IndexRow::value(std::size_t field) const { return batch_->value(field, index_); }
IndexRow::Values IndexRow::values() const { return Values(*this); }
const std::vector<IndexField>& IndexRow::fields() const { return batch_->fields(); }

std::array<std::uint32_t, INDEX_ROW_SLOTS> IndexRow::slots() const {
    std::array<std::uint32_t, INDEX_ROW_SLOTS> out{};
    for (std::size_t k = 0; k < INDEX_ROW_SLOTS; ++k) out[k] = slot(k);
    return out;
}

// This is a linear search that returns the first field of that name. An unknown name gives
// nullopt, while a known field with no value gives an empty IndexValue.
std::optional<IndexValue> IndexRow::get(std::string_view field_name) const {
    const auto& fields = batch_->fields();
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].name == field_name) return value(f);
    }
    return std::nullopt;
}

IndexValue IndexBatch::value(std::size_t f, std::size_t i) const {
    // An absent cell yields a default-constructed IndexValue.
    if (!present(f, i)) return {};
    const Column& c = columns_[f];
    switch (c.type) {
    case DataType::Int:
        return IndexValue(c.ints[i]);
    case DataType::Double:
        return IndexValue(c.doubles[i]);
    case DataType::Int64:
        return IndexValue(c.int64s[i]);
    case DataType::String:
        // bounds holds arena offsets. With bounds[i] = 3 and bounds[i + 1] = 7, the string is 4
        // characters starting at arena + 3.
        return IndexValue(std::string_view(arena_.data() + c.bounds[i], c.bounds[i + 1] - c.bounds[i]));
    case DataType::VInt:
        // offsets index the column's flat element array. With offsets 2 and 5, the row gets
        // elements 2, 3 and 4.
        return IndexValue(c.ints.span().subspan(c.offsets[i], c.offsets[i + 1] - c.offsets[i]));
    case DataType::VDouble:
        return IndexValue(c.doubles.span().subspan(c.offsets[i], c.offsets[i + 1] - c.offsets[i]));
    case DataType::VInt64:
        return IndexValue(c.int64s.span().subspan(c.offsets[i], c.offsets[i + 1] - c.offsets[i]));
    case DataType::VString:
        // Here offsets select a run of bounds entries, each pair of which delimits one string in
        // the arena.
        return IndexValue(TextList(arena_.data(), c.bounds.data() + c.offsets[i], c.offsets[i + 1] - c.offsets[i]));
    }
    return {};
}

IndexRow IndexRows::operator[](std::size_t i) const {
    // upper_bound finds the first batch that starts after i; the batch before it holds the row.
    // With starts {0, 10, 25} and i = 12, b is 1 and the local row is 2. i must be below the total
    // row count.
    const auto it = std::upper_bound(starts_.begin(), starts_.end(), i);
    const auto b = static_cast<std::size_t>(it - starts_.begin()) - 1;
    return batches_[b].row(i - starts_[b]);
}

void IndexRows::append(IndexBatch batch) {
    // Empty batches are skipped, so starts_ stays strictly increasing, which the lookup in
    // operator[] relies on.
    if (batch.empty()) return;
    starts_.push_back(size_);
    size_ += batch.size();
    batches_.push_back(std::move(batch));
}

}  // namespace qel::protocol
