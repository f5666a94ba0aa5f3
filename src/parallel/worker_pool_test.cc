/*
 * Tests WorkerPool's size checks, that every task runs, that a full queue blocks the submitter,
 * and that Release and destruction finish queued work. Gate and promises hold tasks at known
 * points so each state is reached on purpose rather than by timing. Only the "still waiting after
 * 100ms" checks rely on time.
 */
#include "parallel/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace tolvex::parallel {
namespace {

using namespace std::chrono_literals;

// Holds tasks until opened.
class Gate {
 public:
  // Blocks until Open has been called; it returns at once once the gate is open.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  // open_ is set under the mutex before notify_all, so a waiter cannot miss the opening.
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(WorkerPoolTest, RefusesSizesBelowOne) {
  EXPECT_EQ(WorkerPool::New(0, 4).status().message(), "invalid size for pool");
  EXPECT_EQ(WorkerPool::New(-1, 4).status().message(), "invalid size for pool");
  EXPECT_EQ(WorkerPool::New(2, 0).status().message(), "invalid size for pool");
}

// With a queue of 2, most of the 100 submissions wait for room. Release returns only after all
// tasks ran, so the sum must be 1+2+…+100 = 5050.
TEST(WorkerPoolTest, RunsEveryTaskOnItsWorkers) {
  auto pool = WorkerPool::New(3, 2);
  ASSERT_TRUE(pool.ok());
  std::atomic<int> sum{0};
  for (int i = 1; i <= 100; ++i) {
    ASSERT_TRUE((*pool)->Submit([&sum, i] { sum += i; }).ok());
  }
  (*pool)->Release();
  EXPECT_EQ(sum.load(), 5050);
}

TEST(WorkerPoolTest, SubmissionWaitsForRoomInsteadOfDropping) {
  auto pool = WorkerPool::New(1, 1);
  ASSERT_TRUE(pool.ok());
  Gate gate;
  std::promise<void> started;
  std::atomic<int> ran{0};
  // One task holds the only worker, a second fills the queue.
  ASSERT_TRUE((*pool)
                  ->Submit([&] {
                    started.set_value();
                    gate.Wait();
                    ++ran;
                  })
                  .ok());
  // Waiting here ensures the single worker is busy, so the next task stays in the queue and fills
  // it.
  started.get_future().wait();
  ASSERT_TRUE((*pool)->Submit([&] { ++ran; }).ok());

  // Submitted from another thread because it is expected to block.
  auto third = std::async(std::launch::async,
                          [&] { return (*pool)->Submit([&] { ++ran; }); });
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout)
      << "a submission to a full queue must wait";
  gate.Open();
  // Opening the gate frees the worker, which takes the queued task and makes room for the third.
  EXPECT_TRUE(third.get().ok());
  (*pool)->Release();
  EXPECT_EQ(ran.load(), 3);
}

TEST(WorkerPoolTest, ReleaseLetsSubmittedTasksFinishAndRefusesMore) {
  auto pool = WorkerPool::New(2, 8);
  ASSERT_TRUE(pool.ok());
  Gate gate;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE((*pool)
                    ->Submit([&] {
                      ++started;
                      gate.Wait();
                      ++finished;
                    })
                    .ok());
  }
  while (started.load() < 2) std::this_thread::yield();
  auto release = std::async(std::launch::async, [&] { (*pool)->Release(); });
  EXPECT_EQ(release.wait_for(100ms), std::future_status::timeout)
      << "release must wait for running tasks";
  gate.Open();
  release.get();
  // All six finished, including the four still queued when Release was called.
  EXPECT_EQ(finished.load(), 6);
  Status late = (*pool)->Submit([] {});
  EXPECT_EQ(late.message(), "pool is released");
  (*pool)->Release();  // a second release does nothing
}

TEST(WorkerPoolTest, DestructionReleases) {
  std::atomic<int> ran{0};
  {
    auto pool = WorkerPool::New(2, 4);
    ASSERT_TRUE(pool.ok());
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE((*pool)
                      ->Submit([&] {
                        std::this_thread::sleep_for(1ms);
                        ++ran;
                      })
                      .ok());
    }
  }
  // The pool's destructor released it before this check, so all ten sleeping tasks had run.
  EXPECT_EQ(ran.load(), 10);
}

}  // namespace
}  // namespace tolvex::parallel
