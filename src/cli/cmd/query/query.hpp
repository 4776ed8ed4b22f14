#pragma once
// `query`: historical rows from the vantrel service, and the row renderer its subcommands share.

#include "cli/cmdline.hpp"
#include "cli/exit_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qel::protocol {
class IndexSchemaCatalog;
class IndexBatch;
class IndexRow;
class IndexRows;
}  // namespace qel::protocol

namespace qel::cli {

struct ByCodeArgs {
    std::string market_code;
    std::vector<std::string> field;
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::uint32_t granularity = 86400;
    std::string qualified_name = "SampleQuote";
    std::string namespace_name = "global";
    std::optional<std::uint32_t> revision;
    bool json = false;

    static void define_options(CommandDef& cmd);
    static std::expected<ByCodeArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

// One series over a required window, read in sub-windows of at most max_bars expected bars.
struct ByTimeRangeArgs {
    std::string market_code;
    std::vector<std::string> field;
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::uint32_t granularity = 86400;
    std::string qualified_name = "SampleQuote";
    std::string namespace_name = "global";
    std::optional<std::uint32_t> revision;
    std::uint64_t max_bars = 0;  // 0: one read
    bool json = false;

    static void define_options(CommandDef& cmd);
    static std::expected<ByTimeRangeArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

// Order or transaction history of an account.
struct OrdersArgs {
    std::optional<std::string> account_uuid;
    std::optional<std::string> secondary_uuid;
    std::string category = "strategy";  // strategy, physical, virtual, basket
    std::string fetch_type = "order";   // order, transaction (the option is --type)
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::vector<std::string> field;
    bool json = false;

    static void define_options(CommandDef& cmd);
    static std::expected<OrdersArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

struct QueryArgs {
    std::variant<ByCodeArgs, ByTimeRangeArgs, OrdersArgs> command;

    static void define_options(CommandDef& cmd);
    static std::expected<QueryArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

boost::asio::awaitable<ExitStatus> run_query(QueryArgs args);
boost::asio::awaitable<ExitStatus> run_by_time_range(ByTimeRangeArgs args);
boost::asio::awaitable<ExitStatus> run_orders(OrdersArgs args);

// Splits at the first '/'; both parts must be non-empty. The error is the message to report.
std::expected<std::pair<std::string, std::string>, std::string> split_market_code(std::string_view arg);
// "ns::name" overrides the namespace; otherwise both are returned unchanged.
std::pair<std::string, std::string> resolve_qualified_name(std::string namespace_name, std::string qualified_name);
std::optional<std::string> private_namespace_hint(std::string_view namespace_name);

// Prints the rows of one finished read as a tab-separated table or one JSON envelope.
void render_query_rows(bool json, std::string_view namespace_name, std::optional<std::string_view> code,
                       const std::vector<std::string>& field_names, const protocol::IndexRows& rows,
                       const protocol::IndexSchemaCatalog* catalog);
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
void render_query_rows(bool json, std::string_view namespace_name, std::optional<std::string_view> code,
                       const std::vector<std::string>& field_names, const RowSelection& rows,
                       const protocol::IndexSchemaCatalog* catalog);

// Shortest text that reads back as the same double, positional, never an exponent.
std::string format_double(double value);

}  // namespace qel::cli
