#pragma once
// Decoded IndexSerializer rows, held column by column.
//
// An IndexBatch holds the rows of one wire batch as columns: the times as one u64 array, the
// row words, market and code as small dictionaries with one entry number per row (as narrow as
// the dictionary allows: none at all for a dictionary of one entry), the slot values, and per
// schema field one typed array with a presence bitmap. A list value is a range of offsets into
// its field's values array; text (strings, list items, dictionary entries) lives in one arena per
// batch. Every array but the bitmap lies in one block of memory per batch, sized exactly before
// it is filled. IndexRows holds the batches of one payload in order.
//
// IndexRow, IndexValue and TextList are light views into a batch: they own nothing and stay
// valid while the batch (or the IndexRows holding it) lives. Batches are move-only; moving
// one, or the IndexRows that holds it, keeps its views valid.

#include "protocol/index_schema.hpp"
#include "protocol/large_buffer.hpp"

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace qel::protocol {

inline constexpr std::size_t INDEX_ROW_SLOTS = 12;

// A list of texts inside a batch: a VString value.
class TextList {
public:
    class iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        iterator() = default;
        std::string_view operator*() const { return list_->operator[](i_); }
        std::string_view operator[](difference_type k) const { return list_->operator[](i_ + k); }
        iterator& operator++() { return ++i_, *this; }
        iterator operator++(int) { auto t = *this; ++i_; return t; }
        iterator& operator--() { return --i_, *this; }
        iterator operator--(int) { auto t = *this; --i_; return t; }
        iterator& operator+=(difference_type k) { return i_ += k, *this; }
        iterator& operator-=(difference_type k) { return i_ -= k, *this; }
        friend iterator operator+(iterator it, difference_type k) { return it += k; }
        friend iterator operator+(difference_type k, iterator it) { return it += k; }
        friend iterator operator-(iterator it, difference_type k) { return it -= k; }
        friend difference_type operator-(const iterator& a, const iterator& b) { return a.i_ - b.i_; }
        friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }
        friend auto operator<=>(const iterator& a, const iterator& b) { return a.i_ <=> b.i_; }

    private:
        friend class TextList;
        iterator(const TextList* list, difference_type i) : list_(list), i_(i) {}
        const TextList* list_ = nullptr;
        difference_type i_ = 0;
    };

    TextList() = default;
    // `bounds` holds size + 1 offsets into `arena`; item i spans [bounds[i], bounds[i + 1]).
    TextList(const char* arena, const std::uint32_t* bounds, std::size_t size)
        : arena_(arena), bounds_(bounds), size_(size) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view operator[](std::size_t i) const {
        return {arena_ + bounds_[i], static_cast<std::size_t>(bounds_[i + 1] - bounds_[i])};
    }
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, static_cast<std::ptrdiff_t>(size_)}; }

    // Equal texts in the same order.
    bool operator==(const TextList& other) const;

private:
    const char* arena_ = nullptr;
    const std::uint32_t* bounds_ = nullptr;
    std::size_t size_ = 0;
};

// One value of a row. The alternative's index equals the DataType code; 0 is Empty (absent).
class IndexValue {
public:
    using Variant = std::variant<std::monostate, std::int32_t, double, std::string_view, std::span<const std::int32_t>,
                                 std::span<const double>, TextList, std::int64_t, std::span<const std::int64_t>>;

    IndexValue() = default;  // Empty
    explicit IndexValue(std::int32_t v) : v_(std::in_place_index<1>, v) {}
    explicit IndexValue(double v) : v_(std::in_place_index<2>, v) {}
    explicit IndexValue(std::string_view v) : v_(std::in_place_index<3>, v) {}
    explicit IndexValue(std::span<const std::int32_t> v) : v_(std::in_place_index<4>, v) {}
    explicit IndexValue(std::span<const double> v) : v_(std::in_place_index<5>, v) {}
    explicit IndexValue(TextList v) : v_(std::in_place_index<6>, v) {}
    explicit IndexValue(std::int64_t v) : v_(std::in_place_index<7>, v) {}
    explicit IndexValue(std::span<const std::int64_t> v) : v_(std::in_place_index<8>, v) {}

    bool is_empty() const { return v_.index() == 0; }
    // nullopt for Empty.
    std::optional<DataType> type() const {
        return is_empty() ? std::nullopt : std::optional(static_cast<DataType>(v_.index()));
    }
    // "Empty", or the DataType name.
    std::string_view type_name() const { return is_empty() ? "Empty" : data_type_name(*type()); }

    // The value when it has that type; nullopt otherwise (Empty included).
    std::optional<std::int32_t> as_int() const { return get<1>(); }
    std::optional<double> as_double() const { return get<2>(); }
    std::optional<std::string_view> as_string() const { return get<3>(); }
    std::optional<std::span<const std::int32_t>> as_vint() const { return get<4>(); }
    std::optional<std::span<const double>> as_vdouble() const { return get<5>(); }
    std::optional<TextList> as_vstring() const { return get<6>(); }
    std::optional<std::int64_t> as_int64() const { return get<7>(); }
    std::optional<std::span<const std::int64_t>> as_vint64() const { return get<8>(); }

    const Variant& variant() const { return v_; }
    template <class F>
    decltype(auto) visit(F&& f) const {
        return std::visit(std::forward<F>(f), v_);
    }

    // Same type and equal contents (lists element by element).
    bool operator==(const IndexValue& other) const;

private:
    template <std::size_t I>
    auto get() const -> std::optional<std::variant_alternative_t<I, Variant>> {
        if (v_.index() != I) return std::nullopt;
        return std::get<I>(v_);
    }

    Variant v_;
};

class IndexBatch;

// One row of a batch.
class IndexRow {
public:
    class Values;

    IndexRow(const IndexBatch& batch, std::size_t index) : batch_(&batch), index_(index) {}

    std::uint64_t time() const;  // epoch milliseconds
    std::string_view market() const;
    std::string_view code() const;
    std::uint32_t row_word() const;
    // Slot 0..11; 0 where the batch's slot mask has no bit.
    std::uint32_t slot(std::size_t k) const;
    std::array<std::uint32_t, INDEX_ROW_SLOTS> slots() const;
    std::uint16_t ns() const;
    std::uint32_t meta_id() const;

    // One value per schema field, in field order.
    std::size_t value_count() const;
    // Empty for an absent value and for a position at or beyond value_count().
    IndexValue value(std::size_t field) const;
    IndexValue get(std::size_t field) const { return value(field); }
    // The value of the first field with this name; nullopt when the schema has no such field.
    std::optional<IndexValue> get(std::string_view field_name) const;
    // The values in field order, iterable; fields() gives their schema fields.
    Values values() const;
    const std::vector<IndexField>& fields() const;

    const IndexBatch& batch() const { return *batch_; }
    std::size_t index() const { return index_; }

private:
    const IndexBatch* batch_;
    std::size_t index_;
};

class IndexRow::Values {
public:
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = IndexValue;
        using difference_type = std::ptrdiff_t;

        iterator() = default;
        iterator(const IndexRow* row, std::size_t f) : row_(row), f_(f) {}
        IndexValue operator*() const { return row_->value(f_); }
        iterator& operator++() { return ++f_, *this; }
        iterator operator++(int) { auto t = *this; ++f_; return t; }
        friend bool operator==(const iterator& a, const iterator& b) { return a.f_ == b.f_; }

    private:
        const IndexRow* row_ = nullptr;
        std::size_t f_ = 0;
    };

    explicit Values(IndexRow row) : row_(row) {}
    std::size_t size() const { return row_.value_count(); }
    IndexValue operator[](std::size_t f) const { return row_.value(f); }
    iterator begin() const { return {&row_, 0}; }
    iterator end() const { return {&row_, row_.value_count()}; }

private:
    IndexRow row_;
};

// The values of one row, one per schema field in field order.
using StructValue = IndexRow::Values;

// The rows of one wire batch, column by column. Built by IndexSerializer::deserialize.
class IndexBatch {
public:
    IndexBatch(IndexBatch&&) noexcept = default;
    IndexBatch& operator=(IndexBatch&&) noexcept = default;

    std::uint16_t ns() const { return ns_; }
    std::uint32_t meta_id() const { return meta_id_; }
    std::uint16_t slot_mask() const { return slot_mask_; }  // as received, bits 12..15 included
    std::size_t size() const { return rows_; }
    bool empty() const { return rows_ == 0; }
    // The schema fields the values were decoded against, in order.
    const std::vector<IndexField>& fields() const { return fields_; }

    IndexRow row(std::size_t i) const { return {*this, i}; }
    IndexRow operator[](std::size_t i) const { return row(i); }

    // Column access by row, for callers that walk a batch without row views.
    std::span<const std::uint64_t> times() const { return times_.span(); }
    std::uint32_t row_word(std::size_t i) const { return row_words_[i]; }
    std::uint32_t slot(std::size_t i, std::size_t k) const {
        return k < INDEX_ROW_SLOTS && slot_pos_[k] != kNoSlot ? slots_[i * slot_count_ + slot_pos_[k]] : 0;
    }
    // Market and code: a dictionary of distinct texts and one entry number per row.
    std::uint32_t market_id(std::size_t i) const { return market_ids_[i]; }
    std::uint32_t code_id(std::size_t i) const { return code_ids_[i]; }
    TextList market_dictionary() const { return {arena_.data(), market_bounds_.data(), market_bounds_.size() - 1}; }
    TextList code_dictionary() const { return {arena_.data(), code_bounds_.data(), code_bounds_.size() - 1}; }
    std::string_view market(std::size_t i) const { return market_dictionary()[market_ids_[i]]; }
    std::string_view code(std::size_t i) const { return code_dictionary()[code_ids_[i]]; }

    // Field f of row i. Empty when absent or when f is not a field of the schema.
    bool present(std::size_t f, std::size_t i) const {
        const std::uint64_t bit = std::uint64_t{f} * rows_ + i;
        return f < columns_.size() && ((presence_[bit >> 6] >> (bit & 63)) & 1) != 0;
    }
    IndexValue value(std::size_t f, std::size_t i) const;
    // Unchecked access to a present value of a field of that type (Int, Double, Int64).
    std::int32_t int_at(std::size_t f, std::size_t i) const { return columns_[f].ints[i]; }
    double double_at(std::size_t f, std::size_t i) const { return columns_[f].doubles[i]; }
    std::int64_t int64_at(std::size_t f, std::size_t i) const { return columns_[f].int64s[i]; }

private:
    friend class BatchDecoder;
    static constexpr std::uint8_t kNoSlot = 0xFF;

    // An array inside the batch's block.
    template <class T>
    class BlockArray {
    public:
        BlockArray() = default;
        BlockArray(T* data, std::size_t size) : data_(data), size_(size) {}
        T* data() const { return data_; }
        std::size_t size() const { return size_; }
        T& operator[](std::size_t i) const { return data_[i]; }
        std::span<const T> span() const { return {data_, size_}; }

    private:
        T* data_ = nullptr;
        std::size_t size_ = 0;
    };

    // Dictionary entry numbers, one per row, 0, 1, 2 or 4 bytes wide.
    class EntryNumbers {
    public:
        EntryNumbers() = default;
        EntryNumbers(void* data, std::uint8_t width) : data_(data), width_(width) {}
        void* data() const { return data_; }
        std::uint8_t width() const { return width_; }
        std::uint32_t operator[](std::size_t i) const {
            switch (width_) {
            case 0: return 0;
            case 1: return static_cast<const std::uint8_t*>(data_)[i];
            case 2: return static_cast<const std::uint16_t*>(data_)[i];
            default: return static_cast<const std::uint32_t*>(data_)[i];
            }
        }

    private:
        void* data_ = nullptr;
        std::uint8_t width_ = 0;
    };

    // One field's values. Scalars have one entry per row (0 where absent); lists have their
    // items back to back, row i owning items [offsets[i], offsets[i + 1]); text is bounds
    // into the arena.
    struct Column {
        DataType type = DataType::Int;
        BlockArray<std::int32_t> ints;      // Int: per row; VInt: items
        BlockArray<double> doubles;         // Double: per row; VDouble: items
        BlockArray<std::int64_t> int64s;    // Int64: per row; VInt64: items
        BlockArray<std::uint32_t> bounds;   // String: rows + 1; VString: items + 1
        BlockArray<std::uint32_t> offsets;  // lists: rows + 1
    };

    IndexBatch() = default;

    std::uint16_t ns_ = 0;
    std::uint32_t meta_id_ = 0;
    std::uint16_t slot_mask_ = 0;
    std::size_t rows_ = 0;
    std::vector<IndexField> fields_;
    PodArray<std::byte> block_;  // every array below but presence_; moving it keeps them valid
    BlockArray<std::uint64_t> times_;
    BlockArray<std::uint32_t> row_words_;
    EntryNumbers market_ids_;
    EntryNumbers code_ids_;
    std::vector<std::uint32_t> market_bounds_;  // entries + 1
    std::vector<std::uint32_t> code_bounds_;
    std::array<std::uint8_t, INDEX_ROW_SLOTS> slot_pos_{};
    std::size_t slot_count_ = 0;
    BlockArray<std::uint32_t> slots_;   // rows × slot_count_, row by row
    PodArray<std::uint64_t> presence_;  // fields × rows bits, field by field
    std::vector<Column> columns_;
    BlockArray<char> arena_;
};

// Every row of one payload: its batches in order.
class IndexRows {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = IndexRow;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = IndexRow;

        iterator() = default;
        IndexRow operator*() const { return (*batches_)[b_].row(i_); }
        iterator& operator++() {
            if (++i_ == (*batches_)[b_].size()) {
                i_ = 0;
                ++b_;
            }
            return *this;
        }
        iterator operator++(int) { auto t = *this; ++*this; return t; }
        friend bool operator==(const iterator& a, const iterator& b) { return a.b_ == b.b_ && a.i_ == b.i_; }

    private:
        friend class IndexRows;
        iterator(const std::vector<IndexBatch>* batches, std::size_t b) : batches_(batches), b_(b) {}
        const std::vector<IndexBatch>* batches_ = nullptr;
        std::size_t b_ = 0;
        std::size_t i_ = 0;
    };

    IndexRows() = default;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    IndexRow operator[](std::size_t i) const;
    IndexRow front() const { return batches_.front().row(0); }
    iterator begin() const { return {&batches_, 0}; }
    iterator end() const { return {&batches_, batches_.size()}; }

    // Only batches with rows are kept.
    const std::vector<IndexBatch>& batches() const { return batches_; }
    void append(IndexBatch batch);

private:
    std::vector<IndexBatch> batches_;
    std::vector<std::size_t> starts_;  // first row of each batch
    std::size_t size_ = 0;
};

}  // namespace qel::protocol
