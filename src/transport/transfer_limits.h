// The limits one download attempt runs under: a minimum speed, a floor for the average speed, an
// optional deadline for the whole attempt, a cap on the file's size and a margin of free space left
// on the destination.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "support/errors.h"

namespace korvane {

struct TransferLimits {
    // The attempt fails when fewer than `min_speed_bytes` a second arrive, on average, for
    // `min_speed_seconds` in a row (headers and replies included).
    long min_speed_bytes = 1024;
    long min_speed_seconds = 60;
    // The floor: the attempt fails when its bytes arrive slower than `floor_bytes` a second on
    // average over a window of `floor_seconds`. The first window starts with the first byte
    // received, each next one where the last ended; a window ends with the first piece received
    // after it is over, so a server that keeps sending below the floor ends the attempt after
    // `floor_seconds` and one piece, and one that falls silent is ended by the minimum speed.
    // An update from such a server ends after at most attempt_count × (connection + floor_seconds
    // + one piece) + (attempt_count − 1) × attempt_timeout: with the defaults (5 attempts, 10 s
    // apart) about 6 minutes.
    long floor_bytes = 4096;
    long floor_seconds = 60;
    // The whole attempt (connection, login, transfer) ends as a failure after this long.
    std::optional<std::chrono::milliseconds> deadline;
    // The largest file accepted, in bytes after content decoding; none: only the free space.
    std::optional<std::uint64_t> max_bytes;
    // Free space on the destination's file system that a download never eats into.
    std::uint64_t free_space_margin = 128ull << 20;
    // The most bytes a second received; 0: as fast as the link goes.
    long long max_bytes_per_second = 0;
};

// The receive buffer of a transfer held to `max_bytes_per_second` (0: none): `largest`, or a
// quarter of a second's worth when that is smaller (at least 1 KiB), so that a small file is held
// to the cap too instead of arriving in one read.
long receive_buffer_for(long long max_bytes_per_second, long largest);

// Holds a transfer to `max_bytes_per_second` on average since its first byte: after each piece
// it waits until the piece is due, in slices of at most a tenth of a second, calling `between`
// (which may throw, a cancellation say) before each slice. Does nothing without a cap. The pacing
// is the program's own: libcurl's receive limit lets whole small files through at once.
class SpeedCap {
  public:
    explicit SpeedCap(long long max_bytes_per_second) : max_(max_bytes_per_second) {}
    void received(std::uint64_t bytes, const std::function<void()>& between = {});

  private:
    long long max_;
    std::uint64_t total_ = 0;
    std::optional<std::chrono::steady_clock::time_point> start_;
};

// A file that is, or is declared to be, larger than its cap or than the destination can hold.
// The message names the file, the limit and the figure.
class SizeLimitError : public KorvaneError {
  public:
    using KorvaneError::KorvaneError;
};

// An attempt whose bytes arrived slower on average than the floor. The message names the file,
// the bytes and seconds of the window and the floor.
class SlowTransferError : public KorvaneError {
  public:
    using KorvaneError::KorvaneError;
};

// Keeps count of what one attempt receives into `directory` and stops it at the limits: call
// `declared` with a size the server announces and `received` before each piece is written.
class ReceiveBudget {
  public:
    ReceiveBudget(std::string file_name, std::string directory, const TransferLimits& limits);

    // Throws SizeLimitError when `bytes` (the whole file) exceeds the cap, or when what is not
    // yet on disk exceeds the free space less the margin.
    void declared(std::uint64_t bytes);
    // Counts a piece of `bytes` about to be written; throws SizeLimitError when the total
    // passes the cap or the free space would fall below the margin, SlowTransferError when the
    // window it ends stayed below the floor.
    void received(std::uint64_t bytes);

    // Counts `bytes` an earlier attempt left in the file, which this one continues: they count
    // against the cap but take no new room.
    void resumed_at(std::uint64_t bytes) { total_ = bytes; }

    std::uint64_t total() const { return total_; }

  private:
    std::uint64_t free_space() const;
    void keep_above_floor(std::uint64_t bytes);

    std::string file_name_;
    std::string directory_;
    std::optional<std::uint64_t> max_bytes_;
    std::uint64_t margin_;
    std::uint64_t total_ = 0;
    // Bytes that may still arrive before the free space is looked at again.
    std::uint64_t unchecked_room_ = 0;
    long floor_bytes_;
    long floor_seconds_;
    std::optional<std::chrono::steady_clock::time_point> window_start_;
    std::uint64_t window_bytes_ = 0;
};

}  // namespace korvane
