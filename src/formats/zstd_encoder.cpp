// One zstd frame written from a mapped source, optionally against a mapped base.
#include "formats/zstd_encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "formats/zstd_handles.h"
#include "platform/files.h"
#include "platform/mapped_file.h"
#include "support/errors.h"

namespace korvane::formats {
namespace {

// The largest window any build decodes (the 32-bit library's limit).
constexpr unsigned kLargestWindowLog = 30;

void check(std::size_t result, const std::string& what) {
    if (ZSTD_isError(result)) {
        throw KorvaneError(fmt::format("{}: {}", what, ZSTD_getErrorName(result)));
    }
}

unsigned window_log_for(std::uint64_t bytes) {
    // bit_width picks a power of two above the count: 5000 bytes give 13, a window of 8192. Zero
    // is counted as 1 and then raised to the library's minimum.
    const unsigned log = static_cast<unsigned>(std::bit_width(std::max<std::uint64_t>(bytes, 1)));
    return std::clamp(log, static_cast<unsigned>(ZSTD_WINDOWLOG_MIN), kLargestWindowLog);
}

void write_frame(const std::string& source, const std::string& target, int level,
                 const platform::MappedFile* base) {
    const std::string what = base ? fmt::format("cannot make the patch '{}' from '{}' to '{}'",
                                                target, base->path(), source)
                                  : fmt::format("cannot compress '{}' into '{}'", source, target);
    const auto input = platform::MappedFile::open_read_only(source);
    UniquePtr<ZSTD_CCtx> context(ZSTD_createCCtx());
    if (!context) throw KorvaneError(what + ": no zstd context");
    const std::uint64_t reach = input.size() + (base ? base->size() : 0);
    // At exactly 2^30 bytes the log of 31 is clamped to 30 and the window still spans everything;
    // with one byte more, matches could no longer reach all of it.
    if (window_log_for(reach) == kLargestWindowLog && reach > (1ull << kLargestWindowLog)) {
        throw KorvaneError(fmt::format("{}: {} bytes are more than one window", what, reach));
    }
    ZSTD_CCtx* cctx = context.get();
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level), what);
    // Lets the decoder notice a patch applied to the wrong base even when it decodes to the right
    // length.
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1), what);
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1), what);
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1), what);
    // Replaces the level's own window. Since it is at least the pledged size, the library writes a
    // single-segment frame whose window is the content size: a base of 3000 and a source of 2000
    // give a log of 13, yet the frame declares 2000, which check_header accepts.
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, static_cast<int>(window_log_for(reach))),
          what);
    check(ZSTD_CCtx_setPledgedSrcSize(cctx, input.size()), what);
    if (base && base->size() > 0)
        check(ZSTD_CCtx_refPrefix(cctx, base->data(), base->size()), what);

    std::vector<char> buffer(ZSTD_CStreamOutSize());
    platform::replace_file_contents(target, [&](const platform::ByteSink& sink) {
        ZSTD_inBuffer in{input.data(), input.size(), 0};
        // Nonzero at first so that an empty source still yields a frame. Each pass reuses the
        // buffer from its start, and the result is what is left to flush or an error, checked
        // before the bytes reach the sink.
        std::size_t remaining = 1;
        while (remaining != 0) {
            ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
            remaining = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
            check(remaining, what);
            sink(std::string_view(buffer.data(), out.pos));
        }
    });
}

}  // namespace

void compress_file(const std::string& source, const std::string& target, int level) {
    write_frame(source, target, level, nullptr);
}

void make_patch(const std::string& base, const std::string& source, const std::string& target,
                int level) {
    // Has to stay mapped until write_frame returns, because the context refers to these bytes
    // without copying them.
    const auto base_file = platform::MappedFile::open_read_only(base);
    write_frame(source, target, level, &base_file);
}

}  // namespace korvane::formats
