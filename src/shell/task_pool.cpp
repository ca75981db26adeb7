/*
 * Runs queued tasks on threads that submit() starts when no worker is idle and the limit allows;
 * mutex_ guards the queue, the thread list, the idle count and the stop flag.
 */
#include "shell/task_pool.hpp"

#include "lib/panic.hpp"

namespace ostrel::shell {

TaskPool::TaskPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (idle_ == 0 && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { worker(); });
    }
  }
  cv_.notify_one();
}

void TaskPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and drained
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked while the task runs, so other workers can take tasks and the task itself may call
    // submit() without deadlock.
    lock.unlock();
    run_guarded(name_, task);
    lock.lock();
  }
}

}  // namespace ostrel::shell
