// The rows of a read rendered from their columns, against the same rows rendered one value at a
// time from the row views: text through format_double and format_row_datetime, JSON as one
// object per row dumped by the JSON library. Random batches cover every data type, absent and
// missing values, control characters and multi-byte text, several batches and schemas, columns
// matched by case, columns beyond the schema and repeated keys.
#include "cli/json_envelope.hpp"
#include "cli/output.hpp"
#include "cli/render/query_rows.hpp"
#include "cli/render/row_text.hpp"
#include "cli/render/time_values.hpp"
#include "fakes/vantrel_encode.hpp"
#include "protocol/index_serializer.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace qel::cli;
using namespace qel::protocol;
namespace fk = qel::fakes;

namespace {

// Renders one value as the table cell the renderer is expected to print: a scalar through
// format_double or std::to_string, a string as its raw bytes, a list as its items joined by commas
// with no brackets, and an absent value as the empty string. For example an int32 list {1, -2}
// gives "1,-2" and an empty list gives "".
std::string value_text(const IndexValue& v) {
    std::string out;
    // Puts a comma before every item but the first, so a single item gets none and an empty range
    // leaves out untouched.
    auto join = [&out](const auto& items, auto one) {
        bool first = true;
        for (const auto& item : items) {
            if (!first) out += ',';
            first = false;
            one(item);
        }
    };
    // Each branch either sets out or appends to it; std::monostate matches none of them, which is
    // what leaves an absent value empty.
    v.visit([&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, double>) {
            out = format_double(x);
        } else if constexpr (std::is_same_v<T, std::string_view>) {
            out = x;
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
            out = std::to_string(x);
        } else if constexpr (std::is_same_v<T, std::span<const double>>) {
            join(x, [&out](double d) { out += format_double(d); });
        } else if constexpr (std::is_same_v<T, TextList>) {
            join(x, [&out](std::string_view s) { out += s; });
        } else if constexpr (!std::is_same_v<T, std::monostate>) {
            join(x, [&out](auto n) { out += std::to_string(n); });
        }
    });
    return out;
}

// Renders one value as its JSON member: absent becomes null, a string is copied out of its view,
// and a list becomes an array built item by item.
Json value_json(const IndexValue& v) {
    // JSON has no NaN or infinity, so a non-finite double, alone or inside a list, is expected as
    // null rather than a number.
    auto number = [](double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); };
    return v.visit([&](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
            return nullptr;
        } else if constexpr (std::is_same_v<T, double>) {
            return number(x);
        } else if constexpr (std::is_same_v<T, std::string_view>) {
            return std::string(x);
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
            return x;
        } else {
            // Every list kind reaches this branch; the item type is tested at compile time so
            // doubles still pass through the null rule and string views are copied.
            Json arr = Json::array();
            for (const auto& item : x) {
                if constexpr (std::is_same_v<std::decay_t<decltype(item)>, double>) {
                    arr.push_back(number(item));
                } else if constexpr (std::is_same_v<std::decay_t<decltype(item)>, std::string_view>) {
                    arr.push_back(std::string(item));
                } else {
                    arr.push_back(item);
                }
            }
            return arr;
        }
    });
}

// Compares byte by byte ignoring ASCII case, so "F1" matches "f1"; bytes go through unsigned char
// because std::tolower is undefined for negative values other than EOF.
bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

struct Expected {
    std::string text;
    std::string json;
};

// The rows rendered value by value from the row views.
Expected expected_output(const std::vector<std::string>& field_names, const IndexRows& rows,
                         const IndexSchemaCatalog& catalog) {
    // The schema comes from the first row only, and every column is resolved against it even when
    // later batches use the other schema; an empty read has no schema, so its columns are just the
    // names given.
    const IndexSchema* schema = rows.empty() ? nullptr : catalog.find(rows.front().ns(), rows.front().meta_id());
    std::vector<std::string> columns = field_names;
    // With no names given, the columns are the schema's field names in schema order.
    if (columns.empty() && schema) {
        for (const auto& f : schema->fields) columns.push_back(f.name);
    }
    // index[c] is the value position column c reads: it starts as c itself and becomes the first
    // schema field whose name matches ignoring case. With fields f0, F1, f2 and the fixed name
    // list below it holds {0, 1, 1, 0, 4, 5}: "time", "code" and the last name match nothing and
    // keep their own positions.
    std::vector<std::size_t> index(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
        index[c] = c;
        if (!schema) continue;
        for (std::size_t f = 0; f < schema->fields.size(); ++f) {
            if (iequal(schema->fields[f].name, columns[c])) {
                index[c] = f;
                break;
            }
        }
    }
    Expected e;
    // The four fixed columns lead the header whatever names were asked for; a requested "time" or
    // "code" is printed again after them.
    e.text = "# time\tdatetime\tmarket\tcode";
    // Names go in as given, repeats included, with no escaping because the sink under test is not
    // a terminal.
    for (const auto& c : columns) e.text += "\t" + c;
    e.text += "\n";
    Json json_rows = Json::array();
    for (const auto row : rows) {
        // The raw millisecond time comes first, then its formatted datetime, then market and code
        // exactly as stored.
        e.text += std::to_string(row.time()) + "\t" + format_row_datetime(row.time()) + "\t" + std::string(row.market()) +
                  "\t" + std::string(row.code());
        Json obj = Json::object();
        obj["time"] = row.time();
        obj["datetime"] = format_row_datetime(row.time());
        obj["market"] = std::string(row.market());
        obj["code"] = std::string(row.code());
        // A repeated column prints its cell again in the text, while in JSON the second assignment
        // to the same key leaves a single member.
        for (std::size_t c = 0; c < columns.size(); ++c) {
            e.text += "\t";
            // A position beyond the row's values yields an empty cell after the tab and no JSON
            // member at all, unlike an absent value, which gives an empty cell and a null member.
            if (index[c] >= row.value_count()) continue;
            e.text += value_text(row.value(index[c]));
            obj[columns[c]] = value_json(row.value(index[c]));
        }
        e.text += "\n";
        json_rows.push_back(std::move(obj));
    }
    Json data = Json::object();
    // "fields" lists the columns as resolved above, repeats included, even though each row object
    // holds a name once.
    data["fields"] = columns;
    data["row_count"] = rows.size();
    data["rows"] = std::move(json_rows);
    Json env = Json::object();
    env["status"] = "ok";
    env["exit_code"] = 0;
    env["data"] = std::move(data);
    e.json = dump_json(env) + "\n";
    return e;
}

// Renders through the real entry point on a non-terminal sink, so text is written as sent; the
// global namespace keeps the private-namespace note out, and only standard output is returned.
std::string rendered(bool json, const std::vector<std::string>& field_names, const IndexRows& rows,
                     const IndexSchemaCatalog& catalog) {
    Sink out;
    Sink err;
    render_query_rows(out, err, json, "global", "C", field_names, rows, &catalog);
    return out.take_captured();
}

// One random catalog, read and set of column names per seed, whose two renderings are compared
// with expected_output.
class RandomRead {
public:
    explicit RandomRead(std::uint32_t seed) : rng_(seed) {}

    void run() {
        // Two schemas of one namespace: every type at several precisions, names in mixed case.
        std::vector<fk::SchemaSpec> schemas;
        // Meta ids 0 and 1 in namespace 4; each schema has 1 to 9 fields named f0, F1, f2, F3 and
        // so on, lower case at even positions and upper case at odd ones.
        for (std::uint32_t m = 0; m < 2; ++m) {
            std::vector<fk::FieldSpec> fields;
            for (std::size_t f = 0, n = pick(1, 9); f < n; ++f) {
                fields.push_back(fk::field((f % 2 ? "F" : "f") + std::to_string(f), static_cast<std::uint8_t>(pick(1, 8)),
                                           static_cast<std::uint32_t>(pick(0, 9))));
            }
            schemas.push_back(fk::schema(4, m, "g::T" + std::to_string(m), std::move(fields)));
        }
        // The catalog is encoded by the fakes and decoded by the real decoder, so the rows are
        // built as a server's would be.
        auto catalog = IndexSchemaCatalog::decode(fk::catalog_body(schemas));
        ASSERT_TRUE(catalog) << catalog.error().message();

        std::vector<fk::BatchSpec> batches;
        // Between 1 and 4 batches, each of a schema picked at random, so one read may mix rows of
        // both schemas.
        for (std::size_t k = 0, n = pick(1, 4); k < n; ++k) {
            const auto& schema = schemas[pick(0, 1)];
            fk::BatchSpec b = fk::batch(4, schema.meta_id, schema.fields.size());
            std::uint64_t time = 1'700'000'000'000 + pick(0, 1'000'000'000);
            for (std::size_t i = 0, rows = pick(0, 40); i < rows; ++i) {
                // One step in five jumps a whole day (86,400,000 ms) and the rest move up to 90
                // seconds, so rows both share a date and cross midnight.
                time += pick(0, 4) == 0 ? 86'400'000 : pick(0, 90'000);
                // About one row in 31 takes 253402300800000 plus 0 to 9 instead: the value the
                // writer test below prints as "(sentinel)", and just past it.
                fk::RowSpec r = fk::row(pick(0, 30) == 0 ? 253402300800000ULL + pick(0, 9) : time,
                                        pick(0, 1) ? "SH" : text(), pick(0, 1) ? "CL<00>" : text());
                for (const auto& field : schema.fields) r.cells.push_back(random_cell(field.type));
                b.rows.push_back(std::move(r));
            }
            batches.push_back(std::move(b));
        }
        auto rows = IndexSerializer::deserialize(*catalog, fk::index_payload(batches));
        ASSERT_TRUE(rows) << rows.error().message();

        // No names (the schema's), names of the schema in other case, names beyond it, repeats.
        std::vector<std::string> names;
        switch (pick(0, 3)) {
        case 0: break;
        case 1:
            // Names F0 to F10 drawn with repeats; even-numbered ones match only ignoring case, and
            // those that match nothing read their own position, which is blank when it lies past
            // the row's values.
            for (std::size_t c = 0, n = pick(1, 12); c < n; ++c) names.push_back("F" + std::to_string(pick(0, 10)));
            break;
        case 2:
            // f0 to f(n-1) in order, up to 12 names against at most 9 fields, so odd ones match
            // only ignoring case and later ones may run past the schema.
            for (std::size_t c = 0, n = pick(1, 12); c < n; ++c) names.push_back("f" + std::to_string(c));
            break;
        default:
            // Repeats f0, names two fixed columns, and ends with a name holding a quote and a
            // control byte that the JSON key must escape.
            names = {"f0", "time", "F1", "f0", "code", "x\"\x01y"};
            break;
        }

        const auto want = expected_output(names, *rows, *catalog);
        EXPECT_EQ(rendered(false, names, *rows, *catalog), want.text);
        EXPECT_EQ(rendered(true, names, *rows, *catalog), want.json);
    }

private:
    std::size_t pick(std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_); }

    std::string text() {
        // Pieces that test escaping: multi-byte UTF-8 of two, three and four bytes, tab, quote,
        // backslash, newline, control bytes, DEL and slash.
        static const std::string pieces[] = {"a", "é", "中", "😀", "\t", "\"", "\\", "\n", "\x01", "\x1f", "\x7f", "/"};
        std::string s;
        for (std::size_t n = pick(0, 5); n > 0; --n) s += pieces[pick(0, std::size(pieces) - 1)];
        return s;
    }

    // A 64-bit integer from five ranges: any value, small negatives, the two lowest, the two
    // highest, and positives up to ten million.
    std::int64_t wide() {
        switch (pick(0, 4)) {
        case 0: return static_cast<std::int64_t>(rng_());
        case 1: return -static_cast<std::int64_t>(pick(0, 100'000));
        case 2: return std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(pick(0, 1));
        case 3: return std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(pick(0, 1));
        default: return static_cast<std::int64_t>(pick(0, 10'000'000));
        }
    }

    std::vector<std::int64_t> wides() {
        std::vector<std::int64_t> v(pick(0, 4));
        for (auto& x : v) x = wide();
        return v;
    }

    fk::Cell random_cell(std::uint8_t type) {
        // One cell in five is absent, whatever the field type.
        if (pick(0, 4) == 0) return fk::cell::Absent{};
        // Type codes 1 to 7 pick one kind each; anything else, here only 8 since types are drawn
        // with pick(1, 8), becomes an int64 list.
        switch (type) {
        case 1: return fk::cell::Int{static_cast<std::int32_t>(rng_())};
        // Doubles take integer values from wide(), so magnitudes near the int64 limits reach
        // format_double and the JSON number path.
        case 2: return fk::cell::Double{wide()};
        case 3: return fk::cell::String{text()};
        case 4: {
            std::vector<std::int32_t> v(pick(0, 4));
            for (auto& x : v) x = static_cast<std::int32_t>(rng_());
            return fk::cell::VInt{v};
        }
        case 5: return fk::cell::VDouble{wides()};
        case 6: {
            std::vector<std::string> v(pick(0, 3));
            for (auto& x : v) x = text();
            return fk::cell::VString{v};
        }
        case 7: return fk::cell::Int64{wide()};
        default: return fk::cell::VInt64{wides()};
        }
    }

    std::mt19937_64 rng_;
};

}  // namespace

// Seeds 1 to 80 keep runs repeatable; the trace names the failing seed, and the loop returns on
// the first failure because an ASSERT inside run only leaves run.
TEST(RenderQueryRows, ColumnsRenderAsTheRowViewsDo) {
    for (std::uint32_t seed = 1; seed <= 80; ++seed) {
        SCOPED_TRACE(seed);
        RandomRead(seed).run();
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(RenderQueryRows, LargeReadIsWrittenWhole) {
    // More than one output block, so the rows cross block boundaries.
    auto catalog = IndexSchemaCatalog::decode(
        fk::catalog_body({fk::schema(1, 1, "g::B", {fk::field("close", 2, 2), fk::field("name", 3)})}));
    ASSERT_TRUE(catalog);
    fk::BatchSpec b = fk::batch(1, 1, 2);
    // 40,000 rows one second apart; close runs from -50 up in steps of 7, and name holds i % 23
    // letters, so every 23rd name is empty.
    for (std::int64_t i = 0; i < 40'000; ++i) {
        b.rows.push_back(fk::row(1'704'153'600'000 + static_cast<std::uint64_t>(i) * 1000, "SH", "600000",
                                 {fk::cell::Double{i * 7 - 50}, fk::cell::String{std::string(static_cast<std::size_t>(i % 23), 'n')}}));
    }
    auto rows = IndexSerializer::deserialize(*catalog, fk::index_payload({b}));
    ASSERT_TRUE(rows);
    // No names, so the columns are close and name from the schema.
    const auto want = expected_output({}, *rows, *catalog);
    // 2 << 20 is 2,097,152 bytes, enough to make the text span several output blocks.
    ASSERT_GT(want.text.size(), std::size_t{2} << 20);
    EXPECT_EQ(rendered(false, {}, *rows, *catalog), want.text);
    EXPECT_EQ(rendered(true, {}, *rows, *catalog), want.json);
}

// The writer is reused, so each call must work out its date afresh: 1709251199999 and the next
// millisecond fall on different days, and the last call repeats an earlier input after the
// sentinel and zero to show no date carries over.
TEST(RowDatetimeWriter, KeepsItsDateOnlyWithinTheDay) {
    RowDatetimeWriter writer;
    char buf[ROW_DATETIME_MAX_LEN];
    auto text = [&](std::uint64_t ms) { return std::string(buf, writer.write(buf, ms)); };
    // Milliseconds are dropped: 999 ms past 23:59:59 still prints 23:59:59.
    EXPECT_EQ(text(1709251199999), "2024-02-29 23:59:59");
    EXPECT_EQ(text(1709251200000), "2024-03-01 00:00:00");
    EXPECT_EQ(text(253402300800000), "(sentinel)");
    EXPECT_EQ(text(253402300799999), "9999-12-31 23:59:59");
    EXPECT_EQ(text(0), "1970-01-01 00:00:00");
    EXPECT_EQ(text(1709251200000), "2024-03-01 00:00:00");
}

// The table's texts of the peer's (a column name, market, code, values) are escaped on a terminal
// and written as sent anywhere else; JSON is the same either way.
TEST(QueryRender, PeerTextEscapedOnlyOnATerminal) {
    auto catalog = IndexSchemaCatalog::decode(
        fk::catalog_body({fk::schema(1, 1, "g::T", {fk::field("n\x1b", 3), fk::field("v", 6)})}));
    ASSERT_TRUE(catalog);
    fk::BatchSpec b = fk::batch(1, 1, 2);
    // Market, code and both cells carry ESC, BEL, tab and carriage return.
    b.rows.push_back(fk::row(86'400'000, "S\x1b]0;x\x07", "C\tL",
                             {fk::cell::String{"a\x1b[2Jb"}, fk::cell::VString{{"p\rq", "r"}}}));
    auto rows = IndexSerializer::deserialize(*catalog, fk::index_payload({b}));
    ASSERT_TRUE(rows);

    // Renders the table on a sink marked terminal or not; the error sink must stay empty either
    // way, as the global namespace adds no note.
    auto table = [&](bool terminal) {
        Sink out(terminal);
        Sink err(terminal);
        render_query_rows(out, err, false, "global", std::nullopt, {}, *rows, &*catalog);
        EXPECT_EQ(err.captured(), "");
        return out.take_captured();
    };
    // On a pipe every byte goes through unchanged, even the tab inside the code that shifts the
    // later cells.
    EXPECT_EQ(table(false),
              "# time\tdatetime\tmarket\tcode\tn\x1b\tv\n"
              "86400000\t1970-01-02 00:00:00\tS\x1b]0;x\x07\tC\tL\ta\x1b[2Jb\tp\rq,r\n");
    EXPECT_EQ(table(true),
              "# time\tdatetime\tmarket\tcode\tn\\u{1b}\tv\n"
              "86400000\t1970-01-02 00:00:00\tS\\u{1b}]0;x\\u{7}\tC\\tL\ta\\u{1b}[2Jb\tp\\rq,r\n");

    Sink out(true);
    Sink err(true);
    render_query_rows(out, err, true, "global", std::nullopt, {}, *rows, &*catalog);
    EXPECT_EQ(out.captured(),
              R"({"status":"ok","exit_code":0,"data":{"fields":["n\u001b","v"],"row_count":1,"rows":[{"time":86400000,)"
              R"("datetime":"1970-01-02 00:00:00","market":"S\u001b]0;x\u0007","code":"C\tL","n\u001b":"a\u001b[2Jb",)"
              R"("v":["p\rq","r"]}]}})"
              "\n");
}

// An empty read of the private namespace: the table's note goes to the error sink, the JSON
// envelope carries it (with the product-root hint for a code without a contract) as "hint".
TEST(QueryRender, EmptyPrivateReadNotes) {
    auto catalog = IndexSchemaCatalog::decode(fk::catalog_body({fk::schema(1, 1, "g::T", {fk::field("v", 1)})}));
    ASSERT_TRUE(catalog);
    auto rows = IndexSerializer::deserialize(*catalog, fk::index_payload({}));
    ASSERT_TRUE(rows);
    // The note is looked up with an upper-case namespace while the renders below pass "Private"
    // and "private" and expect this same note; the dereference requires a note to exist.
    const std::string note = *private_namespace_hint("PRIVATE");

    Sink out;
    Sink err;
    render_query_rows(out, err, false, "Private", "i", {"v"}, *rows, &*catalog);
    // Even with no rows the header line is written.
    EXPECT_EQ(out.captured(), "# time\tdatetime\tmarket\tcode\tv\n");
    // In text mode the note goes to standard error behind "# note: ".
    EXPECT_EQ(err.captured(), "# note: " + note + "\n");

    Sink json_out;
    Sink json_err;
    // In JSON mode standard error stays empty; the note travels in data.hint after the hint about
    // code "i", joined by " | ".
    render_query_rows(json_out, json_err, true, "private", "i", {"v"}, *rows, &*catalog);
    EXPECT_EQ(json_err.captured(), "");
    const Json envelope = Json::parse(json_out.captured());
    EXPECT_EQ(envelope["data"]["row_count"], 0);
    EXPECT_EQ(envelope["data"]["hint"],
              "`i` has no contract suffix — it looks like a PRODUCT root. Rows are stored under a contract: try "
              "`i<00>` (the continuous contract) or a dated one. | " + note);

    // The global namespace has no note, so a text render of the same empty read writes nothing to
    // standard error.
    EXPECT_EQ(private_namespace_hint("global"), std::nullopt);
    Sink quiet_out;
    Sink quiet_err;
    render_query_rows(quiet_out, quiet_err, false, "global", "i", {"v"}, *rows, &*catalog);
    EXPECT_EQ(quiet_err.captured(), "");
}
