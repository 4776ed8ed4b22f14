// The seed-blob path of `universe seeds --decode`: decompress, deserialize, decode every row into
// a record and render it as JSON. The first input byte picks the form: odd, the rest is the blob
// as received (Snappy included); even, the rest is the payload, compressed here so mutations
// reach the rows. The catalogue holds the seven universe kinds, the same names over columns of
// shifted types (type mismatches) and a name of no kind. Every rendered record must be valid JSON
// whose instrument count matches the record.
#include "cli/render/universe_json.hpp"
#include "fakes/universe_seeds.hpp"
#include "refdata/record.hpp"

#include <nlohmann/json.hpp>
#include <snappy.h>

#include <cstdlib>
#include <string>

using namespace qel;

namespace {

protocol::IndexSchemaCatalog make_catalog() {
    auto schemas = fakes::universe_schemas();
    const std::size_t kinds = schemas.size();
    for (std::size_t k = 0; k < kinds; ++k) {
        fakes::SchemaSpec shifted = schemas[k];
        shifted.ns = 2;
        for (auto& f : shifted.fields) f.type = static_cast<std::uint8_t>(f.type % 8 + 1);
        schemas.push_back(std::move(shifted));
    }
    schemas.push_back(fakes::schema(3, 1, "global::Trade", {fakes::field("code", 6)}));
    auto catalog = protocol::IndexSchemaCatalog::decode(fakes::catalog_body(schemas));
    if (!catalog) std::abort();
    return *catalog;
}

const protocol::IndexSchemaCatalog& catalog() {
    static const protocol::IndexSchemaCatalog cat = make_catalog();
    return cat;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    protocol::Bytes blob;
    if (data[0] & 1) {
        blob.assign(data + 1, data + size);
    } else {
        std::string compressed;
        snappy::Compress(reinterpret_cast<const char*>(data + 1), size - 1, &compressed);
        blob.assign(compressed.begin(), compressed.end());
    }
    auto records = refdata::decode_seed_blob(blob, catalog());
    if (!records) {
        if (records.error().message().empty()) std::abort();
        return 0;
    }
    for (const auto& record : *records) {
        std::string out;
        cli::universe_record_to_json(out, record);
        auto parsed = nlohmann::json::parse(out, nullptr, false);
        if (parsed.is_discarded()) std::abort();
        if (parsed["instrument_count"] != refdata::instrument_count(record)) std::abort();
    }
    return 0;
}
