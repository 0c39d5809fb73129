// A SHA-256 digest computed on a thread of its own from the data a download writes, so that the
// download does not wait for the digest.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane {

// Takes copies of the data handed to update() in a few fixed pieces (1 MiB in all) and digests
// them in order on its own thread; update() waits only when every piece is still queued.
class BackgroundSha256 {
  public:
    // Starts the thread. Throws KorvaneError when libcrypto cannot start a digest.
    BackgroundSha256();
    // Stops the thread without finishing the digest. Never throws.
    ~BackgroundSha256();
    BackgroundSha256(const BackgroundSha256&) = delete;
    BackgroundSha256& operator=(const BackgroundSha256&) = delete;

    // Queues a copy of `size` bytes. Throws KorvaneError when the digest failed.
    void update(const char* data, std::size_t size);
    // Waits for everything queued and returns the digest as 64 lower-case hexadecimal digits;
    // the object is spent. Throws KorvaneError when the digest failed.
    std::string finish();

  private:
    struct Piece {
        std::vector<char> bytes;
        std::size_t used = 0;
    };
    void run();
    void hand_over_current(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Piece> pieces_;
    std::vector<std::size_t> free_;    // pieces that can be filled
    std::vector<std::size_t> queued_;  // pieces waiting for the digest, oldest first
    std::size_t current_;              // the piece being filled by update()
    bool finishing_ = false;
    bool stopping_ = false;
    bool done_ = false;
    std::string digest_;
    std::exception_ptr failure_;
    std::thread worker_;
};

}  // namespace korvane
