/*
 * Checks FormatProgress against a table of texts and widths, then drives ProgressLine on a fake
 * clock and a fake terminal, and last runs DigestShowingProgress on a real file with standard
 * error captured. The fixture's ProgressOutput lambdas read and write the fixture's own fields. A
 * test can therefore move now_ or width_ between reports and then inspect frames_ and erases_ to
 * see what was drawn, when it was drawn, and how often the line was erased.
 */
#include "input/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "testkit/testing.h"

namespace tolvex::input {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

// The first case traces as follows. 1288490189 of 4294967296 bytes is 0.3, so 30%. Over 2.5 s that
// is 491.5 MiB/s. The 3006477107 bytes left take 5.83 s, which rounds up to 0:06. Narrower widths
// drop fields in the documented order.
TEST(FormatProgressTest, FieldsUnitsAndWidths) {
  // More traced cases. "hours" reads 1 GiB in 10 s, which is 102.4 MiB/s, and the 1023 GiB left
  // take 10230 s, shown as 2:50:30. A total of 1073699963 bytes is 1023.96 MiB; that rounds to
  // 1024.0, so it shows as 1.0 GiB. max - 1 of max rounds down to 99%.
  struct Case {
    const char* why;
    int64_t done;
    int64_t total;
    nanoseconds elapsed;
    int width;
    std::string_view label;
    const char* want;
  } cases[] = {
      {"all fields", 1288490189, 4 * kGiB, milliseconds(2500), 80,
       kChunkDigestLabel,
       "hashing (chunk digest)  1.2 GiB / 4.0 GiB  30%  491.5 MiB/s  0:06 "
       "left"},
      {"unknown width counts as 80", 1288490189, 4 * kGiB, milliseconds(2500),
       0, kChunkDigestLabel,
       "hashing (chunk digest)  1.2 GiB / 4.0 GiB  30%  491.5 MiB/s  0:06 "
       "left"},
      {"a wide terminal adds nothing", 1288490189, 4 * kGiB, milliseconds(2500),
       200, kChunkDigestLabel,
       "hashing (chunk digest)  1.2 GiB / 4.0 GiB  30%  491.5 MiB/s  0:06 "
       "left"},
      {"the throughput goes first", 1288490189, 4 * kGiB, milliseconds(2500),
       60, kChunkDigestLabel,
       "hashing (chunk digest)  1.2 GiB / 4.0 GiB  30%  0:06 left"},
      {"then the label", 1288490189, 4 * kGiB, milliseconds(2500), 40,
       kChunkDigestLabel, "1.2 GiB / 4.0 GiB  30%  0:06 left"},
      {"20 columns: percentage and time left", 1288490189, 4 * kGiB,
       milliseconds(2500), 20, kChunkDigestLabel, "30%  0:06 left"},
      {"then the percentage alone", 1288490189, 4 * kGiB, milliseconds(2500), 5,
       kChunkDigestLabel, "30%"},
      {"nothing fits", 1288490189, 4 * kGiB, milliseconds(2500), 3,
       kChunkDigestLabel, ""},
      {"one column leaves none", 1288490189, 4 * kGiB, milliseconds(2500), 1,
       kChunkDigestLabel, ""},
      {"no time passed: no rate, no estimate", kMiB, 64 * kMiB, nanoseconds(0),
       80, kBothDigestsLabel,
       "hashing (both digests)  1.0 MiB / 64.0 MiB  1%  -- MiB/s  --:-- "
       "left"},
      {"the first half second gives no estimate", 64 * kMiB, 128 * kMiB,
       milliseconds(499), 80, kBothDigestsLabel,
       "hashing (both digests)  64.0 MiB / 128.0 MiB  50%  -- MiB/s  --:-- "
       "left"},
      {"a clock that went back reads as no time", kMiB, 64 * kMiB, -seconds(30),
       80, kBothDigestsLabel,
       "hashing (both digests)  1.0 MiB / 64.0 MiB  1%  -- MiB/s  --:-- "
       "left"},
      {"nothing read yet", 0, 64 * kMiB, seconds(3), 80, kBothDigestsLabel,
       "hashing (both digests)  0 B / 64.0 MiB  0%  -- MiB/s  --:-- left"},
      {"more done than the total (the file grew)", 5 * kGiB, 4 * kGiB,
       seconds(10), 80, kChunkDigestLabel,
       "hashing (chunk digest)  4.0 GiB / 4.0 GiB  100%  409.6 MiB/s  0:00 "
       "left"},
      {"negative done", -5, 4 * kGiB, seconds(10), 80, kChunkDigestLabel,
       "hashing (chunk digest)  0 B / 4.0 GiB  0%  -- MiB/s  --:-- left"},
      {"an estimate past 99:59:59 is none", kMiB, 4 * kGiB * 1024, seconds(10),
       80, kChunkDigestLabel,
       "hashing (chunk digest)  1.0 MiB / 4.0 TiB  0%  0.1 MiB/s  --:-- "
       "left"},
      {"hours", kGiB, 1024 * kGiB, seconds(10), 80, kChunkDigestLabel,
       "hashing (chunk digest)  1.0 GiB / 1.0 TiB  0%  102.4 MiB/s  2:50:30 "
       "left"},
      {"bytes below 1 KiB and rounding up to the next unit", 512, 1073699963,
       seconds(1), 80, kChunkDigestLabel,
       "hashing (chunk digest)  512 B / 1.0 GiB  0%  0.0 MiB/s  --:-- left"},
      {"the largest size", std::numeric_limits<int64_t>::max() - 1,
       std::numeric_limits<int64_t>::max(), seconds(1), 40, kChunkDigestLabel,
       "8.0 EiB / 8.0 EiB  99%  0:01 left"},
      {"an empty file is done", 0, 0, seconds(1), 80, kChunkDigestLabel,
       "hashing (chunk digest)  0 B / 0 B  100%  -- MiB/s  0:00 left"},
  };
  for (const Case& c : cases) {
    std::string got =
        FormatProgress(c.done, c.total, c.elapsed, c.width, c.label);
    EXPECT_EQ(got, c.want) << c.why;
    // Width 0 stands for 80 here as in FormatProgress, and EXPECT_LT demands at most width - 1
    // characters.
    const int width = c.width > 0 ? c.width : 80;
    EXPECT_LT(got.size(), static_cast<size_t>(width)) << c.why;
  }
}

// A progress line on a fake clock and a fake terminal.
class ProgressLineTest : public ::testing::Test {
 protected:
  // One drawn text, with the fake time at which draw was called.
  struct Frame {
    nanoseconds at;
    std::string text;
  };

  // The lambdas read the fixture's fields when called, so a change made between reports shows in
  // the next frame. draw records every attempt, including those it reports as failed.
  ProgressOutput Output() {
    return {
        .now = [this] { return std::chrono::steady_clock::time_point(now_); },
        .width = [this] { return width_; },
        .draw =
            [this](std::string_view text) {
              frames_.push_back({now_, std::string(text)});
              return draw_ok_;
            },
        .erase = [this] { ++erases_; },
    };
  }

  // The fake clock's start; frame times are compared against it.
  nanoseconds now_ = seconds(1000);
  int width_ = 80;
  bool draw_ok_ = true;
  std::vector<Frame> frames_;
  int erases_ = 0;
};

// A line built disabled must hand out an empty callback and must not touch the output, not even on
// Erase.
TEST_F(ProgressLineTest, InertLineDrawsNothingAndGivesNoCallback) {
  ProgressLine line(4 * kGiB, kChunkDigestLabel, false, Output());
  EXPECT_FALSE(line.Callback());
  line.Update(kGiB);
  line.Erase();
  EXPECT_TRUE(frames_.empty());
  EXPECT_EQ(erases_, 0);
}

TEST_F(ProgressLineTest, SmallFilesNeverShowProgress) {
  // One byte below kProgressMinSize disables the line whatever standard error is.
  ProgressLine line(kProgressMinSize - 1, kChunkDigestLabel);
  EXPECT_FALSE(line.enabled());
  EXPECT_FALSE(line.Callback());
}

TEST_F(ProgressLineTest, FirstReportDrawsThenAtMostTenFramesASecond) {
  {
    // Scoped so that the destructor's erase can be checked after the block.
    ProgressLine line(4 * kGiB, kChunkDigestLabel, true, Output());
    sha256::ProgressFn report = line.Callback();
    ASSERT_TRUE(report);
    // A report every millisecond for two seconds.
    for (int i = 1; i <= 2000; ++i) {
      // Report i comes at 1000 s + (i - 1) ms with i MiB done.
      report(int64_t{i} * kMiB);
      now_ += milliseconds(1);
    }
    ASSERT_FALSE(frames_.empty());
    EXPECT_EQ(frames_[0].at, seconds(1000));
    for (size_t i = 1; i < frames_.size(); ++i) {
      EXPECT_GE(frames_[i].at - frames_[i - 1].at, milliseconds(100)) << i;
    }
    // Frames fall at 0, 100, ..., 1900 ms, which makes twenty.
    EXPECT_EQ(frames_.size(), 20u);
    // Frame 10 is report 1001, made exactly 1 s after the start. 1001 MiB in 1 s is 1001.0 MiB/s.
    // 1001 of 4096 MiB rounds down to 24%. The 3095 MiB left take 3.09 s, which rounds up to 0:04.
    EXPECT_EQ(frames_[10].text,
              "hashing (chunk digest)  1001.0 MiB / 4.0 GiB  24%  1001.0 "
              "MiB/s  0:04 left");
    EXPECT_EQ(erases_, 0);
  }
  EXPECT_EQ(erases_, 1);  // when the object goes
}

TEST_F(ProgressLineTest, EraseStopsTheFramesOnce) {
  ProgressLine line(4 * kGiB, kChunkDigestLabel, true, Output());
  line.Update(kMiB);
  line.Erase();
  // A second Erase must not erase again, and a report a second later must draw nothing.
  line.Erase();
  now_ += seconds(1);
  line.Update(2 * kMiB);
  EXPECT_EQ(frames_.size(), 1u);
  EXPECT_EQ(erases_, 1);
}

TEST_F(ProgressLineTest, AFailedDrawEndsTheDrawing) {
  ProgressLine line(4 * kGiB, kChunkDigestLabel, true, Output());
  // Every draw fails, and only the first one is attempted, though the reports come a second apart.
  draw_ok_ = false;
  for (int i = 1; i <= 10; ++i) {
    line.Update(i * kMiB);
    now_ += seconds(1);
  }
  EXPECT_EQ(frames_.size(), 1u);
}

TEST_F(ProgressLineTest, ClockJumpsGiveNoNegativeOrStuckFrames) {
  ProgressLine line(4 * kGiB, kChunkDigestLabel, true, Output());
  line.Update(kMiB);
  // Back by an hour: no frame at once, but frames again 100 ms later.
  now_ -= std::chrono::hours(1);
  line.Update(2 * kMiB);
  EXPECT_EQ(frames_.size(), 1u);
  now_ += milliseconds(100);
  line.Update(3 * kMiB);
  ASSERT_EQ(frames_.size(), 2u);
  // The time since the start is now negative, so the rate and the estimate both read as none.
  EXPECT_EQ(frames_[1].text,
            "hashing (chunk digest)  3.0 MiB / 4.0 GiB  0%  -- MiB/s  --:-- "
            "left");
  // Forward by a day: a low rate and no estimate, nothing negative.
  now_ += std::chrono::hours(24);
  line.Update(4 * kMiB);
  ASSERT_EQ(frames_.size(), 3u);
  // About 23 hours for 4 MiB rounds the rate to 0.0 MiB/s. The 4092 MiB left would take far longer
  // than 99:59:59, hence --:--.
  EXPECT_EQ(frames_[2].text,
            "hashing (chunk digest)  4.0 MiB / 4.0 GiB  0%  0.0 MiB/s  --:-- "
            "left");
}

TEST_F(ProgressLineTest, EveryFrameFitsTheWidthOfItsTime) {
  ProgressLine line(4 * kGiB, kChunkDigestLabel, true, Output());
  // Each report comes 100 ms after the one before, so each draws a frame sized to the width in
  // force at that moment.
  for (int width : {80, 20, 0, 1, 200, 37}) {
    width_ = width;
    line.Update(kGiB);
    now_ += milliseconds(100);
  }
  ASSERT_EQ(frames_.size(), 6u);
  // At width 20: 1 of 4 GiB is 25%, and 100 ms falls inside the first half second, so there is no
  // estimate.
  EXPECT_EQ(frames_[1].text, "25%  --:-- left");
  // Width 1 leaves no column, yet the empty frame is still drawn.
  EXPECT_EQ(frames_[3].text, "");
  EXPECT_LE(frames_[5].text.size(), 36u);
  EXPECT_LE(frames_[2].text.size(), 79u);
}

// With standard error no terminal, the pass is DigestUnchanged's alone: the
// same digests, and not a byte on standard error.
TEST(DigestShowingProgressTest, GivesTheRequestedDigestsAndDrawsNoLine) {
  testkit::TempDir dir;
  // Ten bytes over kProgressMinSize, so the size alone would enable the line and only standard
  // error decides.
  const std::string path = dir / "a.iso";
  testkit::WriteText(path, std::string(kProgressMinSize + 10, 'a'));
  const struct {
    sha256::PassRequest request;
    const char* why;
  } cases[] = {
      {{.whole = true}, "the whole-file digest alone"},
      {{.chunk = true}, "the chunk digest alone"},
      {{.whole = true, .chunk = true}, "both, from one read"},
  };
  for (const auto& c : cases) {
    StatusOr<InputFile> shown = OpenFileToVerify(path);
    StatusOr<InputFile> plain = OpenFileToVerify(path);
    ASSERT_TRUE(shown.ok() && plain.ok()) << c.why;
    testkit::FdCapture err(2);
    StatusOr<sha256::FileDigests> got =
        DigestShowingProgress(*shown, kBothDigestsLabel, c.request);
    EXPECT_EQ(err.Text(), "") << c.why;
    StatusOr<sha256::FileDigests> want = DigestUnchanged(*plain, c.request);
    ASSERT_TRUE(got.ok() && want.ok()) << c.why;
    EXPECT_EQ(got->whole, want->whole) << c.why;
    EXPECT_EQ(got->chunk, want->chunk) << c.why;
    // Whichever digests are asked for, the pass reads every byte.
    EXPECT_EQ(got->bytes_read, kProgressMinSize + 10) << c.why;
  }
}

}  // namespace
}  // namespace tolvex::input
