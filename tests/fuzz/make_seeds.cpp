// Writes a small seed corpus for each fuzz target, built with the test-side encoders.
// Usage: make_seeds DIR  (creates DIR/frame, DIR/catalog, DIR/index_serializer, DIR/universe)
#include "fakes/universe_seeds.hpp"
#include "fakes/vantrel_encode.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace fk = qel::fakes;
namespace fs = std::filesystem;

namespace {

// Creates the directory and its parents, then writes the bytes in binary, truncating any existing
// file. The temporary stream closes at the end of the statement, and write errors go unreported.
void write(const fs::path& dir, const std::string& name, const fk::Bytes& bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
}

// Matches the fuzz catalogue's {1, 100} schema of eight fields. Across the two rows, every type is
// present at least once and absent at least once, so the presence bitmap holds both set and clear
// bits.
fk::BatchSpec every_type_batch() {
    auto b = fk::batch(1, 100, 8,
                       {fk::row(1700000000000, "SH", "600000",
                                {fk::cell::Int{-7}, fk::cell::Double{12345}, fk::cell::Absent{},
                                 fk::cell::VInt{{1, -1}}, fk::cell::Absent{}, fk::cell::VString{{"x", ""}},
                                 fk::cell::Int64{-2}, fk::cell::Absent{}}),
                        fk::row(1700000001000, "SZ", "000001",
                                {fk::cell::Absent{}, fk::cell::Double{-1500}, fk::cell::String{"abc"},
                                 fk::cell::Absent{}, fk::cell::VDouble{{-1500, 3}}, fk::cell::Absent{},
                                 fk::cell::Int64{1}, fk::cell::VInt64{{5, 6}}})});
    // Bits 0 and 2 make every row carry two slot words; row 1 keeps the default values for them.
    b.slot_mask = 0x0005;
    b.rows[0].slots[0] = 1;
    b.rows[0].slots[2] = 2;
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_seeds DIR\n";
        return 2;
    }
    const fs::path root = argv[1];

    const fk::Bytes body{1, 2, 3};
    const auto f1 = fk::frame_bytes(0x5006, 1, body);
    const auto f2 = fk::frame_bytes(0x6001, 2, {});
    fk::Bytes two = f1;
    two.insert(two.end(), f2.begin(), f2.end());
    // A 7 gives 8-byte pieces, and the 3 of merged below gives 4-byte pieces.
    fk::Bytes one{7};  // first byte: piece size - 1
    one.insert(one.end(), f1.begin(), f1.end());
    write(root / "frame", "one", one);
    fk::Bytes merged{3};
    merged.insert(merged.end(), two.begin(), two.end());
    write(root / "frame", "two", merged);
    fk::Bytes compressed{0};
    const auto block = fk::snappy_block(two);
    compressed.insert(compressed.end(), block.begin(), block.end());
    write(root / "frame", "snappy", compressed);

    std::vector<fk::FieldSpec> fields;
    // The names run 'b' to 'i' (character 'a' + t for t = 1..8), and each field's type and
    // precision are both t.
    for (std::uint8_t t = 1; t <= 8; ++t) fields.push_back(fk::field(std::string(1, char('a' + t)), t, t));
    auto schema = fk::schema(1, 100, "g::All", fields);
    // These sections get non-empty contents so the catalogue seeds cover them.
    schema.id_pairs = {{5, 1}, {3, 2}};
    schema.text_set = {"b", "a"};
    schema.flag = 1;
    write(root / "catalog", "one", fk::catalog_layout({schema}));
    // The second seed adds a fieldless schema under {2, 0}, the shape of the fuzz catalogue's
    // empty entry.
    write(root / "catalog", "two", fk::catalog_layout({schema, fk::schema(2, 0, "g::Empty")}));

    write(root / "index_serializer", "batch", fk::index_payload({every_type_batch()}));
    // The second batch targets {2, 0} with zero fields and one row, so its presence bitmap needs
    // zero words.
    write(root / "index_serializer", "two_batches",
          fk::index_payload({every_type_batch(), fk::batch(2, 0, 0, {fk::row(1, "m", "c")})}));
    // The same every-type payload is Snappy-compressed and wrapped in a query reply body for the
    // reply decoders.
    write(root / "index_serializer", "reply",
          fk::query_reply_body({1, 0, 0, "ok"}, "", {"x"}, fk::snappy_block(fk::index_payload({every_type_batch()}))));
    // Universe seeds: a first byte of 0 says the payload follows uncompressed, 1 that a blob does.
    auto with_mode = [](std::uint8_t mode, const fk::Bytes& b) {
        fk::Bytes out{mode};
        out.insert(out.end(), b.begin(), b.end());
        return out;
    };
    for (const char* kind : {"Market", "Holiday", "Security", "Dividend", "Stock", "Commodity", "Futures"}) {
        // One uncompressed seed per universe kind, with mode 0.
        write(root / "universe", kind, with_mode(0, *fk::universe_seed_payload(kind, "")));
    }
    // The universe fuzz target treats an odd first byte as a blob, so mode 1 sends this compressed
    // payload through unchanged.
    write(root / "universe", "all_blob", with_mode(1, fk::snappy_block(*fk::universe_seed_payload("Trade", ""))));
    return 0;
}
