/*
 * Implements a bounded task queue shared by a fixed set of threads, all guarded by mu_. Submit
 * appends tasks and waits on has_room_ while capacity_ tasks are queued. Each thread started by
 * New loops in Work, taking tasks under the lock and running them outside it. released_ is the one
 * shutdown flag: Release sets it, wakes both condition variables and joins. Workers keep draining
 * the queue until it is empty before they return.
 */
#include "parallel/worker_pool.h"

#include <system_error>
#include <utility>

namespace tolvex::parallel {

WorkerPool::WorkerPool(size_t queue_capacity) : capacity_(queue_capacity) {}

StatusOr<std::unique_ptr<WorkerPool>> WorkerPool::New(int workers,
                                                      size_t queue_capacity) {
  if (workers < 1 || queue_capacity < 1) return Error("invalid size for pool");
  std::unique_ptr<WorkerPool> pool(new WorkerPool(queue_capacity));
  // Reserving first means emplace_back never reallocates mid-loop, so the error caught below comes
  // from starting a thread.
  pool->workers_.reserve(static_cast<size_t>(workers));
  try {
    for (int i = 0; i < workers; ++i) {
      // Each thread runs Work on the heap pool, whose address stays fixed when the unique_ptr
      // moves into the result.
      pool->workers_.emplace_back(&WorkerPool::Work, pool.get());
    }
  } catch (const std::system_error&) {
    // The destructor joins the workers that did start.
    return Error("failed to start worker");
  }
  return pool;
}

WorkerPool::~WorkerPool() { Release(); }

Status WorkerPool::Submit(std::function<void()> task) {
  {
    std::unique_lock lock(mu_);
    // A submitter blocked here is woken either by a worker freeing a slot or by Release's
    // notify_all.
    has_room_.wait(lock,
                   [&] { return released_ || queue_.size() < capacity_; });
    if (released_) return Error("pool is released");
    queue_.push_back(std::move(task));
  }
  // The notification comes after the lock is dropped, so the woken worker need not wait for mu_.
  has_task_.notify_one();
  return OkStatus();
}

void WorkerPool::Release() {
  {
    std::lock_guard lock(mu_);
    // Setting the flag under mu_ keeps a waiter from checking its predicate between the set and
    // the notify and then sleeping forever.
    released_ = true;
  }
  has_task_.notify_all();
  has_room_.notify_all();
  // After the first call every thread is joined and no longer joinable, so a later call skips all
  // joins.
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::Work() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      has_task_.wait(lock, [&] { return released_ || !queue_.empty(); });
      // A released pool still runs what was submitted before the release.
      if (queue_.empty()) return;
      // The task is moved out under the lock and run after it is dropped, so other workers and
      // submitters are not held up while it runs.
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Exactly one slot was freed, so waking one blocked submitter is enough.
    has_room_.notify_one();
    task();
  }
}

}  // namespace tolvex::parallel
