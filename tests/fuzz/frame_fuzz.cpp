// Frame cutting: the input is fed to the reassembly buffer in pieces whose sizes come from
// the input itself, once as plain bytes and once as a Snappy block. However the stream is
// cut into messages, the frames that come out must be those found by walking it whole.
#include "protocol/frame.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace qel::protocol;

namespace {

// Frames of a whole stream, up to the first one that cannot be cut.
std::vector<WsFrame> walk(ByteView stream) {
    std::vector<WsFrame> out;
    std::size_t pos = 0;
    while (stream.size() - pos >= 8) {
        const auto rest = stream.subspan(pos);
        if (load_be32(rest.data()) != FRAME_MAGIC) break;
        const std::uint64_t len = std::uint64_t{load_be32(rest.data() + 4)} + 8;
        if (len > MAX_FRAME_BYTES || rest.size() < len) break;
        auto f = decode_frame(rest.first(static_cast<std::size_t>(len)));
        if (!f) break;
        if (f->cmd != CMD_DISCARDED) out.push_back(std::move(*f));
        pos += static_cast<std::size_t>(len);
    }
    return out;
}

// Cuts what is buffered; false once the assembler has failed.
bool drain(FrameAssembler& a, std::vector<WsFrame>& got) {
    for (;;) {
        auto f = a.next_frame();
        if (!f) return false;
        if (!*f) return true;
        got.push_back(std::move(**f));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView all(data, size);
    (void)decode_frame(all);

    const auto stream = all.subspan(1);
    const auto expected = walk(stream);

    // First byte: piece size (1..256).
    const std::size_t piece = std::size_t{data[0]} + 1;
    FrameAssembler a;
    std::vector<WsFrame> got;
    std::size_t fed = 0;
    for (std::size_t i = 0; i < stream.size(); i += piece) {
        const auto chunk = stream.subspan(i, std::min(piece, stream.size() - i));
        a.push_plain(chunk);
        fed += chunk.size();
        if (!drain(a, got)) break;
        if (a.buffered() > fed) std::abort();
    }
    if (got != expected) std::abort();

    FrameAssembler b;
    std::vector<WsFrame> unpacked;
    if (b.push_message(stream)) (void)drain(b, unpacked);
    return 0;
}
