#pragma once
// A thread pool: a fixed set of threads, or one that grows on demand up to a
// ceiling and lets idle threads go (blocking work can hold a thread for minutes).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace norva::shell {

class ThreadPool {
 public:
  ThreadPool(size_t min_threads, size_t max_threads, std::chrono::milliseconds idle_timeout);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // False when the pool is shutting down (the job is not run).
  bool submit(std::function<void()> job);

 private:
  void start_thread(bool permanent);
  void reap_finished();
  void worker(bool permanent, std::list<std::thread>::iterator self);

  const size_t min_;
  const size_t max_;
  const std::chrono::milliseconds idle_timeout_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable exited_cv_;
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> finished_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace norva::shell
