#ifndef TOLVEX_PARALLEL_WORKER_POOL_H_
#define TOLVEX_PARALLEL_WORKER_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/status.h"

namespace tolvex::parallel {

// A fixed set of worker threads that run queued tasks in submission order.
// The queue holds at most queue_capacity tasks: a submission waits for room
// rather than drop its task.
class WorkerPool {
 public:
  // Starts workers threads. Fails with "invalid size for pool" when workers
  // or queue_capacity is below 1, or "failed to start worker" when the
  // system refuses a thread.
  static StatusOr<std::unique_ptr<WorkerPool>> New(int workers,
                                                   size_t queue_capacity);
  // Releases the pool.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task, waiting while the queue is full. Fails with "pool is
  // released" after Release, and then drops the task.
  Status Submit(std::function<void()> task);

  // Refuses further submissions, lets every task already submitted run to
  // its end and joins the workers. Later calls do nothing. Called by the
  // pool's owner, never from a task.
  void Release();

 private:
  explicit WorkerPool(size_t queue_capacity);
  void Work();

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable has_task_;
  std::condition_variable has_room_;
  std::deque<std::function<void()>> queue_;
  bool released_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tolvex::parallel

#endif  // TOLVEX_PARALLEL_WORKER_POOL_H_
