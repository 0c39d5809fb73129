// The digest thread: pieces filled by the download, digested in the order they were filled.
#include "crypto/background_sha256.h"

#include <algorithm>
#include <cstring>

#include "crypto/file_sha256.h"
#include "support/errors.h"

namespace korvane {
namespace {

// Four pieces of 256 KiB: enough for the digest to keep pace, little memory.
constexpr std::size_t kPieces = 4;
constexpr std::size_t kPieceSize = std::size_t{256} << 10;

}  // namespace

BackgroundSha256::BackgroundSha256() : pieces_(kPieces), current_(0) {
    for (auto& piece : pieces_) piece.bytes.resize(kPieceSize);
    for (std::size_t i = 1; i < kPieces; ++i) free_.push_back(i);
    // Fails here, before the thread starts, when libcrypto cannot digest at all.
    Sha256Stream probe;
    worker_ = std::thread([this] { run(); });
}

BackgroundSha256::~BackgroundSha256() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void BackgroundSha256::hand_over_current(std::unique_lock<std::mutex>& lock) {
    queued_.push_back(current_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return !free_.empty() || failure_ != nullptr; });
    if (failure_) std::rethrow_exception(failure_);
    current_ = free_.back();
    free_.pop_back();
    pieces_[current_].used = 0;
}

void BackgroundSha256::update(const char* data, std::size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
    while (size > 0) {
        Piece& piece = pieces_[current_];
        const std::size_t taken = std::min(size, piece.bytes.size() - piece.used);
        // Only the thread that fills a piece touches it until it is queued.
        lock.unlock();
        std::memcpy(piece.bytes.data() + piece.used, data, taken);
        lock.lock();
        piece.used += taken;
        data += taken;
        size -= taken;
        if (piece.used == piece.bytes.size()) hand_over_current(lock);
    }
}

std::string BackgroundSha256::finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (pieces_[current_].used > 0) queued_.push_back(current_);
    finishing_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return done_; });
    if (failure_) std::rethrow_exception(failure_);
    return digest_;
}

void BackgroundSha256::run() {
    try {
        Sha256Stream digest;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || finishing_ || !queued_.empty(); });
            if (stopping_) return;
            if (queued_.empty()) break;  // finishing, and nothing left
            const std::size_t index = queued_.front();
            queued_.erase(queued_.begin());
            lock.unlock();
            digest.update(pieces_[index].bytes.data(), pieces_[index].used);
            lock.lock();
            free_.push_back(index);
            changed_.notify_all();
        }
        std::string text = digest.finish();
        digest_ = std::move(text);
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    changed_.notify_all();
}

}  // namespace korvane
