#pragma once
// Helpers for writing command handlers: read the arguments, hand back the work.
//
//   Result<Work> my_command(const Invocation& in) {
//     NORVA_ARG(port, in.args.u16("port"));
//     auto* state = &in.states.get<MyState>();
//     return Work([state, port]() -> Result<Json> { ... });
//   }
#include <string>

#include "shell/dispatcher.hpp"

// Reads one argument into `var`, or returns the bridge's message from the enclosing function.
#define NORVA_ARG(var, expr)                    \
  auto var##_read = (expr);                     \
  if (!var##_read) return ::norva::fail(var##_read.error()); \
  auto var = std::move(*var##_read)

namespace norva::shell {

inline Command sync_command(std::string name, std::function<Result<Work>(const Invocation&)> prepare) {
  return Command{std::move(name), RunMode::Sync, "", std::move(prepare), nullptr};
}

inline Command async_command(std::string name, std::function<Result<Work>(const Invocation&)> prepare) {
  return Command{std::move(name), RunMode::Async, "", std::move(prepare), nullptr};
}

// Runs on a blocking worker; `worker_failure` is said if it throws or cannot run.
inline Command worker_command(std::string name, std::string worker_failure,
                              std::function<Result<Work>(const Invocation&)> prepare) {
  return Command{std::move(name), RunMode::AsyncWorker, std::move(worker_failure), std::move(prepare), nullptr};
}

// Turns a typed result into the command's JSON answer.
template <class T, class ToJson>
Result<Json> answer(const Result<T>& r, ToJson to_json) {
  if (!r) return fail(r.error());
  return to_json(*r);
}

}  // namespace norva::shell
