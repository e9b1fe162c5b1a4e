#pragma once
// The command table and the one place every call of the page goes through.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/pool.hpp"
#include "shell/registry.hpp"

namespace norva::shell {

enum class RunMode {
  Sync,         // on the calling (main) thread, answered before dispatch returns
  Async,        // a task of the async pool: work that never waits on the network or a child process
  AsyncWorker,  // runs on the blocking pool, which grows for every wait; no async thread is held
};

// The part of a call that runs after its arguments were read.
using Work = std::function<Result<Json>()>;

struct Invocation {
  const Args& args;
  AppHandle& app;
  StateRegistry& states;
};

struct Command {
  std::string name;
  RunMode mode = RunMode::Sync;
  // Said when the worker throws or cannot be run.
  std::string worker_failure;
  // Reads the arguments (failing with the bridge's message) and returns the work.
  std::function<Result<Work>(const Invocation&)> prepare;
  // When set, a failed worker answers this value instead of the message.
  std::function<Json()> worker_failure_value;
};

using Reply = std::function<void(Result<Json>)>;

class Dispatcher {
 public:
  struct Pools {
    size_t async_threads = 2;
    size_t blocking_max = 64;
    std::chrono::milliseconds blocking_idle{10000};
  };

  Dispatcher(AppHandle& app, StateRegistry& states, std::vector<Command> table);
  Dispatcher(AppHandle& app, StateRegistry& states, std::vector<Command> table, Pools pools);
  ~Dispatcher();

  // Call from the main thread. Sync commands reply before this returns; the
  // others reply later from a pool thread (the front end hands replies on).
  void dispatch(std::string_view name, const Json& args, Reply reply);

  bool has(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  AppHandle& app_;
  StateRegistry& states_;
  std::vector<Command> table_;
  std::unordered_map<std::string, size_t> index_;
  // Declared last: destroyed first, so running jobs finish while the rest is alive.
  std::unique_ptr<ThreadPool> blocking_;
  std::unique_ptr<ThreadPool> async_;
};

inline constexpr const char* kTaskFailed = "Operazione interrotta.";

}  // namespace norva::shell
