/*
 * Turns Snappy-compressed payloads of index rows into IndexRows, and wraps that decoding for query
 * replies and subscription pushes. A payload is a count of length-prefixed batches, and
 * BatchDecoder decodes each batch in two passes. The checking pass makes every read with its
 * errors, builds the market and code dictionaries, and sizes each array through FieldPlan and
 * BlockLayout. The filling pass then carves one block into those arrays and writes them. When the
 * decompressed payload is owned, a PayloadSweep releases it behind the filling, field by field and
 * batch by batch. The reply decoders choose whether the compressed payload is dropped, shared or
 * copied, and when the body goes.
 */
#include "protocol/index_serializer.hpp"

#include "text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace qel::protocol {

namespace {

// Returns UINT64_MAX instead of a wrapped product, so an overflowing count compares as too large
// rather than as small. For example, 2^40 times 2^30 gives the maximum.
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

IndexSerializerError serializer_error(CodecError e) { return IndexSerializerError::codec(std::move(e)); }

// The error that reading the columns one value at a time would end with. Used only when
// row_count is too large for the batch, so that the count never sizes an allocation; the
// loop stops at the first short read, after at most remaining / 4 iterations.
CodecError column_shortage(WireReader r, std::uint64_t row_count, std::size_t slot_count) {
    for (std::uint64_t i = 0; i < row_count; ++i) {
        if (auto v = r.read_u64(); !v) return v.error();
    }
    for (std::uint64_t i = 0; i < row_count; ++i) {
        if (auto v = r.read_u32(); !v) return v.error();
    }
    // Reads both text columns, market then code, with the same UTF-8 check the dictionaries apply
    // to each new text.
    for (int column = 0; column < 2; ++column) {
        for (std::uint64_t i = 0; i < row_count; ++i) {
            auto v = r.read_bytes_view();
            if (!v) return v.error();
            if (!text::is_valid_utf8(as_chars(*v))) return CodecError::invalid_utf8();
        }
    }
    // Saturates, so a product of row count and slot count that overflows still keeps the loop
    // reading until the reader runs out.
    const std::uint64_t slot_values = saturating_mul(row_count, slot_count);
    for (std::uint64_t i = 0; i < slot_values; ++i) {
        if (auto v = r.read_u32(); !v) return v.error();
    }
    return CodecError::unexpected_end(0);  // not reached: the batch was too short
}

// Calls fn(row) for each row whose presence bit is set in [first, first + n) of the bitmap.
template <class F>
void for_each_present(const std::uint64_t* words, std::uint64_t first, std::size_t n, F&& fn) {
    // Walks the bitmap one word piece at a time. span is the number of bits left in the current
    // word or in the range, whichever is fewer, and bits above the span are masked off. For first
    // = 70 and n = 10, bit 70 is bit 6 of word 1, span is 10, and a set bit k yields row k.
    std::uint64_t bit = first;
    const std::uint64_t end = first + n;
    while (bit < end) {
        std::uint64_t w = words[bit >> 6] >> (bit & 63);
        const std::uint64_t span = std::min<std::uint64_t>(64 - (bit & 63), end - bit);
        if (span < 64) w &= (std::uint64_t{1} << span) - 1;
        while (w != 0) {
            // Takes the lowest set bit first, so rows come in ascending order. w &= w - 1 then
            // clears that bit.
            const auto k = static_cast<std::uint64_t>(__builtin_ctzll(w));
            fn(static_cast<std::size_t>(bit + k - first));
            w &= w - 1;
        }
        bit += span;
    }
}

// Uses the same walk as for_each_present but sums popcounts. The result sizes fixed columns and
// shows when a field is present in every row.
std::uint64_t count_present(const std::uint64_t* words, std::uint64_t first, std::size_t n) {
    std::uint64_t total = 0;
    std::uint64_t bit = first;
    const std::uint64_t end = first + n;
    while (bit < end) {
        std::uint64_t w = words[bit >> 6] >> (bit & 63);
        const std::uint64_t span = std::min<std::uint64_t>(64 - (bit & 63), end - bit);
        if (span < 64) w &= (std::uint64_t{1} << span) - 1;
        total += static_cast<std::uint64_t>(__builtin_popcountll(w));
        bit += span;
    }
    return total;
}

// Wire bytes per value of the fixed-width types. A result of 0 marks String and the lists, whose
// sizes are known only from their prefixes.
std::size_t fixed_size(DataType type) {
    switch (type) {
    case DataType::Int: return 4;
    case DataType::Double:
    case DataType::Int64: return 8;
    default: return 0;
    }
}

// The distinct texts of the market or code column; entries are views into the payload while
// the batch is decoded, copied into the arena at the end. Rows repeat their neighbour's text
// most of the time, so that is tried before the hash table.
struct Dictionary {
    // Distinct texts in first-seen order. A text's position in this vector is its entry number.
    std::vector<std::string_view> entries;
    std::unordered_map<std::string_view, std::uint32_t> index;
    // Entry number of the text most recently added or found, used by the neighbour check.
    std::uint32_t last = 0;

    std::optional<CodecError> add(std::string_view text) {
        // A repeat of the previous row's text skips both the hash lookup and the UTF-8 check,
        // which it passed when first added.
        if (!entries.empty() && entries[last] == text) return std::nullopt;
        if (auto it = index.find(text); it != index.end()) {
            last = it->second;
            return std::nullopt;
        }
        // Only new texts are validated. A text that fails leaves the dictionary unchanged.
        if (!text::is_valid_utf8(text)) return CodecError::invalid_utf8();
        last = static_cast<std::uint32_t>(entries.size());
        entries.push_back(text);
        index.emplace(text, last);
        return std::nullopt;
    }

    std::uint64_t text_bytes() const {
        std::uint64_t n = 0;
        for (auto e : entries) n += e.size();
        return n;
    }

    // Bytes per row of the entry numbers: none while there is only one entry to name.
    std::uint8_t number_width() const {
        const std::size_t n = entries.size();
        // For example, 256 entries fit numbers 0..255 in one byte, 257 entries need two bytes, and
        // 65537 need four.
        return n <= 1 ? 0 : n <= 0x100 ? 1 : n <= 0x10000 ? 2 : 4;
    }
};

// The entry number of each of n texts (u32 length, bytes) that the dictionary already holds.
template <class Number>
void fill_entry_numbers(Number* out, const Dictionary& d, const std::uint8_t* p, std::size_t n) {
    // Follows the same neighbour shortcut as Dictionary::add, starting at entry 0. Every text was
    // added during the checking pass, so the lookup always finds it. The caller only uses this for
    // a width of at least one, so entries[0] exists.
    std::uint32_t last = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t len = load_be32(p);
        const std::string_view text(reinterpret_cast<const char*>(p + 4), len);
        // Steps past the length prefix and the bytes. The checking pass already proved they lie
        // inside the batch.
        p += 4 + std::size_t{len};
        if (d.entries[last] != text) last = d.index.find(text)->second;
        out[i] = static_cast<Number>(last);
    }
}

// Where a batch's arrays lie in its block, each at an 8-byte boundary, in the order added.
class BlockLayout {
public:
    template <class T>
    std::size_t add(std::uint64_t count) {
        // Returns the array's offset and pads its size up to a multiple of 8. Three u32 values
        // take 16 bytes, and the next array starts 8-aligned.
        const std::size_t at = size_;
        size_ += static_cast<std::size_t>((count * sizeof(T) + 7) & ~std::uint64_t{7});
        return at;
    }
    std::size_t size() const { return size_; }

private:
    std::size_t size_ = 0;
};

// Where one field's values start on the wire, what they need in memory and where that lies in
// the batch's block.
struct FieldPlan {
    // First byte of this field's values within the batch.
    const std::uint8_t* start = nullptr;
    std::uint64_t items = 0;       // list items (VInt, VDouble, VInt64, VString)
    std::uint64_t text_bytes = 0;  // String and VString
    std::size_t values_at = 0;     // scalars, and the items of VInt, VDouble and VInt64
    std::size_t ends_at = 0;       // String: bounds; lists: offsets (rows + 1 each)
    std::size_t bounds_at = 0;     // VString: item bounds (items + 1)
};

// Checks the present values of a String or list field with every read of decoding them, in
// wire order, and counts what they need.
std::optional<CodecError> scan_field(WireReader& r, DataType type, const std::uint64_t* presence, std::uint64_t first,
                                     std::size_t n, FieldPlan& plan) {
    // The first error sticks. Later rows return at once, because for_each_present cannot be
    // stopped early.
    std::optional<CodecError> failure;
    for_each_present(presence, first, n, [&](std::size_t) {
        if (failure) return;
        switch (type) {
        case DataType::String: {
            auto v = r.read_bytes_view();
            if (!v) return void(failure = v.error());
            if (!text::is_valid_utf8(as_chars(*v))) return void(failure = CodecError::invalid_utf8());
            plan.text_bytes += v->size();
            return;
        }
        case DataType::VInt:
        case DataType::VDouble:
        case DataType::VInt64: {
            auto count = r.read_u32();
            if (!count) return void(failure = count.error());
            // The product is computed in 64 bits, so a count near 2^32 cannot wrap before take
            // checks it. Only the bytes are taken here; fill_list reads the values.
            const std::uint64_t item = type == DataType::VInt ? 4 : 8;
            if (auto v = r.take(*count * item); !v) return void(failure = v.error());
            plan.items += *count;
            return;
        }
        case DataType::VString: {
            auto count = r.read_u32();
            if (!count) return void(failure = count.error());
            for (std::uint32_t k = 0; k < *count; ++k) {
                auto v = r.read_bytes_view();
                if (!v) return void(failure = v.error());
                if (!text::is_valid_utf8(as_chars(*v))) return void(failure = CodecError::invalid_utf8());
                plan.text_bytes += v->size();
            }
            plan.items += *count;
            return;
        }
        default:
            return;
        }
    });
    return failure;
}

}  // namespace

// A decompressed payload as the decoder reads it, front to back: what lies before a point the
// filling has passed is let go. Over memory it does not own it lets nothing go.
class PayloadSweep {
public:
    PayloadSweep() = default;
    explicit PayloadSweep(PodArray<std::uint8_t>& plain) : plain_(&plain) {}

    // Nothing before `p`, a point inside the payload, is read again.
    void passed(const std::uint8_t* p) {
        // p - data() is the number of leading bytes no longer needed. A default-constructed sweep
        // over borrowed memory does nothing.
        if (plain_ != nullptr) plain_->release_front(static_cast<std::size_t>(p - plain_->data()));
    }

private:
    PodArray<std::uint8_t>* plain_ = nullptr;
};

// Decodes one batch in a checking pass and a filling pass. The checking pass makes every read
// of the batch in wire order, with its errors, and sizes every array; the block that holds them
// is then taken at once, and the filling pass writes each array once, front to back, from bytes
// already checked, letting the payload go behind it: the decoded batch and the whole payload are
// never in memory together.
class BatchDecoder {
public:
    static std::expected<IndexBatch, IndexSerializerError> decode(const IndexSchemaCatalog& catalog, ByteView bytes,
                                                                  PayloadSweep& sweep);

private:
    template <class T>
    static IndexBatch::BlockArray<T> carve(IndexBatch& b, std::size_t at, std::uint64_t count) {
        // Points an array of count elements at offset at of the block. The block must already have
        // its final size, since every carved array points into it.
        return {reinterpret_cast<T*>(b.block_.data() + at), static_cast<std::size_t>(count)};
    }
    static void lay_out_field(BlockLayout& layout, DataType type, std::size_t n, FieldPlan& plan);
    static void fill_scalars(IndexBatch& b, IndexBatch::Column& c, const FieldPlan& plan, std::uint64_t first,
                             double scale);
    static void fill_list(IndexBatch& b, IndexBatch::Column& c, const FieldPlan& plan, std::uint64_t first,
                          double scale, std::size_t& text_at);
};

std::expected<IndexBatch, IndexSerializerError> BatchDecoder::decode(const IndexSchemaCatalog& catalog,
                                                                     ByteView bytes, PayloadSweep& sweep) {
    WireReader r(bytes);
    IndexBatch b;
    std::uint64_t row_count = 0;
    {
        // The batch header (namespace, meta id, slot mask, row count) is read before anything is
        // sized.
        auto ns = r.read_u16();
        if (!ns) return std::unexpected(serializer_error(ns.error()));
        auto meta_id = r.read_u32();
        if (!meta_id) return std::unexpected(serializer_error(meta_id.error()));
        auto mask = r.read_u16();
        if (!mask) return std::unexpected(serializer_error(mask.error()));
        auto rows = r.read_u64();
        if (!rows) return std::unexpected(serializer_error(rows.error()));
        b.ns_ = *ns;
        b.meta_id_ = *meta_id;
        b.slot_mask_ = *mask;
        row_count = *rows;
    }
    // The schema for the header's key fixes the field count and each field's type. A batch with an
    // unknown key fails here, before any column is read.
    const IndexSchema* schema = catalog.find(b.ns_, b.meta_id_);
    if (!schema) return std::unexpected(IndexSerializerError::unknown_schema(b.ns_, b.meta_id_));

    // A slot's position is the number of mask bits below it. Mask 0b101 gives slot 0 position 0,
    // slot 2 position 1, slot_count_ 2, and kNoSlot for every other slot. Bits 12 to 15 get no
    // position.
    b.slot_pos_.fill(IndexBatch::kNoSlot);
    for (std::uint8_t bit = 0; bit < INDEX_ROW_SLOTS; ++bit) {
        if (b.slot_mask_ & (1u << bit)) b.slot_pos_[bit] = static_cast<std::uint8_t>(b.slot_count_++);
    }

    // Every row needs its time, row word, two string lengths and its slot values.
    const std::uint64_t min_row_bytes = 8 + 4 + 4 + 4 + 4 * b.slot_count_;
    // The row count is checked against the bytes left before it sizes anything. With two slots
    // each row needs at least 28 bytes, so 100 bytes allow at most 3 rows. A larger count gets the
    // error that column_shortage finds a row-by-row read would meet.
    if (row_count > r.remaining() / min_row_bytes) {
        return std::unexpected(serializer_error(column_shortage(r, row_count, b.slot_count_)));
    }
    const auto n = static_cast<std::size_t>(row_count);
    b.rows_ = n;
    b.fields_ = schema->fields;

    // The fixed-size columns fit: checked above.
    const std::uint8_t* times = r.take(n * 8)->data();
    const std::uint8_t* row_words = r.take(n * 4)->data();

    // Both text columns are read in full and deduplicated now. texts[column] records where each
    // column starts, so the filling pass can walk it again to write entry numbers.
    Dictionary dictionaries[2];
    const std::uint8_t* texts[2] = {};
    for (int column = 0; column < 2; ++column) {
        texts[column] = r.rest().data();
        for (std::size_t i = 0; i < n; ++i) {
            auto s = r.read_bytes_view();
            if (!s) return std::unexpected(serializer_error(s.error()));
            if (auto e = dictionaries[column].add(as_chars(*s))) return std::unexpected(serializer_error(*e));
        }
    }

    const std::uint8_t* slots = nullptr;
    if (b.slot_count_ > 0) {
        // Slot values lie row by row, slot_count_ values per row.
        auto block = r.take(std::uint64_t{n} * b.slot_count_ * 4);
        if (!block) return std::unexpected(serializer_error(block.error()));
        slots = block->data();
    }

    const std::size_t field_count = schema->fields.size();
    // Saturates so that an overflowing product cannot match a small word count. For 3 fields and
    // 100 rows the bitmap is 300 bits, which is 5 words.
    const std::uint64_t flags = saturating_mul(field_count, row_count);
    const std::uint64_t want_words = flags / 64 + (flags % 64 != 0 ? 1 : 0);
    auto word_count = r.read_u32();
    if (!word_count) return std::unexpected(serializer_error(word_count.error()));
    if (*word_count != want_words) {
        return std::unexpected(serializer_error(CodecError::length_prefix(*word_count, want_words)));
    }
    auto presence = r.take(std::uint64_t{*word_count} * 8);
    if (!presence) return std::unexpected(serializer_error(presence.error()));
    // The bitmap is converted to host order before the block exists, because the checking pass
    // below needs it to find the present values.
    b.presence_ = PodArray<std::uint64_t>(*word_count);
    for (std::size_t w = 0; w < b.presence_.size(); ++w) b.presence_[w] = load_be64(presence->data() + w * 8);
    const std::uint64_t* pw = b.presence_.data();
    // Field data starts here. Everything before this point is released once the dictionary texts
    // have been copied.
    const std::uint8_t* values = r.rest().data();

    std::vector<FieldPlan> plans(field_count);
    // Dictionary texts and field texts share one arena, with the dictionaries first.
    std::uint64_t text_bytes = dictionaries[0].text_bytes() + dictionaries[1].text_bytes();
    for (std::size_t f = 0; f < field_count; ++f) {
        const DataType type = schema->fields[f].data_type;
        const std::uint64_t first = std::uint64_t{f} * n;
        plans[f].start = r.rest().data();
        // A fixed-width field is skipped in one step, since its k present values lie back to back.
        if (const std::size_t fixed = fixed_size(type); fixed != 0) {
            const std::uint64_t k = count_present(pw, first, n);
            if (k * fixed > r.remaining()) {
                // Where reading the values one by one would have stopped.
                return std::unexpected(serializer_error(CodecError::unexpected_end(fixed - r.remaining() % fixed)));
            }
            r.skip(static_cast<std::size_t>(k * fixed));
            continue;
        }
        // String and list fields are walked value by value, because each value's size comes from
        // its own prefix.
        if (auto e = scan_field(r, type, pw, first, n, plans[f])) return std::unexpected(serializer_error(*e));
        text_bytes += plans[f].text_bytes;
    }
    const std::uint8_t* values_end = r.rest().data();

    // Array order in the block is: times, row words, market and code entry numbers, slots, arena,
    // then each field's arrays in field order. A zero-width dictionary adds an empty array.
    BlockLayout layout;
    const std::size_t times_at = layout.add<std::uint64_t>(n);
    const std::size_t row_words_at = layout.add<std::uint32_t>(n);
    std::size_t numbers_at[2];
    for (int column = 0; column < 2; ++column) {
        numbers_at[column] = layout.add<std::uint8_t>(std::uint64_t{n} * dictionaries[column].number_width());
    }
    const std::size_t slots_at = layout.add<std::uint32_t>(std::uint64_t{n} * b.slot_count_);
    const std::size_t arena_at = layout.add<char>(text_bytes);
    for (std::size_t f = 0; f < field_count; ++f) lay_out_field(layout, schema->fields[f].data_type, n, plans[f]);
    // The block is allocated once at its final size and never reallocated, so every carved pointer
    // stays valid.
    b.block_ = PodArray<std::byte>(layout.size());

    // Filling pass: every read below was made and checked above.
    b.times_ = carve<std::uint64_t>(b, times_at, n);
    for (std::size_t i = 0; i < n; ++i) b.times_[i] = load_be64(times + i * 8);
    b.row_words_ = carve<std::uint32_t>(b, row_words_at, n);
    for (std::size_t i = 0; i < n; ++i) b.row_words_[i] = load_be32(row_words + i * 4);
    IndexBatch::EntryNumbers* numbers[2] = {&b.market_ids_, &b.code_ids_};
    for (int column = 0; column < 2; ++column) {
        const Dictionary& d = dictionaries[column];
        void* out = b.block_.data() + numbers_at[column];
        *numbers[column] = IndexBatch::EntryNumbers(out, d.number_width());
        switch (d.number_width()) {
        case 1: fill_entry_numbers(static_cast<std::uint8_t*>(out), d, texts[column], n); break;
        case 2: fill_entry_numbers(static_cast<std::uint16_t*>(out), d, texts[column], n); break;
        case 4: fill_entry_numbers(static_cast<std::uint32_t*>(out), d, texts[column], n); break;
        default: break;  // one entry (or none): every row names entry 0
        }
    }
    b.slots_ = carve<std::uint32_t>(b, slots_at, std::uint64_t{n} * b.slot_count_);
    for (std::size_t k = 0; k < b.slots_.size(); ++k) b.slots_[k] = load_be32(slots + k * 4);

    b.arena_ = carve<char>(b, arena_at, text_bytes);
    std::size_t text_at = 0;
    std::vector<std::uint32_t>* bounds[2] = {&b.market_bounds_, &b.code_bounds_};
    for (int column = 0; column < 2; ++column) {
        bounds[column]->reserve(dictionaries[column].entries.size() + 1);
        // Bounds are arena offsets, so the code dictionary's first bound continues where the
        // market dictionary's last bound ended.
        bounds[column]->push_back(static_cast<std::uint32_t>(text_at));
        for (auto e : dictionaries[column].entries) {
            if (!e.empty()) std::memcpy(b.arena_.data() + text_at, e.data(), e.size());
            text_at += e.size();
            bounds[column]->push_back(static_cast<std::uint32_t>(text_at));
        }
    }
    // By this point every view into the payload before the field data has been consumed: times,
    // row words, text columns, slots and dictionary entries. That part can therefore be released.
    sweep.passed(values);
    b.columns_.resize(field_count);
    for (std::size_t f = 0; f < field_count; ++f) {
        const IndexField& field = schema->fields[f];
        IndexBatch::Column& c = b.columns_[f];
        c.type = field.data_type;
        const std::uint64_t first = std::uint64_t{f} * n;
        if (fixed_size(c.type) != 0) {
            // Double values arrive as integers and are scaled by the field's precision while
            // filling.
            fill_scalars(b, c, plans[f], first, precision_scale(field.precision));
        } else {
            // text_at is passed by reference, so each field's texts continue the arena after the
            // dictionaries and after earlier fields.
            fill_list(b, c, plans[f], first, precision_scale(field.precision), text_at);
        }
        // After each field, the payload is released up to the next field's start, or after the
        // last field up to the end of the values.
        sweep.passed(f + 1 < field_count ? plans[f + 1].start : values_end);
    }
    return b;
}

// Reserves each field's arrays in the shared layout. Scalars get one value per row, String gets n
// + 1 bounds, lists get n + 1 offsets plus their items, and VString gets items + 1 arena bounds.
// For 4 rows of VInt with 6 items, that is 5 offsets padded to 24 bytes plus 6 ints in 24 bytes.
void BatchDecoder::lay_out_field(BlockLayout& layout, DataType type, std::size_t n, FieldPlan& plan) {
    switch (type) {
    case DataType::Int: plan.values_at = layout.add<std::int32_t>(n); return;
    case DataType::Double: plan.values_at = layout.add<double>(n); return;
    case DataType::Int64: plan.values_at = layout.add<std::int64_t>(n); return;
    case DataType::String: plan.ends_at = layout.add<std::uint32_t>(std::uint64_t{n} + 1); return;
    case DataType::VInt:
        plan.ends_at = layout.add<std::uint32_t>(std::uint64_t{n} + 1);
        plan.values_at = layout.add<std::int32_t>(plan.items);
        return;
    case DataType::VDouble:
        plan.ends_at = layout.add<std::uint32_t>(std::uint64_t{n} + 1);
        plan.values_at = layout.add<double>(plan.items);
        return;
    case DataType::VInt64:
        plan.ends_at = layout.add<std::uint32_t>(std::uint64_t{n} + 1);
        plan.values_at = layout.add<std::int64_t>(plan.items);
        return;
    case DataType::VString:
        plan.ends_at = layout.add<std::uint32_t>(std::uint64_t{n} + 1);
        plan.bounds_at = layout.add<std::uint32_t>(plan.items + 1);
        return;
    }
}

void BatchDecoder::fill_scalars(IndexBatch& b, IndexBatch::Column& c, const FieldPlan& plan, std::uint64_t first,
                                double scale) {
    const std::size_t n = b.rows_;
    const std::uint64_t* pw = b.presence_.data();
    const std::uint8_t* p = plan.start;
    // When every row is present, the values lie back to back, one per row, and are copied without
    // testing bits.
    const bool all = count_present(pw, first, n) == n;
    auto fill = [&](auto* out, std::size_t size, auto load) {
        if (all) {
            for (std::size_t i = 0; i < n; ++i) out[i] = load(p + i * size);
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t bit = first + i;
            if ((pw[bit >> 6] >> (bit & 63)) & 1) {
                out[i] = load(p);
                p += size;
            } else {
                // Absent rows hold 0 so the column keeps one entry per row. present() tells these
                // apart from a real 0.
                out[i] = {};
            }
        }
    };
    switch (c.type) {
    case DataType::Int:
        c.ints = carve<std::int32_t>(b, plan.values_at, n);
        fill(c.ints.data(), 4, [](const std::uint8_t* q) { return static_cast<std::int32_t>(load_be32(q)); });
        return;
    case DataType::Double:
        c.doubles = carve<double>(b, plan.values_at, n);
        // For precision 2, a wire integer of 12345 becomes 123.45, that is 12345 times 0.01.
        fill(c.doubles.data(), 8, [scale](const std::uint8_t* q) {
            return static_cast<double>(static_cast<std::int64_t>(load_be64(q))) * scale;
        });
        return;
    case DataType::Int64:
        c.int64s = carve<std::int64_t>(b, plan.values_at, n);
        fill(c.int64s.data(), 8, [](const std::uint8_t* q) { return static_cast<std::int64_t>(load_be64(q)); });
        return;
    default:
        return;
    }
}

void BatchDecoder::fill_list(IndexBatch& b, IndexBatch::Column& c, const FieldPlan& plan, std::uint64_t first,
                             double scale, std::size_t& text_at) {
    const std::size_t n = b.rows_;
    const std::uint8_t* p = plan.start;
    char* arena = b.arena_.data();
    // Copies one length-prefixed text into the arena and writes the arena offset of its end into
    // bound.
    auto copy_text = [&](std::uint32_t& bound) {
        const std::uint32_t len = load_be32(p);
        if (len != 0) std::memcpy(arena + text_at, p + 4, len);
        p += 4 + std::size_t{len};
        text_at += len;
        bound = static_cast<std::uint32_t>(text_at);
    };

    // String: one text per row. Lists: row i owns items [offsets[i], offsets[i + 1]).
    std::uint32_t* row_ends = nullptr;
    if (c.type == DataType::String) {
        c.bounds = carve<std::uint32_t>(b, plan.ends_at, std::uint64_t{n} + 1);
        row_ends = c.bounds.data();
    } else {
        c.offsets = carve<std::uint32_t>(b, plan.ends_at, std::uint64_t{n} + 1);
        row_ends = c.offsets.data();
    }
    switch (c.type) {
    case DataType::VInt: c.ints = carve<std::int32_t>(b, plan.values_at, plan.items); break;
    case DataType::VDouble: c.doubles = carve<double>(b, plan.values_at, plan.items); break;
    case DataType::VInt64: c.int64s = carve<std::int64_t>(b, plan.values_at, plan.items); break;
    case DataType::VString:
        c.bounds = carve<std::uint32_t>(b, plan.bounds_at, plan.items + 1);
        c.bounds[0] = static_cast<std::uint32_t>(text_at);
        break;
    default: break;
    }
    std::size_t items = 0;
    // String bounds are arena offsets, so they start at the current arena position. List offsets
    // count items within this column, so they start at 0.
    row_ends[0] = static_cast<std::uint32_t>(c.type == DataType::String ? text_at : 0);
    std::size_t next = 0;  // rows before `next` have their end written
    for_each_present(b.presence_.data(), first, n, [&](std::size_t i) {
        // Rows skipped before i get empty ranges by repeating the previous end. With rows 1 and 3
        // present out of 5, row 0 gets [0,0), row 2 an empty range at row 1's end, and the loop
        // after the walk closes row 4 the same way.
        for (; next < i; ++next) row_ends[next + 1] = row_ends[next];
        switch (c.type) {
        case DataType::String:
            copy_text(row_ends[i + 1]);
            break;
        case DataType::VInt: {
            const std::uint32_t count = load_be32(p);
            p += 4;
            // List items are loaded little-endian, while the count before them is loaded
            // big-endian.
            for (std::uint32_t k = 0; k < count; ++k, p += 4) c.ints[items++] = static_cast<std::int32_t>(load_le32(p));
            row_ends[i + 1] = static_cast<std::uint32_t>(items);
            break;
        }
        case DataType::VDouble: {
            const std::uint32_t count = load_be32(p);
            p += 4;
            for (std::uint32_t k = 0; k < count; ++k, p += 8) {
                c.doubles[items++] = static_cast<double>(static_cast<std::int64_t>(load_le64(p))) * scale;
            }
            row_ends[i + 1] = static_cast<std::uint32_t>(items);
            break;
        }
        case DataType::VInt64: {
            const std::uint32_t count = load_be32(p);
            p += 4;
            for (std::uint32_t k = 0; k < count; ++k, p += 8) c.int64s[items++] = static_cast<std::int64_t>(load_le64(p));
            row_ends[i + 1] = static_cast<std::uint32_t>(items);
            break;
        }
        case DataType::VString: {
            const std::uint32_t count = load_be32(p);
            p += 4;
            // Each item's end goes to bounds[items + 1], so an item starts where the previous one
            // ended. bounds[0] was set to the arena position above.
            for (std::uint32_t k = 0; k < count; ++k) copy_text(c.bounds[++items]);
            row_ends[i + 1] = static_cast<std::uint32_t>(items);
            break;
        }
        default:
            break;
        }
        next = i + 1;
    });
    // Closes the absent rows after the last present one, so row_ends[n] always holds the column's
    // total.
    for (; next < n; ++next) row_ends[next + 1] = row_ends[next];
}


// Powers of ten for precisions 0 to 9. Precision 3 gives 0.001, and precision 10 or more gives
// 1.0, which leaves values unscaled.
double precision_scale(std::uint32_t precision) {
    static constexpr double kScale[] = {1.0, 0.1, 0.01, 0.001, 0.0001, 1e-05, 1e-06, 1e-07, 1e-08, 1e-09};
    return precision < std::size(kScale) ? kScale[precision] : 1.0;
}

std::string IndexSerializerError::message() const {
    switch (kind_) {
    case Kind::Codec:
        return "codec: " + codec_->message();
    case Kind::UnknownSchema:
        return fmt::format("unknown schema: namespace={} meta_id={}", ns_, meta_id_);
    case Kind::FieldCountMismatch:
        return fmt::format("StructValue field count {} does not match schema field count {} for (ns={}, meta_id={})",
                           got_, expected_, ns_, meta_id_);
    case Kind::FieldTypeMismatch:
        return fmt::format("StructValue field {} is {} but schema declares {}", got_, text_,
                           data_type_name(declared_));
    case Kind::EmptyInputBatch:
        return "empty input batch";
    case Kind::Snappy:
        return "snappy: " + text_;
    }
    return "unknown index serializer error";
}

namespace {

std::expected<IndexRows, IndexSerializerError> deserialize_payload(const IndexSchemaCatalog& catalog, ByteView payload,
                                                                   PayloadSweep& sweep) {
    WireReader r(payload);
    auto batch_count = r.read_u32();
    if (!batch_count) return std::unexpected(serializer_error(batch_count.error()));
    IndexRows rows;
    // Each batch is taken by its length prefix, so one batch's decoder cannot read into the next.
    // Any failure returns the error and no rows.
    for (std::uint32_t i = 0; i < *batch_count; ++i) {
        auto len = r.read_u32();
        if (!len) return std::unexpected(serializer_error(len.error()));
        auto bytes = r.take(*len);
        if (!bytes) return std::unexpected(serializer_error(bytes.error()));
        // A zero-length batch adds nothing. Its prefix has still been consumed.
        if (*len == 0) continue;
        auto batch = BatchDecoder::decode(catalog, *bytes, sweep);
        if (!batch) return std::unexpected(std::move(batch.error()));
        rows.append(std::move(*batch));
        // Releases the payload up to the next batch's length prefix.
        sweep.passed(r.rest().data());
    }
    return rows;
}

}  // namespace

std::expected<IndexRows, IndexSerializerError> IndexSerializer::deserialize(const IndexSchemaCatalog& catalog,
                                                                           ByteView payload) {
    // A default sweep over borrowed bytes, which releases nothing.
    PayloadSweep keep_all;
    return deserialize_payload(catalog, payload, keep_all);
}

std::string MessageError::message() const {
    switch (kind_) {
    case Kind::UnexpectedCmd:
        return fmt::format("unexpected cmd 0x{:04x} (expected 0x{:04x})", b_, a_);
    case Kind::Frame:
        return "frame: " + frame_error().message();
    case Kind::Codec:
        return "codec: " + codec_error().message();
    case Kind::IndexSerializer:
        return "index serializer: " + index_serializer_error().message();
    case Kind::Snappy:
        return "snappy: " + text_;
    case Kind::Server:
        return fmt::format("server reported error: status={} code={} msg={}", a_, b_, text_);
    }
    return "unknown message error";
}

namespace {

// The payload decompressed where it will be read, without first zeroing it.
std::expected<PodArray<std::uint8_t>, MessageError> decompress_payload(ByteView payload) {
    // The size stated in the Snappy stream is checked and read before anything is allocated.
    auto size = snappy_checked_length(payload);
    if (!size) return std::unexpected(MessageError::snappy(size.error()));
    PodArray<std::uint8_t> plain(*size);
    if (auto r = snappy_decompress_into(payload, plain.data()); !r) return std::unexpected(MessageError::snappy(r.error()));
    return plain;
}

// Decodes a decompressed payload, releasing it as the decoding passes through it.
std::expected<IndexRows, MessageError> decode_plain_rows(PodArray<std::uint8_t> plain,
                                                         const IndexSchemaCatalog& catalog) {
    // plain is owned here, so it outlives the whole decode that the sweep releases it during.
    PayloadSweep sweep(plain);
    auto rows = deserialize_payload(catalog, ByteView(plain.data(), plain.size()), sweep);
    if (!rows) return std::unexpected(MessageError::index_serializer(rows.error()));
    return std::move(*rows);
}

}  // namespace

std::expected<IndexRows, MessageError> decode_compressed_rows(ByteView payload, const IndexSchemaCatalog& catalog) {
    // An empty payload means no rows and is never passed to Snappy.
    if (payload.empty()) return IndexRows{};
    auto plain = decompress_payload(payload);
    if (!plain) return std::unexpected(std::move(plain.error()));
    return decode_plain_rows(std::move(*plain), catalog);
}

namespace {

// What a reply keeps of its compressed payload: nothing, the payload where it lies in the body,
// or (the body being only lent) a copy.
enum class Payload : std::uint8_t { Released, Shared, Copied };

// A payload that is not kept goes with the body once decompressed, before its rows are decoded:
// the compressed and the decoded forms of a large reply are then never in memory together.
std::expected<QueryReply, MessageError> decode_query_reply(SharedBytes body, Payload keep,
                                                           const IndexSchemaCatalog& catalog) {
    WireReader r(body.view());
    auto header = ReplyHeader::decode(r);
    if (!header) return std::unexpected(MessageError::codec(header.error()));
    QueryReply reply;
    reply.header = std::move(*header);
    // A body with at most 3 bytes after the header carries only the header. Text, list, payload
    // and rows stay default.
    if (r.remaining() <= 3) return reply;

    auto text = r.read_string();
    if (!text) return std::unexpected(MessageError::codec(text.error()));
    auto list = r.read_string_list();
    if (!list) return std::unexpected(MessageError::codec(list.error()));
    auto payload = r.read_bytes_view();
    if (!payload) return std::unexpected(MessageError::codec(payload.error()));
    reply.reply_text = std::move(*text);
    reply.reply_list = std::move(*list);
    if (payload->empty()) return reply;
    auto plain = decompress_payload(*payload);
    if (!plain) return std::unexpected(std::move(plain.error()));
    // Shared takes its slice of the body before any reset. Released drops the body here, so the
    // compressed bytes are gone before the rows are decoded.
    if (keep == Payload::Shared) reply.payload = body.share(*payload);
    if (keep == Payload::Released) body.reset();
    auto rows = decode_plain_rows(std::move(*plain), catalog);
    if (!rows) return std::unexpected(rows.error());
    reply.rows = std::move(*rows);
    // Copied only now that the decompressed payload is gone.
    if (keep == Payload::Copied) reply.payload = SharedBytes(*payload);
    return reply;
}

std::expected<SubscriptionPush, MessageError> decode_push(std::uint16_t cmd, const SharedBytes& body,
                                                          const IndexSchemaCatalog& catalog) {
    WireReader r(body.view());
    auto header = ReplyHeader::decode(r);
    if (!header) return std::unexpected(MessageError::codec(header.error()));
    SubscriptionPush push;
    push.header = std::move(*header);
    push.cmd = cmd;
    if (r.remaining() <= 3) return push;

    auto list = r.read_string_list();
    if (!list) return std::unexpected(MessageError::codec(list.error()));
    auto payload = r.read_bytes_view();
    if (!payload) return std::unexpected(MessageError::codec(payload.error()));
    // A push decompresses through decode_compressed_rows and always keeps a share of the body for
    // its payload.
    auto rows = decode_compressed_rows(*payload, catalog);
    if (!rows) return std::unexpected(rows.error());
    push.reply_list = std::move(*list);
    push.payload = body.share(*payload);
    push.rows = std::move(*rows);
    return push;
}

bool is_query_reply_cmd(std::uint16_t cmd) {
    // Three command codes are accepted as query replies. For any other code, the error names
    // CMD_QUERY_BY_CODE as the expected one.
    return cmd == CMD_QUERY_BY_CODE || cmd == CMD_QUERY_BY_CODE_ALT || cmd == CMD_QUERY_BY_TIME_RANGE;
}

}  // namespace

std::expected<QueryReply, MessageError> QueryReply::decode(ByteView body, const IndexSchemaCatalog& catalog) {
    // The body is only lent, so Payload::Copied copies the payload once the rows are decoded.
    return decode_query_reply(SharedBytes(nullptr, body), Payload::Copied, catalog);
}

std::expected<QueryReply, MessageError> QueryReply::decode(Bytes&& body, const IndexSchemaCatalog& catalog) {
    // The body is owned here, so the reply's payload shares it instead of copying it.
    return decode_query_reply(SharedBytes(std::move(body)), Payload::Shared, catalog);
}

std::expected<QueryReply, MessageError> QueryReply::decode_frame(const WsFrame& frame,
                                                                 const IndexSchemaCatalog& catalog) {
    if (!is_query_reply_cmd(frame.cmd)) {
        return std::unexpected(MessageError::unexpected_cmd(CMD_QUERY_BY_CODE, frame.cmd));
    }
    return decode_query_reply(frame.body, Payload::Shared, catalog);
}

std::expected<QueryReply, MessageError> QueryReply::decode_frame(WsFrame&& frame, const IndexSchemaCatalog& catalog) {
    if (!is_query_reply_cmd(frame.cmd)) {
        return std::unexpected(MessageError::unexpected_cmd(CMD_QUERY_BY_CODE, frame.cmd));
    }
    return decode_query_reply(std::move(frame.body), Payload::Shared, catalog);
}

std::expected<QueryReply, MessageError> QueryReply::decode_releasing_payload(SharedBytes body,
                                                                             const IndexSchemaCatalog& catalog) {
    // The payload is dropped before decoding, so the reply carries rows but no payload.
    return decode_query_reply(std::move(body), Payload::Released, catalog);
}

std::expected<QueryReply, MessageError> QueryReply::decode_frame_releasing_payload(WsFrame&& frame,
                                                                                   const IndexSchemaCatalog& catalog) {
    if (!is_query_reply_cmd(frame.cmd)) {
        return std::unexpected(MessageError::unexpected_cmd(CMD_QUERY_BY_CODE, frame.cmd));
    }
    return decode_query_reply(std::move(frame.body), Payload::Released, catalog);
}

std::expected<SubscriptionPush, MessageError> SubscriptionPush::decode(const WsFrame& frame,
                                                                       const IndexSchemaCatalog& catalog) {
    return decode_push(frame.cmd, frame.body, catalog);
}

std::expected<SubscriptionPush, MessageError> SubscriptionPush::decode(WsFrame&& frame,
                                                                       const IndexSchemaCatalog& catalog) {
    // Both overloads pass the frame's body by const reference; this one does not move it.
    return decode_push(frame.cmd, frame.body, catalog);
}

}  // namespace qel::protocol
