/*
 * Runs queued jobs on worker threads kept in a list, all shared state guarded by mutex_. Threads
 * started by submit() wait only idle_timeout_ before leaving. They are then joined by the next
 * submit(). idle_ counts waiting workers, so submit() knows whether to wake one or start another.
 */
#include "shell/pool.hpp"

#include <algorithm>

namespace norva::shell {

ThreadPool::ThreadPool(size_t min_threads, size_t max_threads, std::chrono::milliseconds idle_timeout)
    : min_(min_threads), max_(std::max(min_threads, max_threads)), idle_timeout_(idle_timeout) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < min_; ++i) start_thread(true);
}

ThreadPool::~ThreadPool() {
  std::list<std::thread> all;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
    all.swap(threads_);
  }
  for (auto& t : all) t.join();
}

void ThreadPool::start_thread(bool permanent) {
  // The empty placeholder gives the worker its own list iterator before it starts; list iterators
  // stay valid as other entries come and go.
  threads_.emplace_back();
  auto it = std::prev(threads_.end());
  try {
    *it = std::thread([this, permanent, it] { worker(permanent, it); });
  } catch (...) {
    threads_.erase(it);
    throw;
  }
}

void ThreadPool::reap_finished() {
  for (auto it : finished_) {
    if (it->joinable()) it->join();
    threads_.erase(it);
  }
  finished_.clear();
}

bool ThreadPool::submit(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  reap_finished();
  queue_.push_back(std::move(job));
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
    return true;
  }
  // Example: with two busy permanent threads and a maximum of 2, idle_ is 0 and one job is queued,
  // so no thread is added and the job waits.
  if (threads_.size() - finished_.size() < max_) {
    try {
      start_thread(false);
    } catch (...) {
      if (threads_.empty()) {
        queue_.pop_back();
        return false;
      }
    }
  }
  return true;
}

void ThreadPool::worker(bool permanent, std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      bool woke = true;
      if (permanent) {
        cv_.wait(lock);
      } else {
        woke = cv_.wait_for(lock, idle_timeout_) == std::cv_status::no_timeout;
      }
      --idle_;
      if (!woke && queue_.empty() && !stopping_) {
        // Idle too long: leave; the next submit joins this thread.
        finished_.push_back(self);
        return;
      }
    }
    // After stopping_ is set, workers keep taking jobs until the queue is empty, so jobs queued
    // before shutdown still run.
    if (queue_.empty()) return;  // stopping, nothing left to run
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace norva::shell
