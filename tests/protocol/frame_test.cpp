/*
 * Exercises framing and reassembly. A frame is an 8-byte envelope (magic 0x75F4C465, then a u32
 * total_len counting header plus body), followed by an 8-byte header of u8 tag, u32 seq, u8 flags
 * and u16 cmd, and then the body. encode_frame and decode_frame convert between WsFrame and these
 * bytes, and a message is frame bytes compressed as one Snappy raw block. FrameAssembler takes
 * messages through push_message or raw bytes through push_plain, and it buffers them. next_frame
 * then cuts out complete frames; it returns nullopt while bytes are missing, skips CMD_DISCARDED
 * frames and reports bad envelopes as ReassemblyError.
 */
#include "protocol/frame.hpp"

#include "fakes/hex.hpp"
#include "fakes/vantrel_encode.hpp"

#include <gtest/gtest.h>

using namespace qel::protocol;
using qel::test::concat;
using qel::test::hex;

namespace {

// One Snappy raw block holding `plain` as a single literal (up to 60 bytes): the varint
// length, the literal tag ((len - 1) << 2), then the bytes. Built by hand so the decoder
// under test is not checked against our own compressor.
Bytes literal_block(const Bytes& plain) {
    // The length fits a single varint byte, and the tag's six length bits hold it, only while
    // plain is 1 to 60 bytes.
    Bytes out{static_cast<std::uint8_t>(plain.size()), static_cast<std::uint8_t>((plain.size() - 1) << 2)};
    out.insert(out.end(), plain.begin(), plain.end());
    return out;
}

// tag 4, seq 1, flags 0, cmd 0x5006, body "AB"
const char* kQueryFrame = "75F4C465 0000000A 04 00000001 00 5006 4142";

using qel::fakes::frame;

// The error message is streamed only when the expectation fails, so r.error() is not touched on
// success; nullopt is returned both for an error and for no frame yet.
std::optional<WsFrame> next_ok(FrameAssembler& a) {
    auto r = a.next_frame();
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
}

}  // namespace

// kQueryFrame has total_len 0x0A = 8 header bytes + 2 body bytes; frame() gives tag 4 and flags 0,
// as that encoding shows.
TEST(Frame, EncodesEnvelopeHeaderAndBody) {
    EXPECT_EQ(encode_frame(frame(0x5006, 1, hex("4142"))), hex(kQueryFrame));

    // With no body, total_len is just the header's 8.
    WsFrame odd = frame(0x6668, 0xA1B2C3D4);
    odd.tag = 0;
    odd.flags = 0xFF;
    EXPECT_EQ(encode_frame(odd), hex("75F4C465 00000008 00 A1B2C3D4 FF 6668"));
}

TEST(Frame, MessageIsTheWholeFrameCompressedAsOneBlock) {
    const auto msg = encode_frame_message(frame(0x5006, 1, hex("4142")));
    ASSERT_TRUE(msg);
    EXPECT_EQ(snappy_decompress(*msg), hex(kQueryFrame));
}

// total_len 0x0B covers 8 + 3 bytes, so the body is 010203 and the trailing EEEE is left out; a
// zero tag and FF flags pass as they are.
TEST(Frame, DecodesTagAndFlagsUnchecked) {
    const auto bytes = hex("75F4C465 0000000B 00 00000009 FF 5006 010203 EEEE");
    const auto f = decode_frame(bytes);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->tag, 0);
    EXPECT_EQ(f->flags, 0xFF);
    EXPECT_EQ(f->seq, 9u);
    EXPECT_EQ(f->cmd, 0x5006);
    EXPECT_EQ(f->body, hex("010203"));  // trailing bytes are not part of the frame
}

TEST(Frame, DecodeErrors) {
    // total_len is checked before the header bytes: the fourth case holds only 7 header bytes yet
    // fails on total_len 7, and total_len 10 with 9 bytes after the envelope is an incomplete
    // body.
    const std::pair<const char*, FrameError> cases[] = {
        {"", FrameError::envelope_too_short()},
        {"75F4C465 000008", FrameError::envelope_too_short()},
        {"00000000 00000008 04 00000001 00 5006", FrameError::bad_magic(0)},
        {"75F4C465 00000007 04 00000001 00 50", FrameError::total_len_too_small(7)},
        {"75F4C465 00000008 04 000000", FrameError::header_too_short()},
        {"75F4C465 0000000A 04 00000001 00 5006 41", FrameError::incomplete_body(10, 9)},
    };
    for (const auto& [input, want] : cases) {
        EXPECT_EQ(decode_frame(hex(input)), std::unexpected(want)) << input;
    }
}

// The ceiling is 536870912 bytes (512 MiB); a wrapped FrameError gains the prefix "frame: ".
TEST(FrameError, Messages) {
    const std::pair<FrameError, std::string> cases[] = {
        {FrameError::envelope_too_short(), "envelope too short (need 8 bytes)"},
        {FrameError::header_too_short(), "header too short (need 8 bytes)"},
        {FrameError::bad_magic(0), "bad magic 0x00000000 (expected 0x75f4c465)"},
        {FrameError::bad_magic(0xDEADBEEF), "bad magic 0xdeadbeef (expected 0x75f4c465)"},
        {FrameError::total_len_too_small(3), "total_len 3 is smaller than header length (8)"},
        {FrameError::incomplete_body(10, 9), "incomplete body: need 10 bytes, got 9"},
        {FrameError::total_len_too_large(0xFFFFFFFF),
         "total_len 4294967295 exceeds the safety ceiling (536870912 bytes)"},
    };
    for (const auto& [err, text] : cases) EXPECT_EQ(err.message(), text);

    EXPECT_EQ(ReassemblyError::inner_magic_mismatch(0).message(), "inner magic mismatch: 0x00000000");
    EXPECT_EQ(ReassemblyError::frame(FrameError::total_len_too_small(0)).message(),
              "frame: total_len 0 is smaller than header length (8)");
}

// Both frames, 14 and 13 bytes, fit one literal block; after both are taken the buffer is empty.
TEST(FrameAssembler, OneMessageWithTwoFramesYieldsBoth) {
    const auto plain = concat({hex(kQueryFrame), hex("75F4C465 00000009 04 00000002 00 5007 7A")});
    FrameAssembler a;
    ASSERT_TRUE(a.push_message(literal_block(plain)));
    EXPECT_EQ(next_ok(a), frame(0x5006, 1, hex("4142")));
    EXPECT_EQ(next_ok(a), frame(0x5007, 2, hex("7A")));
    EXPECT_EQ(next_ok(a), std::nullopt);
    EXPECT_EQ(a.buffered(), 0u);
}

// Every cut point is tried, inside the envelope, the header and the body; the first part stays
// wholly buffered until the rest arrives.
TEST(FrameAssembler, FrameSplitAcrossMessagesComesOutWhenComplete) {
    const auto whole = hex(kQueryFrame);
    for (std::size_t cut = 1; cut < whole.size(); ++cut) {
        FrameAssembler a;
        ASSERT_TRUE(a.push_message(literal_block(Bytes(whole.begin(), whole.begin() + cut))));
        EXPECT_EQ(next_ok(a), std::nullopt) << cut;
        EXPECT_EQ(a.buffered(), cut);  // nothing consumed while waiting
        ASSERT_TRUE(a.push_message(literal_block(Bytes(whole.begin() + cut, whole.end()))));
        EXPECT_EQ(next_ok(a), frame(0x5006, 1, hex("4142"))) << cut;
    }
}

// Bodies of 7, 14 and 21 bytes make frames of 23, 30 and 37 bytes, so 5-byte pieces split
// envelopes, headers and bodies; the inner loop drains every frame that a piece completes.
TEST(FrameAssembler, FramesStraddlingMessageBoundaries) {
    // Three frames fed in 5-byte pieces.
    Bytes stream;
    for (std::uint32_t seq = 1; seq <= 3; ++seq) {
        const auto f = encode_frame(frame(0x5022, seq, Bytes(seq * 7, static_cast<std::uint8_t>(seq))));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    FrameAssembler a;
    std::vector<WsFrame> got;
    for (std::size_t i = 0; i < stream.size(); i += 5) {
        const auto end = std::min(stream.size(), i + 5);
        a.push_plain(ByteView(stream.data() + i, end - i));
        while (auto f = next_ok(a)) got.push_back(std::move(*f));
    }
    ASSERT_EQ(got.size(), 3u);
    for (std::uint32_t seq = 1; seq <= 3; ++seq) {
        EXPECT_EQ(got[seq - 1], frame(0x5022, seq, Bytes(seq * 7, static_cast<std::uint8_t>(seq))));
    }
}

// The discarded frame is consumed without being returned, so the first next_frame already yields
// seq 2.
TEST(FrameAssembler, DiscardedCommandIsDropped) {
    FrameAssembler a;
    a.push_plain(encode_frame(frame(CMD_DISCARDED, 1, hex("00"))));
    a.push_plain(encode_frame(frame(0x5006, 2)));
    EXPECT_EQ(next_ok(a), frame(0x5006, 2));
    EXPECT_EQ(next_ok(a), std::nullopt);
}

TEST(FrameAssembler, FramesAloneInTheirMessagesAndALargeFrameOverSeveral) {
    FrameAssembler a;
    a.push_plain(encode_frame(frame(CMD_DISCARDED, 1, hex("00"))));
    EXPECT_EQ(next_ok(a), std::nullopt);
    // A discarded frame alone is consumed in full, leaving nothing buffered.
    EXPECT_EQ(a.buffered(), 0u);
    a.push_plain(encode_frame(frame(0x5006, 2, hex("0102"))));
    EXPECT_EQ(next_ok(a), frame(0x5006, 2, hex("0102")));

    // The frame is 8 + 8 + 3145728 = 3145744 bytes, so third is 1048581 and the loop sends four
    // messages, the last holding one byte; only that last one completes the frame.
    Bytes body(3 << 20);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    const auto whole = encode_frame(frame(0x5031, 3, body));
    const std::size_t third = whole.size() / 3;
    for (std::size_t from = 0; from < whole.size(); from += third) {
        const auto piece = ByteView(whole).subspan(from, std::min(third, whole.size() - from));
        auto message = snappy_compress(piece);
        ASSERT_TRUE(message);
        ASSERT_TRUE(a.push_message(*message));
        if (from + third < whole.size()) {
            EXPECT_EQ(next_ok(a), std::nullopt);
        }
    }
    EXPECT_EQ(next_ok(a), frame(0x5031, 3, body));
    EXPECT_EQ(a.buffered(), 0u);
}

// The good frame comes out before the bad envelope is examined; the error appears on the following
// call and names the magic found.
TEST(FrameAssembler, GarbageIsAnInnerMagicMismatchAfterTheGoodFrame) {
    FrameAssembler a;
    a.push_plain(concat({hex(kQueryFrame), hex("00000000 00000008")}));
    EXPECT_EQ(next_ok(a), frame(0x5006, 1, hex("4142")));
    const auto r = a.next_frame();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ReassemblyError::inner_magic_mismatch(0));
    EXPECT_EQ(r.error().message(), "inner magic mismatch: 0x00000000");
}

// total_len 4 is judged only once 8 + 4 = 12 bytes are buffered; with 10 the assembler just waits.
TEST(FrameAssembler, SmallTotalLenWaitsForItsBytesThenFails) {
    FrameAssembler a;
    a.push_plain(hex("75F4C465 00000004 0102"));
    EXPECT_EQ(next_ok(a), std::nullopt);  // 10 of 12 bytes
    a.push_plain(hex("0304"));
    const auto r = a.next_frame();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "frame: total_len 4 is smaller than header length (8)");
}

TEST(FrameAssembler, AbsurdTotalLenIsRefusedAtTheEnvelope) {
    FrameAssembler a;
    // 0xFFFFFFF8 is refused from the 8 envelope bytes alone, without waiting for any body.
    a.push_plain(hex("75F4C465 FFFFFFF8"));
    const auto r = a.next_frame();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ReassemblyError::frame(FrameError::total_len_too_large(0xFFFFFFF8)));

    // The largest frame that fits the ceiling is still awaited.
    FrameAssembler edge;
    // Envelope plus total_len must stay within the ceiling: 8 + 0x1FFFFFF8 = 0x20000000 =
    // 536870912 is awaited, while 0x1FFFFFF9 is one byte over and fails.
    edge.push_plain(hex("75F4C465 1FFFFFF8"));
    EXPECT_EQ(next_ok(edge), std::nullopt);
    FrameAssembler over;
    over.push_plain(hex("75F4C465 1FFFFFF9"));
    EXPECT_FALSE(over.next_frame());
}

// The 4 plain bytes pushed first must survive every failed push_message, so a bad block adds
// nothing to the buffer.
TEST(FrameAssembler, BadSnappyLeavesTheBufferAlone) {
    const std::pair<const char*, std::string> cases[] = {
        {"", "invalid block: unreadable length header"},
        {"FFFFFFFFFF", "invalid block: unreadable length header"},
        // declares 18 bytes, holds a literal of 18 but only 3 of its bytes
        {"12 44 75F4C4", "invalid block: corrupt or truncated input"},
        // declares 100 MiB, holds nothing: must be refused before anything is expanded
        {"80808032 00", "invalid block: corrupt or truncated input"},
        // declares 4 GiB - 1
        {"FFFFFFFF0F 00", "declared uncompressed length 4294967295 exceeds the safety ceiling (536870912 bytes)"},
        // declares 512 MiB + 1
        {"8180808002 00", "declared uncompressed length 536870913 exceeds the safety ceiling (536870912 bytes)"},
    };
    for (const auto& [input, text] : cases) {
        FrameAssembler a;
        a.push_plain(hex("75F4C465"));
        const auto r = a.push_message(hex(input));
        ASSERT_FALSE(r) << input;
        EXPECT_EQ(r.error().message(), text) << input;
        EXPECT_EQ(a.buffered(), 4u) << input;
    }
}

// 4 MiB of zeros must shrink more than 20-fold and still expand back in full.
TEST(SnappyBlock, MostCompressibleInputStillDecompresses) {
    // Zeros compress about as well as the format allows; the size bound must not refuse them.
    const Bytes zeros(std::size_t{4} << 20, 0);
    const auto block = snappy_compress(zeros);
    ASSERT_TRUE(block);
    EXPECT_GT(zeros.size() / block->size(), 20u);
    EXPECT_EQ(snappy_decompress(*block), zeros);
}

// 1000 frames with bodies of 0 to 12 bytes come out of one message in seq order, with none lost or
// merged at the cut points.
TEST(FrameAssembler, ManyFramesInOneMessageAreCutWithoutLoss) {
    Bytes stream;
    for (std::uint32_t seq = 0; seq < 1000; ++seq) {
        const auto f = encode_frame(frame(0x5022, seq, Bytes(seq % 13, 0xAA)));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    const auto msg = snappy_compress(stream);
    ASSERT_TRUE(msg);
    FrameAssembler a;
    ASSERT_TRUE(a.push_message(*msg));
    for (std::uint32_t seq = 0; seq < 1000; ++seq) {
        const auto f = next_ok(a);
        ASSERT_TRUE(f);
        ASSERT_EQ(f->seq, seq);
        ASSERT_EQ(f->body.size(), seq % 13);
    }
    EXPECT_EQ(next_ok(a), std::nullopt);
}

// Large bodies are handed over inside the buffer they were decompressed into. Frames cut before
// and after them, bytes pushed later and large frames dropped unread must leave them intact.
TEST(FrameAssembler, LargeBodiesOutliveTheBufferTheyCameIn) {
    // Each body gets a position-dependent pattern salted per frame, so bytes swapped between
    // frames or shifted within one change the final comparisons.
    auto body_of = [](std::size_t size, std::uint8_t salt) {
        Bytes b(size);
        for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + salt + i / 977);
        return b;
    };
    const WsFrame big = frame(0x5006, 1, body_of(1 << 20, 1));
    const WsFrame small = frame(0x5022, 2, hex("0102"));
    const WsFrame bigger = frame(0x5031, 3, body_of(600 << 10, 3));
    const WsFrame dropped = frame(CMD_DISCARDED, 4, body_of(300 << 10, 4));
    const WsFrame last = frame(0x5006, 5, body_of(150 << 10, 5));
    const Bytes spanning = encode_frame(bigger);
    // bigger is cut a third of the way in, so its start rides the first message and the rest rides
    // the second.
    const std::size_t cut = spanning.size() / 3;
    // Compresses plain as one message and pushes it; an ASSERT here leaves only the lambda.
    auto push = [](FrameAssembler& a, const Bytes& plain) {
        auto message = snappy_compress(plain);
        ASSERT_TRUE(message);
        ASSERT_TRUE(a.push_message(*message));
    };

    FrameAssembler a;
    // The big frame leaves with the buffer; the small one and the start of the next move on.
    push(a, concat({encode_frame(big), encode_frame(small), Bytes(spanning.begin(), spanning.begin() + cut)}));
    const auto got_big = next_ok(a);
    const auto got_small = next_ok(a);
    EXPECT_EQ(next_ok(a), std::nullopt);
    // The rest of a frame over two messages, then a large frame dropped unread.
    push(a, concat({Bytes(spanning.begin() + cut, spanning.end()), encode_frame(dropped)}));
    const auto got_bigger = next_ok(a);
    // The discarded frame after bigger is skipped, so nothing more is returned.
    EXPECT_EQ(next_ok(a), std::nullopt);
    // A frame alone in its message.
    push(a, encode_frame(last));
    const auto got_last = next_ok(a);
    EXPECT_EQ(a.buffered(), 0u);

    // The comparisons come after all three pushes, so each earlier body must still hold its bytes
    // once later messages have been pushed.
    EXPECT_EQ(got_big, big);
    EXPECT_EQ(got_small, small);
    EXPECT_EQ(got_bigger, bigger);
    EXPECT_EQ(got_last, last);
}
