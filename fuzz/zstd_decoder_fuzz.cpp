// Feeds arbitrary bytes to the zstd decoder as a frame, in two pieces, with or without a base:
// the new file filled exactly, or a ZstdFrameError. The first input byte picks the base and the
// split, the next two the expected size.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "formats/zstd_decoder.h"
#include "platform/files.h"
#include "platform/mapped_file.h"

namespace {

const std::string& scratch(const char* name) {
    static const std::string path =
        std::string("/tmp/korvane-zstd-fuzz-") + std::to_string(::getpid()) + "-" + name;
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const unsigned selector = data[0];
    const std::uint64_t expected = data[1] | (static_cast<unsigned>(data[2]) << 8);
    const char* frame = reinterpret_cast<const char*>(data + 3);
    const std::size_t frame_size = size - 3;

    static const std::string base_path = [] {
        std::string bytes;
        for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>((i * 7919) >> 3));
        korvane::platform::replace_file_contents(scratch("base"), bytes);
        return scratch("base");
    }();
    static const auto base = korvane::platform::MappedFile::open_read_only(base_path);
    const std::string target = scratch("target");
    std::remove(target.c_str());
    try {
        korvane::formats::ZstdDecoder decoder(target, expected, (selector & 1) ? &base : nullptr);
        const std::size_t split = frame_size == 0 ? 0 : (selector >> 1) % (frame_size + 1);
        decoder.write(frame, split);
        decoder.write(frame + split, frame_size - split);
        decoder.finish(false);
        if (decoder.decoded() != expected) std::abort();
    } catch (const korvane::formats::ZstdFrameError&) {
    }
    return 0;
}
