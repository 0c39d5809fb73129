// Trying a step on a held file again: the pauses grow and stop at the bound, the step's own
// success or other failure ends the tries at once, and the last failure is what the caller gets.
#include "platform/held_files.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace korvane::platform {
namespace {

using std::chrono::milliseconds;

constexpr unsigned long kHeld = 32;
constexpr unsigned long kOther = 2;

const HeldFileErrors kErrors{[](unsigned long error) { return error == kHeld; },
                             [](unsigned long error) { return std::to_string(error); }};

class HeldFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pauses_.clear();
        saved_ = held_file_pause;
        held_file_pause = [](milliseconds pause) { pauses_.push_back(pause.count()); };
    }
    void TearDown() override { held_file_pause = saved_; }

    // Runs the retry against a step that answers `answers` in turn (the last one from then on).
    static unsigned long run(std::vector<unsigned long> answers, HeldFilePatience patience,
                             int* tries = nullptr) {
        int count = 0;
        const unsigned long result = retry_while_held(
            "rename 'a' to 'b'",
            [&] {
                const auto index = std::min<std::size_t>(count++, answers.size() - 1);
                return answers[index];
            },
            kErrors, patience);
        if (tries) *tries = count;
        return result;
    }

    static inline std::vector<long long> pauses_;
    void (*saved_)(milliseconds) = nullptr;
};

TEST_F(HeldFilesTest, TriesAgainWithGrowingPausesUntilTheStepSucceedsOrFailsOtherwise) {
    struct Case {
        const char* what;
        std::vector<unsigned long> answers;
        unsigned long result;
        std::vector<long long> pauses;
    } cases[] = {
        {"free at once", {0}, 0, {}},
        {"another failure ends at once", {kOther}, kOther, {}},
        {"released after three tries", {kHeld, kHeld, kHeld, 0}, 0, {50, 100, 200}},
        {"held, then another failure", {kHeld, kHeld, kOther}, kOther, {50, 100}},
    };
    for (const auto& c : cases) {
        pauses_.clear();
        EXPECT_EQ(run(c.answers, HeldFilePatience{}), c.result) << c.what;
        EXPECT_EQ(pauses_, c.pauses) << c.what;
    }
}

TEST_F(HeldFilesTest, AFileHeldForGoodIsGivenUpWhenThePausesReachTheLimit) {
    int tries = 0;
    EXPECT_EQ(run({kHeld}, HeldFilePatience{}, &tries), kHeld);
    // 50, 100, ... doubling to at most two seconds, the last one cut to end at ten seconds.
    const std::vector<long long> expected = {50, 100, 200, 400, 800, 1600, 2000, 2000, 2000, 850};
    EXPECT_EQ(pauses_, expected);
    EXPECT_EQ(std::accumulate(pauses_.begin(), pauses_.end(), 0LL), 10000);
    EXPECT_EQ(tries, static_cast<int>(expected.size()) + 1);

    pauses_.clear();
    EXPECT_EQ(run({kHeld}, HeldFilePatience{milliseconds(0)}, &tries), kHeld);
    EXPECT_TRUE(pauses_.empty());
    EXPECT_EQ(tries, 1);
}

}  // namespace
}  // namespace korvane::platform
