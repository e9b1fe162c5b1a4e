#pragma once
// The main thread's queue when no toolkit owns the main thread (serve, invoke):
// sync commands and replies run here, one at a time, in order.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace norva::shell {

class MainLoop {
 public:
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  // Runs posted jobs until quit() is called.
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      if (quit_) return;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  void quit() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
};

}  // namespace norva::shell
