/*
 * Reads a pool table's chunk rows and band groups through two generated SQL statements, then
 * reduces everything gathered across pools into the profile result. read_chunks and read_bands
 * each build a statement text, bind the market (and, for chunks, the code) as parameters, and fill
 * a vector from the row callback. The caller passes the results to ProfileCollector::add_chunks or
 * add_bands, which also track which (pool label, table) pairs held anything. aggregate_profile
 * then consumes the collector: it sums totals and per-field figures, merges the sorted batches of
 * each (pool, table) pair into distribution entries, and orders the distribution and the bands by
 * one shared key. Storage for chunk rows comes from anonymous mappings made by map_rows and
 * released by unmap_rows.
 */
#include "cli/cmd/profile/data.hpp"

#include "runtime/out_of_memory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <tuple>

#include <sys/mman.h>

namespace qel::cli {

// Allocates through a private anonymous mapping. Where MAP_POPULATE exists, the mmap call faults
// the pages in itself, so later push_backs into a reserved block do not fault page by page. A
// failed mapping goes to runtime::allocation_failed instead of returning null.
void* map_rows(std::size_t bytes) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_POPULATE
    flags |= MAP_POPULATE;
#endif
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) runtime::allocation_failed();
    return p;
}

// The length must be the byte count passed to map_rows for the same pointer; MappedAllocator keeps
// this by using n * sizeof(T) in both directions.
void unmap_rows(void* p, std::size_t bytes) noexcept { ::munmap(p, bytes); }

std::string_view storage_kind_name(StorageKind kind) {
    switch (kind) {
        case StorageKind::Data: return "qelpdata";
        case StorageKind::Index: return "qelpindex";
        case StorageKind::Relation: return "relation";
    }
    // Reached only for a value outside the three enumerators, which is then named as relation.
    return "relation";
}

// Wraps the name in backquotes and doubles each backquote inside it: a`b becomes `a``b`.
std::string quote_identifier(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out += '`';
    for (char c : name) {
        if (c == '`') out += '`';
        out += c;
    }
    out += '`';
    return out;
}

// The two range conditions select every chunk that overlaps [from, to]. With from 100 and to 200,
// a row stored as 50..150 passes (150 >= 100 and 50 <= 200), while 201..300 does not. By-time rows
// (index_type non-zero) pass whatever their symbol; by-code rows must match the bound code. The
// numbers are formatted into the text, and the market and code stay as the two placeholders, in
// that order.
std::string chunk_statement(std::string_view table, std::int32_t struct_id, std::uint32_t granularity,
                            std::uint64_t from, std::uint64_t to) {
    return fmt::format(
        "SELECT `field_id`, `index_type`, `from`, `to`, LENGTH(`content`) AS `clen` FROM {} WHERE `struct_id` = {} "
        "AND `granularity` = {} AND `market` = ? AND `to` >= {} AND `from` <= {} AND ( `index_type` <> 0 OR "
        "`symbol` = ? )",
        quote_identifier(table), struct_id, granularity, from, to);
}

// Gives one output row per (field_id, index_type) group: the band count, the lowest
// secondary_from, the highest secondary_to, and open_band 1 when any band of the group has a
// secondary_to equal to kOpenBound.
std::string band_statement(std::string_view table, std::int32_t struct_id, std::uint32_t granularity) {
    return fmt::format(
        "SELECT `field_id`, `index_type`, COUNT(*) AS `bands`, MIN(`secondary_from`) AS `min_sf`, "
        "MAX(`secondary_to`) AS `max_st`, MAX(CASE WHEN `secondary_to` = {} THEN 1 ELSE 0 END) AS `open_band` "
        "FROM {} WHERE `struct_id` = {} AND `granularity` = {} AND `market` = ? GROUP BY `field_id`, `index_type`",
        kOpenBound, quote_identifier(table), struct_id, granularity);
}

// Not coroutines: each hands its row callback straight to the pool (see docs/coroutines.md), and
// the caller's vector outlives the await.
namespace {

// Rows of a large table arrive in fixed blocks, so that reading never reallocates (a growing
// vector would hold one and a half copies of the table at its last step); the blocks are joined
// into one exact vector once the count is known.
using ChunkBlocks = std::vector<ChunkRows>;
// The first block is small, so a table with few rows maps little memory; every later block holds
// kBlockRows rows.
constexpr std::size_t kFirstBlockRows = 4096;
constexpr std::size_t kBlockRows = 65536;

boost::asio::awaitable<std::expected<void, db::DbError>> run_chunk_statement(
    db::DatabasePool& pool, std::string sql, std::vector<std::string> params, ChunkBlocks* blocks) {
    return pool.query(std::move(sql), std::move(params), 5,
                      [blocks](const db::RowView& row) -> std::expected<void, std::string> {
                          auto field_id = row.i32(0);
                          if (!field_id) return std::unexpected(std::move(field_id.error()));
                          auto index_type = row.i32(1);
                          if (!index_type) return std::unexpected(std::move(index_type.error()));
                          auto from = row.u64(2);
                          if (!from) return std::unexpected(std::move(from.error()));
                          auto to = row.u64(3);
                          if (!to) return std::unexpected(std::move(to.error()));
                          auto clen = row.i64(4);
                          if (!clen) return std::unexpected(std::move(clen.error()));
                          // A new block is started when there is none or the last one is full.
                          // Each block is reserved up front and never grows past its capacity, so
                          // push_back never reallocates and rows never move.
                          if (blocks->empty() || blocks->back().size() == blocks->back().capacity()) {
                              std::size_t capacity = blocks->empty() ? kFirstBlockRows : kBlockRows;
                              blocks->emplace_back().reserve(capacity);
                          }
                          // A negative length is stored as 0 instead of wrapping to a huge
                          // unsigned value.
                          blocks->back().push_back(ChunkRow{*from, *to,
                                                            *clen < 1 ? 0 : static_cast<std::uint64_t>(*clen),
                                                            *field_id, *index_type});
                          return {};
                      });
}

// Holds one row of the band statement before read_bands attaches the pool label and table.
struct BandFields {
    std::optional<std::uint64_t> min_sf;
    std::optional<std::uint64_t> max_st;
    std::uint64_t bands = 0;
    std::int32_t field_id = 0;
    std::int32_t index_type = 0;
    bool open = false;
};

boost::asio::awaitable<std::expected<void, db::DbError>> run_band_statement(
    db::DatabasePool& pool, std::string sql, std::vector<std::string> params, std::vector<BandFields>* out) {
    return pool.query(std::move(sql), std::move(params), 6,
                      [out](const db::RowView& row) -> std::expected<void, std::string> {
                          auto field_id = row.i32(0);
                          if (!field_id) return std::unexpected(std::move(field_id.error()));
                          auto index_type = row.i32(1);
                          if (!index_type) return std::unexpected(std::move(index_type.error()));
                          auto bands = row.i64(2);
                          if (!bands) return std::unexpected(std::move(bands.error()));
                          auto open = row.i64(5);
                          if (!open) return std::unexpected(std::move(open.error()));
                          // min_sf and max_st go through optional_u64, so a NULL aggregate stays
                          // absent instead of failing the row. A non-positive count becomes 0, and
                          // any non-zero open_band marks the group open.
                          out->push_back(BandFields{row.optional_u64(3), row.optional_u64(4),
                                                    *bands < 1 ? 0 : static_cast<std::uint64_t>(*bands), *field_id,
                                                    *index_type, *open != 0});
                          return {};
                      });
}

}  // namespace

boost::asio::awaitable<std::expected<ChunkRows, db::DbError>> read_chunks(
    db::DatabasePool& pool, std::string_view table, const ResolvedStruct& resolved, std::uint32_t granularity,
    std::string market, std::string code, std::uint64_t from, std::uint64_t to) {
    // The blocks are owned here and handed to the callback by pointer; they live until this
    // coroutine finishes, past the awaited query.
    ChunkBlocks blocks;
    std::vector<std::string> params{std::move(market), std::move(code)};
    auto done = co_await run_chunk_statement(pool, chunk_statement(table, resolved.struct_id, granularity, from, to),
                                             std::move(params), &blocks);
    if (!done) co_return std::unexpected(std::move(done.error()));
    // The exact total is known only after the query, so the final vector is reserved once at that
    // size.
    std::size_t count = 0;
    for (const auto& b : blocks) count += b.size();
    ChunkRows rows;
    rows.reserve(count);
    for (auto& b : blocks) {
        rows.insert(rows.end(), b.begin(), b.end());
        // Swapping each block with an empty vector unmaps it as soon as its rows are copied. At
        // the peak, memory holds the full result plus the blocks not yet copied, not twice the
        // table.
        ChunkRows().swap(b);
    }
    co_return std::move(rows);
}

boost::asio::awaitable<std::expected<std::vector<BandRow>, db::DbError>> read_bands(
    db::DatabasePool& pool, std::string pool_label, std::string table, const ResolvedStruct& resolved,
    std::uint32_t granularity, std::string market) {
    std::vector<BandFields> fields;
    std::vector<std::string> params{std::move(market)};
    auto done = co_await run_band_statement(pool, band_statement(table, resolved.struct_id, granularity),
                                            std::move(params), &fields);
    if (!done) co_return std::unexpected(std::move(done.error()));
    std::vector<BandRow> rows;
    rows.reserve(fields.size());
    for (auto& f : fields) {
        // Every group row is labelled with the same pool label and table strings given to this
        // call.
        rows.push_back(BandRow{f.min_sf, f.max_st, pool_label, table, f.bands, f.field_id, f.index_type, f.open});
    }
    co_return rows;
}

void ProfileCollector::add_chunks(std::string pool_label, std::string table, ChunkRows rows) {
    // An empty read adds no batch and does not mark the table non-empty, though run_profile has
    // already counted it in table_count.
    if (rows.empty()) return;
    // The set keeps each (pool label, table) pair once, even when the pair is read more than once.
    nonempty_tables.emplace(pool_label, table);
    chunks.push_back(ChunkBatch{std::move(pool_label), std::move(table), std::move(rows)});
}

void ProfileCollector::add_bands(std::string_view pool_label, std::string_view table, std::vector<BandRow> rows) {
    // A table counts as non-empty when at least one of its groups has a non-zero band count; a
    // table that gave no group rows is not marked.
    for (const auto& r : rows) {
        if (r.band_count != 0) nonempty_tables.emplace(std::string(pool_label), std::string(table));
    }
    for (auto& r : rows) bands.push_back(std::move(r));
}

namespace {

// Keys are tuples of references, so comparing them copies no string. They order by field id, then
// index type, then pool label, then table, with strings compared byte by byte.
auto entry_key(const std::int32_t& field_id, const std::int32_t& index_type, const std::string& pool,
               const std::string& table) {
    return std::tie(field_id, index_type, pool, table);
}

}  // namespace

ProfileResult aggregate_profile(ProfileCollector collector) {
    ProfileResult result;
    ProfileSummary& s = result.summary;

    // Totals, planes and per-field sums depend on no order.
    for (const auto& batch : collector.chunks) {
        for (const auto& row : batch.rows) {
            ++s.total_rows;
            s.total_content_bytes += row.content_len;
            // Rows of an index type other than 0 or 1 still count in the totals and the per-field
            // sums, but in neither plane.
            if (row.index_type == 0) {
                ++s.plane0_rows;
                s.plane0_content_bytes += row.content_len;
            } else if (row.index_type == 1) {
                ++s.plane1_rows;
                s.plane1_content_bytes += row.content_len;
            }
            // operator[] creates the field's entry at zero on its first row.
            FieldTotals& f = result.per_field[row.field_id];
            ++f.rows;
            f.content_bytes += row.content_len;
        }
    }

    // The distribution, one (pool, table) at a time. Each batch is sorted in place by field, plane
    // and start; batches of one pair (two registry records may name the same pool label and table)
    // are then walked as one merged sequence, so each entry is one run and its distinct starts are
    // counted without a set, and no batch is ever copied.
    auto row_key = [](const ChunkRow& r) { return std::tie(r.field_id, r.index_type, r.from); };
    // The batches themselves are not reordered. An index list is sorted by (pool, table) so that
    // batches of one pair lie next to each other, and stable_sort keeps their reading order.
    std::vector<std::size_t> order(collector.chunks.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto& x = collector.chunks[a];
        const auto& y = collector.chunks[b];
        return std::tie(x.pool, x.table) < std::tie(y.pool, y.table);
    });
    // Each pass handles the group [i, j) of batches that share first's pool and table, then jumps
    // i to j.
    for (std::size_t i = 0; i < order.size();) {
        const ChunkBatch& first = collector.chunks[order[i]];
        std::vector<std::pair<const ChunkRow*, const ChunkRow*>> runs;  // [next, end) of each batch
        std::size_t j = i;
        for (; j < order.size() && collector.chunks[order[j]].pool == first.pool &&
               collector.chunks[order[j]].table == first.table;
             ++j) {
            auto& rows = collector.chunks[order[j]].rows;
            // Sorting by (field_id, index_type, from) makes each batch ascending, which the merge
            // below relies on.
            std::sort(rows.begin(), rows.end(), [&](const ChunkRow& a, const ChunkRow& b) { return row_key(a) < row_key(b); });
            // Only non-empty batches get a run, so each run starts with a row to read.
            if (!rows.empty()) runs.emplace_back(rows.data(), rows.data() + rows.size());
        }
        // The smallest next row over all runs; null when every run is done.
        auto take = [&runs, &row_key]() -> const ChunkRow* {
            std::pair<const ChunkRow*, const ChunkRow*>* best = nullptr;
            for (auto& run : runs) {
                // Strict < keeps the earliest run when keys are equal. Each call scans all runs,
                // so a group of k batches costs k comparisons per row; with one batch this just
                // yields the next row.
                if (run.first != run.second && (best == nullptr || row_key(*run.first) < row_key(*best->first))) {
                    best = &run;
                }
            }
            // Returns the chosen row and moves that run past it.
            return best == nullptr ? nullptr : best->first++;
        };
        const ChunkRow* row = take();
        while (row != nullptr) {
            DistributionEntry e;
            e.pool = first.pool;
            e.table = first.table;
            e.field_id = row->field_id;
            e.index_type = row->index_type;
            std::optional<std::uint64_t> last_from;
            // The merged sequence is ordered by field id and index type first, so all rows of one
            // pair arrive together. This inner loop ends on the first row of the next pair, and
            // the outer loop starts from that row.
            for (; row != nullptr && row->field_id == e.field_id && row->index_type == e.index_type; row = take()) {
                ++e.rows;
                e.content_bytes += row->content_len;
                // Starts arrive in ascending order within the pair, so equal starts are adjacent
                // even across batches: starts 10, 10, 20 give chunks 2. last_from begins empty, so
                // the first row always counts.
                if (last_from != row->from) {
                    ++e.chunks;
                    last_from = row->from;
                }
                // A row with either bound at kOpenBound sets has_open_chunk and is left out of
                // min_from and max_to. Those two therefore cover closed chunks only, and stay
                // absent when every row is open.
                if (row->from == kOpenBound || row->to == kOpenBound) {
                    e.has_open_chunk = true;
                } else {
                    e.min_from = e.min_from ? std::min(*e.min_from, row->from) : row->from;
                    e.max_to = e.max_to ? std::max(*e.max_to, row->to) : row->to;
                }
            }
            s.total_chunks += e.chunks;
            result.distribution.push_back(std::move(e));
        }
        i = j;
    }
    // The loop above produced exactly one entry per (pool, table, field, index type), so the keys
    // are distinct and the unstable sort still gives one fixed order.
    std::sort(result.distribution.begin(), result.distribution.end(),
              [](const DistributionEntry& a, const DistributionEntry& b) {
                  return entry_key(a.field_id, a.index_type, a.pool, a.table) <
                         entry_key(b.field_id, b.index_type, b.pool, b.table);
              });

    result.bands = std::move(collector.bands);
    // stable_sort keeps bands with equal keys, such as the same pool label and table read from two
    // registry records, in reading order.
    std::stable_sort(result.bands.begin(), result.bands.end(), [](const BandRow& a, const BandRow& b) {
        return entry_key(a.field_id, a.index_type, a.pool, a.table) <
               entry_key(b.field_id, b.index_type, b.pool, b.table);
    });

    // Pools that share a label count once here, while total_tables counts every table visit.
    result.total_pools = collector.pool_labels.size();
    result.total_tables = collector.table_count;
    result.nonempty_tables = collector.nonempty_tables.size();
    return result;
}

}  // namespace qel::cli
