// Catalogue decoding; whatever decodes must save and decode back to an equal catalogue.
#include "protocol/index_schema.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace qel::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    (void)IndexSchemaCatalog::decode(input);

    auto cat = IndexSchemaCatalog::decode_plain(input);
    if (!cat) {
        if (cat.error().message().empty()) std::abort();
        return 0;
    }
    const auto saved = cat->save();
    if (!saved) std::abort();
    const auto again = IndexSchemaCatalog::decode(*saved);
    if (!again || !(*again == *cat)) std::abort();
    return 0;
}
