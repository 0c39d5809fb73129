// The delta benchmark's tool: makes the publisher's zstd files and applies them as the updater
// does, reporting the time and memory of applying. Linux only (memory from /proc/self/status).
//
//   zstd_files compress SOURCE TARGET
//   zstd_files patch BASE SOURCE TARGET
//   zstd_files apply FRAME TARGET SIZE [BASE]
//   zstd_files copy SOURCE TARGET        (the local work of a full download: write and flush)
//       both print "<seconds> <anonymous KiB added> <peak resident KiB>"
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "formats/zstd_decoder.h"
#include "formats/zstd_encoder.h"
#include "platform/files.h"
#include "platform/mapped_file.h"

namespace {

// A field of /proc/self/status in KiB ("RssAnon", "VmHWM").
long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string name;
    long value = 0;
    while (status >> name) {
        if (name == field + ":") {
            status >> value;
            return value;
        }
        status.ignore(1 << 10, '\n');
    }
    return -1;
}

int usage() {
    std::fputs(
        "usage: zstd_files compress SOURCE TARGET | patch BASE SOURCE TARGET |"
        " apply FRAME TARGET SIZE [BASE] | copy SOURCE TARGET\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Every allocation from the heap, never given back: the anonymous memory resident after
    // applying is then the most that applying held at once.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "compress" && argc == 4) {
            korvane::formats::compress_file(argv[2], argv[3]);
        } else if (command == "patch" && argc == 5) {
            korvane::formats::make_patch(argv[2], argv[3], argv[4]);
        } else if ((command == "apply" && (argc == 5 || argc == 6)) ||
                   (command == "copy" && argc == 4)) {
            const long anonymous_before = status_kib("RssAnon");
            const auto start = std::chrono::steady_clock::now();
            if (command == "apply") {
                korvane::formats::decode_zstd_file(argv[2], argv[3], std::stoull(argv[4]),
                                                   argc == 6 ? argv[5] : "");
            } else {
                // In pieces of the download's receive buffer, as a full download writes.
                const auto source = korvane::platform::MappedFile::open_read_only(argv[2]);
                korvane::platform::NewFile target(argv[3]);
                constexpr std::size_t kPiece = 256 * 1024;
                for (std::size_t at = 0; at < source.size(); at += kPiece) {
                    target.write(reinterpret_cast<const char*>(source.data()) + at,
                                 std::min(kPiece, source.size() - at));
                }
                target.finish();
            }
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            std::printf("%.3f %ld %ld\n", took.count(), status_kib("RssAnon") - anonymous_before,
                        status_kib("VmHWM"));
        } else {
            return usage();
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "zstd_files %s: %s\n", command.c_str(), failure.what());
        return 1;
    }
    return 0;
}
