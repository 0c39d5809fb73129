// The zstd files end to end at unit level: what the publisher's side writes, the decoder makes
// again byte for byte, and every broken or hostile frame is refused with the reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "formats/zstd_decoder.h"
#include "formats/zstd_encoder.h"
#include "formats/zstd_handles.h"
#include "support/scratch.h"

namespace korvane::formats {
namespace {

using korvane::testing::read_text;
using korvane::testing::ScratchDirectory;
using korvane::testing::write_text;

// Bytes that look like a build: runs of code-like noise with repeated tables between them.
std::string build_like(std::size_t size, unsigned seed) {
    // The standard fixes the output of mt19937 for a given seed, and no distribution is used, so a
    // seed gives the same bytes on every platform.
    std::mt19937 random(seed);
    std::string bytes;
    bytes.reserve(size);
    const std::string table = "\x48\x89\x5c\x24\x08\x57\x48\x83\xec\x20\x8b\xfa\x48\x8b\xd9";
    while (bytes.size() < size) {
        // A full round is 200 random bytes and 20 copies of the 15-byte table, 500 bytes in all.
        // The repeated 300 are what lets the content compress.
        for (int i = 0; i < 200 && bytes.size() < size; ++i) {
            bytes.push_back(static_cast<char>(random() & 0xff));
        }
        for (int i = 0; i < 20; ++i) bytes += table;
    }
    // The table loop does not watch the size and can run past it by up to 300 bytes, so the
    // surplus is cut off here.
    bytes.resize(size);
    return bytes;
}

// `bytes` with a few edits: a changed stretch, an insertion and a removal, as a new build.
std::string edited(std::string bytes, unsigned seed) {
    std::mt19937 random(seed);
    // Gives an offset from 0 to size - span - 1, so the edited stretch always fits. The string
    // must be longer than the span: at equal length the modulo is by zero, and below that the
    // unsigned difference wraps. The size is read anew on each call, after the edits before it.
    const auto at = [&](std::size_t span) { return random() % (bytes.size() - span); };
    // The replacement keeps the length, and the next two edits add 3000 bytes and remove 2000, so
    // the result is 1000 bytes longer than the input.
    bytes.replace(at(500), 500, build_like(500, seed + 1));
    bytes.insert(at(0), build_like(3000, seed + 2));
    bytes.erase(at(2000), 2000);
    return bytes;
}

// A frame made with the library directly, for the frames the publisher never writes.
std::string raw_frame(const std::string& content, bool content_size, int window_log) {
    UniquePtr<ZSTD_CCtx> context(ZSTD_createCCtx());
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, window_log);
    // Room for the worst case plus a margin, so that one call can take the whole input and one
    // more can end the frame, without a loop to drain the output.
    std::string frame(ZSTD_compressBound(content.size()) + 64, '\0');
    // Streamed, the size unknown to the library: the header then carries the window asked for.
    ZSTD_inBuffer in{content.data(), content.size(), 0};
    ZSTD_outBuffer out{frame.data(), frame.size(), 0};
    ZSTD_compressStream2(context.get(), &out, &in, ZSTD_e_continue);
    // Ending in a separate call with no input matters: if the first call ended the frame, the
    // library would take that input's size as the content size. A return of 0 means that the frame
    // is complete and fully flushed.
    ZSTD_inBuffer none{nullptr, 0, 0};
    EXPECT_EQ(ZSTD_compressStream2(context.get(), &out, &none, ZSTD_e_end), 0u);
    // The unused rest of the buffer has to go, since the decoder refuses bytes after the end of a
    // frame.
    frame.resize(out.pos);
    return frame;
}

// GoogleTest builds a new fixture object for each test, so the output counter starts again at 0.
// Tests reuse input names within their loops and rely on file() replacing the earlier content.
class ZstdTest : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return (scratch_.path() / name).string(); }
    std::string file(const std::string& name, const std::string& bytes) const {
        write_text(path(name), bytes);
        return path(name);
    }
    // Decodes the file `frame` into a fresh target and returns its bytes.
    std::string decoded(const std::string& frame, std::uint64_t size,
                        const std::string& base = {}) {
        // Each call needs a name of its own because the decoder refuses a target that already
        // exists. The "out-" prefix is also what the refusal test looks for in the error messages.
        const std::string target = path("out-" + std::to_string(++outputs_));
        decode_zstd_file(frame, target, size, base);
        return read_text(target);
    }

    ScratchDirectory scratch_{"korvane-zstd-test"};
    int outputs_ = 0;
};

TEST_F(ZstdTest, CompressedFilesDecodeToTheSameBytes) {
    // The edge cases come first: no bytes, one byte and a single long run. Then follow mixed
    // contents, the larger of them 1 MiB.
    const std::vector<std::string> contents = {"", "x", std::string(100000, 'a'),
                                               build_like(300000, 1), build_like(1 << 20, 2)};
    for (const std::string& content : contents) {
        SCOPED_TRACE(content.size());
        compress_file(file("in", content), path("in.zst"));
        EXPECT_EQ(decoded(path("in.zst"), content.size()), content);
        // A frame has a fixed overhead, so an empty or one-byte file grows when compressed; only
        // the large contents must shrink.
        if (content.size() > 1000) {
            EXPECT_LT(std::filesystem::file_size(path("in.zst")), content.size());
        }
    }
}

TEST_F(ZstdTest, PatchesRebuildTheNewFileFromItsBase) {
    const std::string base = build_like(400000, 3);
    const std::string newer = edited(base, 4);
    compress_file(file("new", newer), path("new.zst"));
    // "new" was already written by the compress_file line above, so only its path is passed here.
    make_patch(file("base", base), path("new"), path("new.patch"));
    EXPECT_EQ(decoded(path("new.patch"), newer.size(), path("base")), newer);
    // A changed build costs a small share of its compressed copy; an unchanged one almost nothing.
    EXPECT_LT(std::filesystem::file_size(path("new.patch")) * 10,
              std::filesystem::file_size(path("new.zst")));
    make_patch(path("base"), path("base"), path("same.patch"));
    EXPECT_LT(std::filesystem::file_size(path("same.patch")), 1024u);
    EXPECT_EQ(decoded(path("same.patch"), base.size(), path("base")), base);
    // A base larger than the new file, and an empty one.
    const std::string smaller = base.substr(1000, 50000);
    make_patch(path("base"), file("smaller", smaller), path("smaller.patch"));
    EXPECT_EQ(decoded(path("smaller.patch"), smaller.size(), path("base")), smaller);
    // An empty base is still a base: its path is passed on, unlike the empty string that stands
    // for none. It offers nothing to refer to, so the patch has to carry the whole new file.
    make_patch(file("empty", ""), path("new"), path("from-empty.patch"));
    EXPECT_EQ(decoded(path("from-empty.patch"), newer.size(), path("empty")), newer);
}

TEST_F(ZstdTest, FramesDecodeTheSameInPiecesOfAnySize) {
    const std::string base = build_like(100000, 5);
    const std::string newer = edited(base, 6);
    make_patch(file("base", base), file("new", newer), path("new.patch"));
    const std::string frame = read_text(path("new.patch"));
    // The decoders get a pointer to this mapping, so it is opened outside the loop and outlives
    // all of them.
    const auto base_file = platform::MappedFile::open_read_only(path("base"));
    // Pieces of one byte split the frame header and every block at each possible place; 7 and 4096
    // put the cuts elsewhere, usually with a shorter last piece.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        SCOPED_TRACE(piece);
        const std::string target = path("pieces-" + std::to_string(piece));
        {
            // The inner block destroys the decoder before the target is read back. finish() comes
            // after the last piece, and the decoded count is taken while the decoder still exists.
            ZstdDecoder decoder(target, newer.size(), &base_file);
            for (std::size_t at = 0; at < frame.size(); at += piece) {
                decoder.write(frame.data() + at, std::min(piece, frame.size() - at));
            }
            decoder.finish();
            EXPECT_EQ(decoder.decoded(), newer.size());
        }
        EXPECT_EQ(read_text(target), newer);
    }
}

TEST_F(ZstdTest, BrokenFramesAreRefusedWithTheReason) {
    const std::string content = build_like(200000, 7);
    const std::string other = edited(content, 8);
    compress_file(file("content", content), path("content.zst"));
    make_patch(file("other", other), path("content"), path("content.patch"));
    const std::string good = read_text(path("content.zst"));
    const std::string patch = read_text(path("content.patch"));
    std::string flipped = good;
    // XOR with a value other than zero always changes the byte, so the frame is sure to differ
    // from the good one.
    flipped[flipped.size() / 2] ^= 0x5a;
    // The length is given because the bytes contain zeros, at which a plain C string would end.
    // The literal is split because "a" after \x00 would be read as another hexadecimal digit.
    const std::string skippable = std::string(
        "\x50\x2a\x4d\x18\x04\x00\x00\x00"
        "abcd",
        12);
    // These 42 bytes are framed twice: a window of 2^20 = 1048576 bytes is refused for so small a
    // file, while 2^10 = 1024 is accepted at the end of the test, though it too exceeds the file.
    const std::string small = "a little file, compressed without its size";

    // Each reason is a part of the expected message, so a frame refused on other grounds fails its
    // case. The long frames without a size use a window of 2^17 = 131072 bytes, less than either
    // size passed with them, so the count of decoded bytes refuses them and not the window. The
    // patch was made against "other", which is why "content" is the wrong base for it.
    const struct {
        const char* name;
        std::string frame;
        std::uint64_t size;
        std::string base;  // a file name in the scratch folder, or none
        const char* reason;
    } cases[] = {
        {"not zstd", "MZ\x90\x00 this is no frame at all", content.size(), "", "not a zstd frame"},
        {"empty input", "", content.size(), "", "frame header ends after 0 bytes"},
        {"header cut", good.substr(0, 3), content.size(), "", "frame header ends after 3"},
        {"truncated", good.substr(0, good.size() / 2), content.size(), "", "ends early"},
        {"last byte gone", good.substr(0, good.size() - 1), content.size(), "", "ends early"},
        {"corrupt", flipped, content.size(), "", "at input byte"},
        {"smaller than declared", good, content.size() - 1, "", "declares 200000 bytes, not"},
        {"larger than declared", good, content.size() + 1, "", "declares 200000 bytes, not"},
        {"bytes after the frame", good + "x", content.size(), "", "1 bytes follow the end"},
        {"two frames", good + good, content.size(), "", "follow the end of the frame"},
        {"skippable frame", skippable, 4, "", "skippable frame"},
        {"no size, too long", raw_frame(content, false, 17), 150000, "", "more than 150000"},
        {"no size, too short", raw_frame(content, false, 17), content.size() + 10, "",
         "decodes to 200000 bytes"},
        {"window beyond the file", raw_frame(small, false, 20), small.size(), "",
         "window of 1048576 bytes"},
        {"patch without its base", patch, content.size(), "", "at input byte"},
        {"patch on another base", patch, content.size(), "content", "at input byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string frame = file("frame", c.frame);
        try {
            // An empty base name has to stay empty: path("") would name the scratch folder and
            // pass it as the base.
            decoded(frame, c.size, c.base.empty() ? std::string() : path(c.base));
            ADD_FAILURE() << "decoded";
        } catch (const ZstdFrameError& error) {
            // The message must give the reason and also name the target file.
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find("out-"), std::string::npos) << error.what();
        }
    }
    // The frame without its size is good when the size is the right one.
    EXPECT_EQ(decoded(file("raw", raw_frame(small, false, 10)), small.size()), small);
}

TEST_F(ZstdTest, TheNewFileIsNeverWrittenThroughSomethingInItsPlace) {
    compress_file(file("content", "content"), path("content.zst"));
    write_text(path("taken"), "kept");
    // The frame is good and 7 is the true length of "content", so the file already in place is the
    // only ground for refusal. Its text must survive the attempt.
    EXPECT_THROW(decode_zstd_file(path("content.zst"), path("taken"), 7), KorvaneError);
    EXPECT_EQ(read_text(path("taken")), "kept");
    EXPECT_THROW(decode_zstd_file(path("missing.zst"), path("fresh"), 7), KorvaneError);
    // This frame needs no base, yet naming one that does not exist is an error and is not passed
    // over.
    EXPECT_THROW(decode_zstd_file(path("content.zst"), path("fresh2"), 7, path("no-base")),
                 KorvaneError);
}

}  // namespace
}  // namespace korvane::formats
