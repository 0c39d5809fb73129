// Size caps, the speed floor and the free-space margin of one download attempt.
#include "transport/transfer_limits.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#include "support/utf8_path.h"

namespace korvane {
namespace {

// The free space is looked at again after at most this many bytes, so a download passes the
// margin by less than this.
constexpr std::uint64_t kSpaceCheckInterval = 1u << 20;

}  // namespace

// A cap of 100000 bytes a second gives 25000, and one of 2000 gives 1024 rather than 500.
// `largest` must be at least 1024, since std::clamp needs its bounds in order.
long receive_buffer_for(long long max_bytes_per_second, long largest) {
    if (max_bytes_per_second <= 0) return largest;
    return static_cast<long>(std::clamp<long long>(max_bytes_per_second / 4, 1024, largest));
}

// Pieces are paced against the running total, not one by one: at 1000 bytes a second, 500 bytes
// are due half a second after the start and the next 500 at one second. Time lost to a slow link
// is therefore made up by later pieces passing without a wait.
void SpeedCap::received(std::uint64_t bytes, const std::function<void()>& between) {
    if (max_ <= 0) return;
    using namespace std::chrono;
    const auto now = steady_clock::now();
    if (!start_) start_ = now;
    total_ += bytes;
    const auto due = *start_ + duration_cast<steady_clock::duration>(duration<double>(
                                   static_cast<double>(total_) / static_cast<double>(max_)));
    // The time left is measured anew for each slice, so time spent in `between` counts towards the
    // wait.
    for (auto left = due - steady_clock::now(); left > steady_clock::duration::zero();
         left = due - steady_clock::now()) {
        if (between) between();
        std::this_thread::sleep_for(std::min<steady_clock::duration>(left, milliseconds(100)));
    }
}

ReceiveBudget::ReceiveBudget(std::string file_name, std::string directory,
                             const TransferLimits& limits)
    : file_name_(std::move(file_name)),
      directory_(std::move(directory)),
      max_bytes_(limits.max_bytes),
      margin_(limits.free_space_margin),
      floor_bytes_(limits.floor_bytes),
      floor_seconds_(limits.floor_seconds) {}

// Asked of the directory, not the file, and counts the space available to an unprivileged process.
std::uint64_t ReceiveBudget::free_space() const {
    std::error_code ec;
    const auto space = std::filesystem::space(path_from_utf8(directory_), ec);
    // A file system that cannot say how much room it has is not held to the margin.
    if (ec) return UINT64_MAX;
    return space.available;
}

// The cap is held against the whole file, the free space only against the rest: with 40 MB resumed
// of 100 MB, 60 MB must fit. For that, resumed_at has to be called first.
void ReceiveBudget::declared(std::uint64_t bytes) {
    if (max_bytes_ && bytes > *max_bytes_) {
        throw SizeLimitError(fmt::format(
            "Download of file '{}' refused: {} bytes declared, more than the limit of {} bytes",
            file_name_, bytes, *max_bytes_));
    }
    // Bytes already on disk from an earlier attempt need no more room.
    const std::uint64_t to_come = bytes > total_ ? bytes - total_ : 0;
    const std::uint64_t free = free_space();
    // The margin is compared first because the unsigned subtraction after it would wrap around
    // when less than the margin is free.
    if (free < margin_ || to_come > free - margin_) {
        throw SizeLimitError(fmt::format(
            "Download of file '{}' refused: {} bytes declared, more than the {} bytes free on the "
            "destination less a margin of {} bytes",
            file_name_, bytes, free, margin_));
    }
}

void ReceiveBudget::received(std::uint64_t bytes) {
    total_ += bytes;
    if (max_bytes_ && total_ > *max_bytes_) {
        throw SizeLimitError(fmt::format(
            "Download of file '{}' stopped: {} bytes received, more than the limit of {} bytes",
            file_name_, total_, *max_bytes_));
    }
    // Must come before the shortcut below, or pieces covered by the unchecked room would be
    // missing from the speed window.
    keep_above_floor(bytes);
    if (bytes <= unchecked_room_) {
        unchecked_room_ -= bytes;
        return;
    }
    const std::uint64_t free = free_space();
    if (free < margin_ + bytes) {
        throw SizeLimitError(fmt::format(
            "Download of file '{}' stopped: {} bytes received, {} bytes free on the destination, "
            "less than a margin of {} bytes",
            file_name_, total_, free, margin_));
    }
    // The piece is not written yet, so its bytes come off as well. With 300 KiB free above the
    // margin and a piece of 100 KiB, 200 KiB may follow before the next look at the disk.
    unchecked_room_ = std::min(kSpaceCheckInterval, free - margin_ - bytes);
}

void ReceiveBudget::keep_above_floor(std::uint64_t bytes) {
    if (floor_bytes_ <= 0 || floor_seconds_ <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (!window_start_) {
        window_start_ = now;
        window_bytes_ = bytes;
        return;
    }
    window_bytes_ += bytes;
    const std::chrono::duration<double> elapsed = now - *window_start_;
    if (elapsed < std::chrono::seconds(floor_seconds_)) return;
    // Measured over the time that really passed: a window closed after 75 seconds at a floor of
    // 4096 needs 307200 bytes.
    if (static_cast<double>(window_bytes_) < static_cast<double>(floor_bytes_) * elapsed.count()) {
        throw SlowTransferError(fmt::format(
            "Download of file '{}' stopped: {} bytes in the last {:.0f} seconds, below the floor "
            "of {} bytes a second",
            file_name_, window_bytes_, elapsed.count(), floor_bytes_));
    }
    // The piece that closes a window was counted in it, so the next one starts from zero.
    window_start_ = now;
    window_bytes_ = 0;
}

}  // namespace korvane
