#pragma once
// A mutex that remembers when a holder left by an exception: later users are
// told the shared state may be half changed instead of trusting it.
#include <atomic>
#include <exception>
#include <mutex>

namespace norva {

class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& m) : m_(m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) m_.poisoned_.store(true);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool poisoned() const { return m_.poisoned_.load(); }

   private:
    PoisonMutex& m_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

}  // namespace norva
