// One zstd frame decoded into a mapped, pre-sized file, the output buffer held stable so that the
// library keeps no window of its own: the file is the window, and the base is referenced in place.
#include "formats/zstd_decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace korvane::formats {
namespace {

// Bytes given to write collect in header_ until check_header can read a complete frame header and
// compare it with the expected size. The collected bytes and all later ones then pass through
// decode into the mapped target. Between calls, output_position_ keeps the place in the target and
// frame_ended_ records that the frame is complete; finish tests both. The order is constructor,
// write for each piece, then finish, and a refused frame leaves by the exception that refuse
// throws.
constexpr std::size_t kHeaderMax = ZSTD_FRAMEHEADERSIZE_MAX;
constexpr std::uint64_t kSmallestWindow = 1u << ZSTD_WINDOWLOG_MIN;
// The class declares header_ with a literal 18, so a library with another maximum has to stop the
// build before write could copy past the array.
static_assert(kHeaderMax == 18);

void check_parameter(std::size_t result, const char* what) {
    if (ZSTD_isError(result)) {
        throw KorvaneError(fmt::format("cannot set up the zstd decoder ({}): {}", what,
                                       ZSTD_getErrorName(result)));
    }
}

}  // namespace

ZstdDecoder::ZstdDecoder(const std::string& target, std::uint64_t expected_size,
                         const platform::MappedFile* base)
    : target_(target),
      expected_size_(expected_size),
      output_(platform::MappedFile::create_read_write(target, expected_size)),
      context_(ZSTD_createDCtx()) {
    if (!context_) throw KorvaneError("cannot create a zstd decoding context");
    // The library takes no maximum window below 1 KiB, so a 10-byte file sets 1024 and a 5000-byte
    // file sets 5000.
    const std::uint64_t window = std::max(expected_size, kSmallestWindow);
    check_parameter(ZSTD_DCtx_setMaxWindowSize(context_.get(), static_cast<std::size_t>(window)),
                    "window");
    // The library then needs the same buffer, size and position on every call; decode rebuilds
    // them from output_ and output_position_.
    check_parameter(ZSTD_DCtx_setParameter(context_.get(), ZSTD_d_stableOutBuffer, 1),
                    "stable output");
    if (base != nullptr && base->size() > 0) {
        check_parameter(ZSTD_DCtx_refPrefix(context_.get(), base->data(), base->size()), "base");
    }
}

ZstdDecoder::~ZstdDecoder() = default;

void ZstdDecoder::refuse(const std::string& what) const {
    throw ZstdFrameError(fmt::format("cannot decode '{}' ({} bytes) from the zstd frame: {}",
                                     target_, expected_size_, what));
}

void ZstdDecoder::write(const char* data, std::size_t size) {
    // With pieces of 5 and 100 bytes, the first is kept whole, the second gives 13 to fill the 18,
    // and once the header is accepted the other 87 go straight to decode.
    while (!header_checked_ && size > 0) {
        const std::size_t take = std::min(size, kHeaderMax - header_size_);
        std::memcpy(header_ + header_size_, data, take);
        header_size_ += take;
        data += take;
        size -= take;
        check_header();
    }
    if (size > 0) decode(data, size);
}

void ZstdDecoder::check_header() {
    ZSTD_frameHeader header{};
    // Zero means the header was read; a positive result is the total number of bytes needed, so a
    // short piece simply waits for the next write.
    const std::size_t needed = ZSTD_getFrameHeader(&header, header_, header_size_);
    if (ZSTD_isError(needed))
        refuse(fmt::format("not a zstd frame ({})", ZSTD_getErrorName(needed)));
    if (needed > 0) {
        if (header_size_ == kHeaderMax) refuse("the frame header is longer than any");
        return;
    }
    // Tested before the sizes, because for a skippable frame the content size field holds the
    // length of the skipped data.
    if (header.frameType == ZSTD_skippableFrame) refuse("a skippable frame, not a file's frame");
    if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN &&
        header.frameContentSize != expected_size_) {
        refuse(fmt::format("the frame declares {} bytes, not {}", header.frameContentSize,
                           expected_size_));
    }
    if (header.windowSize > std::max(expected_size_, kSmallestWindow)) {
        refuse(fmt::format("the frame's window of {} bytes is larger than the file",
                           header.windowSize));
    }
    if (header.dictID != 0) refuse(fmt::format("the frame needs dictionary {}", header.dictID));
    // Ends the loop in write. The collected bytes may already reach past the header into block
    // data, and the context has seen none of them, so all are decoded.
    header_checked_ = true;
    decode(reinterpret_cast<const char*>(header_), header_size_);
}

void ZstdDecoder::decode(const char* data, std::size_t size) {
    ZSTD_inBuffer input{data, size, 0};
    ZSTD_outBuffer output{output_.writable_data(), output_.size(),
                          static_cast<std::size_t>(output_position_)};
    while (input.pos < input.size) {
        if (frame_ended_) {
            refuse(fmt::format("{} bytes follow the end of the frame", input.size - input.pos));
        }
        const std::size_t input_before = input.pos;
        const std::size_t output_before = output.pos;
        const std::size_t result = ZSTD_decompressStream(context_.get(), &output, &input);
        output_position_ = output.pos;
        if (ZSTD_getErrorCode(result) == ZSTD_error_dstSize_tooSmall) {
            refuse(fmt::format("the frame decodes to more than {} bytes", expected_size_));
        }
        if (ZSTD_isError(result)) {
            refuse(fmt::format("{} at input byte {}", ZSTD_getErrorName(result),
                               input_position_ + input_before));
        }
        input_position_ += input.pos - input_before;
        // Zero means the frame is fully decoded and flushed. A pass that moves neither position
        // would repeat without end, so it is refused.
        if (result == 0) {
            frame_ended_ = true;
        } else if (input.pos == input_before && output.pos == output_before) {
            refuse(fmt::format("the frame decodes to more than {} bytes", expected_size_));
        }
    }
}

void ZstdDecoder::finish(bool flush) {
    if (!header_checked_) {
        refuse(fmt::format("the frame header ends after {} bytes", header_size_));
    }
    if (!frame_ended_) {
        refuse(fmt::format("the frame ends early, after {} bytes decoded from {} bytes",
                           output_position_, input_position_));
    }
    // Matters for a frame that declares no content size: one that ends properly after 90 of 100
    // bytes passes the two tests above.
    if (output_position_ != expected_size_) {
        refuse(fmt::format("the frame decodes to {} bytes", output_position_));
    }
    if (flush) output_.flush();
}

void decode_zstd_file(const std::string& frame, const std::string& target,
                      std::uint64_t expected_size, const std::string& base) {
    const auto input = platform::MappedFile::open_read_only(frame);
    std::optional<platform::MappedFile> base_file;
    if (!base.empty()) base_file.emplace(platform::MappedFile::open_read_only(base));
    // base_file is declared before the decoder and so outlives it, as the context reads the base
    // in place.
    ZstdDecoder decoder(target, expected_size, base_file ? &*base_file : nullptr);
    // Whole, so that the library reads whole blocks from the mapping in place.
    decoder.write(reinterpret_cast<const char*>(input.data()), input.size());
    decoder.finish();
}

}  // namespace korvane::formats
