#pragma once
// The storage profile's data: the two statements that read a pool's tables (chunk rows of the data
// kind, band groups of the index kind), the rows they give, the collector that gathers them over
// every pool and table, and the reduction to the result the report prints.
//
// Only the length of each stored chunk is ever asked for, never its content.

#include "db/connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::cli {

// The largest unsigned 64-bit value: the `from`/`to` of a chunk, or the `secondary_to` of a band,
// that is still open.
inline constexpr std::uint64_t kOpenBound = 18446744073709551615ULL;

struct ResolvedStruct {
    std::string name;  // qualified: namespace "::" short name
    // Field id (the catalogue pos + 1) to field name; id 0 is the whole struct value.
    std::map<std::uint32_t, std::string> fields;
    std::int32_t struct_id = 0;  // the catalogue meta id, signed everywhere in the profile
    std::uint32_t revision = 0;
};

enum class StorageKind : std::uint8_t { Data = 0, Index = 1, Relation = 2 };

// "qelpdata", "qelpindex", "relation".
std::string_view storage_kind_name(StorageKind kind);

struct ChunkRow {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::uint64_t content_len = 0;
    std::int32_t field_id = 0;
    std::int32_t index_type = 0;  // 0 by-code plane, 1 by-time plane
};

void* map_rows(std::size_t bytes);
void unmap_rows(void* p, std::size_t bytes) noexcept;

// Chunk rows live in mappings of their own, filled in one go when made: a large table's rows
// would otherwise cost one page fault per page on first write (most of the reading time on some
// virtual machines), and freed memory would stay resident in the reading thread's arena.
template <class T>
struct MappedAllocator {
    using value_type = T;
    MappedAllocator() = default;
    template <class U>
    MappedAllocator(const MappedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(map_rows(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { unmap_rows(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const MappedAllocator<U>&) const noexcept {
        return true;
    }
};

using ChunkRows = std::vector<ChunkRow, MappedAllocator<ChunkRow>>;

// The chunk rows of one table read. A large table gives millions of rows: its pool label and
// table name are held here once rather than in every row.
struct ChunkBatch {
    std::string pool;
    std::string table;
    ChunkRows rows;
};

struct BandRow {
    std::optional<std::uint64_t> min_secondary_from;
    std::optional<std::uint64_t> max_secondary_to;
    std::string pool;
    std::string table;
    std::uint64_t band_count = 0;
    std::int32_t field_id = 0;
    std::int32_t index_type = 0;
    bool has_open_band = false;
};

// "`name`" with every backquote inside doubled: a table name from the registry is always read as
// one identifier.
std::string quote_identifier(std::string_view name);

// The statement texts; the market (both) and the code (chunks only) are bound as parameters.
std::string chunk_statement(std::string_view table, std::int32_t struct_id, std::uint32_t granularity,
                            std::uint64_t from, std::uint64_t to);
std::string band_statement(std::string_view table, std::int32_t struct_id, std::uint32_t granularity);

// One chunk statement on the table; a NULL or unreadable column fails the read, naming it.
boost::asio::awaitable<std::expected<ChunkRows, db::DbError>> read_chunks(
    db::DatabasePool& pool, std::string_view table, const ResolvedStruct& resolved, std::uint32_t granularity,
    std::string market, std::string code, std::uint64_t from, std::uint64_t to);
// One band statement on the table, its rows labelled with the pool and table.
boost::asio::awaitable<std::expected<std::vector<BandRow>, db::DbError>> read_bands(
    db::DatabasePool& pool, std::string pool_label, std::string table, const ResolvedStruct& resolved,
    std::uint32_t granularity, std::string market);

struct ProfileCollector {
    std::vector<ChunkBatch> chunks;  // reading order
    std::vector<BandRow> bands;      // reading order
    std::set<std::string> pool_labels;
    std::uint64_t table_count = 0;
    std::set<std::pair<std::string, std::string>> nonempty_tables;  // (pool label, table)

    void add_chunks(std::string pool_label, std::string table, ChunkRows rows);
    void add_bands(std::string_view pool_label, std::string_view table, std::vector<BandRow> rows);
};

struct DistributionEntry {
    std::optional<std::uint64_t> min_from;  // over closed chunks only
    std::optional<std::uint64_t> max_to;
    std::string pool;
    std::string table;
    std::uint64_t rows = 0;
    std::uint64_t chunks = 0;  // distinct `from` values
    std::uint64_t content_bytes = 0;
    std::int32_t field_id = 0;
    std::int32_t index_type = 0;
    bool has_open_chunk = false;

    bool operator==(const DistributionEntry&) const = default;
};

struct FieldTotals {
    std::uint64_t rows = 0;
    std::uint64_t content_bytes = 0;

    bool operator==(const FieldTotals&) const = default;
};

struct ProfileSummary {
    std::uint64_t total_rows = 0;
    std::uint64_t total_chunks = 0;
    std::uint64_t total_content_bytes = 0;
    std::uint64_t plane0_rows = 0;
    std::uint64_t plane1_rows = 0;
    std::uint64_t plane0_content_bytes = 0;
    std::uint64_t plane1_content_bytes = 0;

    bool operator==(const ProfileSummary&) const = default;
};

struct ProfileResult {
    ProfileSummary summary;
    std::map<std::int32_t, FieldTotals> per_field;
    // Both ordered by field id, index type, pool label, table (bytes); bands keep their reading
    // order among equal keys.
    std::vector<DistributionEntry> distribution;
    std::vector<BandRow> bands;
    std::uint64_t total_pools = 0;
    std::uint64_t total_tables = 0;
    std::uint64_t nonempty_tables = 0;
};

ProfileResult aggregate_profile(ProfileCollector collector);

}  // namespace qel::cli
