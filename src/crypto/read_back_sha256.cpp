// The read-back thread: reads whole pieces as soon as the writer has them, the rest at the end.
#include "crypto/read_back_sha256.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace korvane {

ReadBackSha256::ReadBackSha256(std::unique_ptr<platform::FileReader> file, std::uint64_t written)
    : file_(std::move(file)), written_(written) {
    worker_ = std::thread([this] { run(); });
}

ReadBackSha256::~ReadBackSha256() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void ReadBackSha256::written(std::uint64_t total) noexcept {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        written_ = total;
        wake = written_ >= awaited_;
    }
    // Only when the reader has a whole piece to read: not for every block written.
    if (wake) changed_.notify_all();
}

std::optional<FileDigest> ReadBackSha256::finish(std::uint64_t total,
                                                 const std::function<void()>& check_cancel) {
    std::unique_lock<std::mutex> lock(mutex_);
    written_ = total;
    closed_ = true;
    changed_.notify_all();
    // Waits in slices, so that a cancellation is seen while the reading catches up.
    while (!changed_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; })) {
        if (!check_cancel) continue;
        lock.unlock();
        try {
            check_cancel();
        } catch (...) {
            lock.lock();
            stopping_ = true;
            changed_.notify_all();
            throw;
        }
        lock.lock();
    }
    return result_;
}

void ReadBackSha256::run() noexcept {
    try {
        read_back();
    } catch (...) {
        // No digest: the verification reads the file itself.
    }
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    changed_.notify_all();
}

void ReadBackSha256::read_back() {
    Sha256Stream digest;
    std::vector<char> piece(sha256_piece_size);
    std::uint64_t position = 0;
    for (;;) {
        std::uint64_t available = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Whole pieces while the writer goes on; whatever is left once it is done.
            awaited_ = position + piece.size();
            changed_.wait(lock, [&] { return stopping_ || closed_ || written_ >= awaited_; });
            if (stopping_) return;
            if (closed_ && position >= written_) break;
            available = written_;
        }
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), available - position));
        const std::size_t got = file_->read_at(position, piece.data(), wanted);
        // The writer said these bytes are there: a file that has fewer is not the one written.
        if (got == 0) return;
        digest.update(piece.data(), got);
        file_->start_write_back(position, got);
        position += got;
    }
    // Nothing beyond what was written, and the facts of the file as it was read.
    const platform::FileFacts facts = file_->facts();
    if (facts.size != position) return;
    std::string text = digest.finish();
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = FileDigest{facts, std::move(text)};
}

}  // namespace korvane
