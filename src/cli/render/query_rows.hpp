#pragma once
// The rows of a historical read as the `query` subcommands print them: a tab-separated table
// (texts of the peer's escaped on a terminal) or one JSON envelope, written a block at a time
// and cut short once the output sink has failed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::protocol {
class IndexSchemaCatalog;
class IndexBatch;
class IndexRow;
class IndexRows;
}  // namespace qel::protocol

namespace qel::cli {

class Sink;

// The note for an empty read of the private namespace (any case): the two causes it cannot tell
// apart.
std::optional<std::string> private_namespace_hint(std::string_view namespace_name);

// Prints the rows of one finished read on `out` as a tab-separated table or one JSON envelope; an
// empty table's note goes to `err`.
void render_query_rows(Sink& out, Sink& err, bool json, std::string_view namespace_name,
                       std::optional<std::string_view> code, const std::vector<std::string>& field_names,
                       const protocol::IndexRows& rows, const protocol::IndexSchemaCatalog* catalog);

// Rows picked out of received batches, in the order they are printed: runs of consecutive rows
// of one batch. The batches must outlive the selection.
class RowSelection {
public:
    struct Run {
        const protocol::IndexBatch* batch;
        std::size_t begin;
        std::size_t end;
    };

    // Appends row i of `batch`; a row that follows the last one appended extends its run.
    void append(const protocol::IndexBatch& batch, std::size_t i) {
        if (!runs_.empty() && runs_.back().batch == &batch && runs_.back().end == i) {
            ++runs_.back().end;
        } else {
            runs_.push_back({&batch, i, i + 1});
        }
        ++size_;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    protocol::IndexRow front() const;
    const std::vector<Run>& runs() const { return runs_; }

private:
    std::vector<Run> runs_;
    std::size_t size_ = 0;
};

// The same for rows merged from several replies, printed in the order selected.
void render_query_rows(Sink& out, Sink& err, bool json, std::string_view namespace_name,
                       std::optional<std::string_view> code, const std::vector<std::string>& field_names,
                       const RowSelection& rows, const protocol::IndexSchemaCatalog* catalog);

}  // namespace qel::cli
