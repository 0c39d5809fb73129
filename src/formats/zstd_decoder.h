// Decodes one zstd frame, handed over piece by piece as it arrives, straight into a new file of
// the size it must have: a compressed copy of a file, or a patch made against an earlier file (the
// base). The new file is mapped and pre-sized and the base mapped, so decoding takes the library's
// context and one block of input (well under 1 MiB) whatever the size of either file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/zstd_handles.h"
#include "platform/mapped_file.h"
#include "support/errors.h"

namespace korvane::formats {

// A frame that does not decode to the expected file: not a zstd frame, a frame whose declared
// size or window exceeds the expected size, a corrupt or truncated frame, one made against
// another base, or bytes after its end.
class ZstdFrameError : public KorvaneError {
  public:
    using KorvaneError::KorvaneError;
};

class ZstdDecoder {
  public:
    // Creates `target` (a new file: failing when anything has the name) of exactly
    // `expected_size` bytes and readies the decoding of one frame into it. With `base`, the frame
    // is a patch against the base's bytes; the base must stay mapped until finish. Frames that
    // declare another content size, a window larger than `expected_size` (at least 1 KiB),
    // a dictionary, or that are skippable frames are refused. Throws KorvaneError (the file) or
    // ZstdFrameError.
    ZstdDecoder(const std::string& target, std::uint64_t expected_size,
                const platform::MappedFile* base = nullptr);
    ZstdDecoder(const ZstdDecoder&) = delete;
    ZstdDecoder& operator=(const ZstdDecoder&) = delete;
    ~ZstdDecoder();

    // Decodes the next `size` bytes of the frame. Throws ZstdFrameError naming the target and
    // what is wrong with the frame.
    void write(const char* data, std::size_t size);

    // Ends the frame: refuses one that is not complete or that did not fill the file, then writes
    // the file's pages back and flushes it to disk when `flush`. Throws ZstdFrameError, or
    // KorvaneError for the flush.
    void finish(bool flush = true);

    // Bytes of the new file decoded so far.
    std::uint64_t decoded() const { return output_position_; }

  private:
    void check_header();
    void decode(const char* data, std::size_t size);
    [[noreturn]] void refuse(const std::string& what) const;

    std::string target_;
    std::uint64_t expected_size_;
    platform::MappedFile output_;
    UniquePtr<ZSTD_DCtx> context_;
    unsigned char header_[18] = {};  // ZSTD_FRAMEHEADERSIZE_MAX
    std::size_t header_size_ = 0;
    bool header_checked_ = false;
    bool frame_ended_ = false;
    std::uint64_t input_position_ = 0;
    std::uint64_t output_position_ = 0;
};

// Decodes the frame in the file `frame` into the new file `target` of `expected_size` bytes, with
// the file `base` as the patch's base when it is not empty; `target` is flushed to disk. The frame
// and the base are mapped, not read. Throws as ZstdDecoder, or KorvaneError naming a file that
// cannot be read.
void decode_zstd_file(const std::string& frame, const std::string& target,
                      std::uint64_t expected_size, const std::string& base = {});

}  // namespace korvane::formats
