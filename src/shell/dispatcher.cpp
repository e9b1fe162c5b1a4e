/*
 * Routes a named call to its Command. The constructor indexes the table by name, and dispatch()
 * runs prepare on the caller's thread. It then runs the returned Work inline, on the fixed async
 * pool or on the growing blocking pool, by the command's RunMode. An unknown name, a failing or
 * throwing prepare, a throwing Work and a pool that refuses the job are all answered through the
 * same Reply.
 */
#include "shell/dispatcher.hpp"

#include <memory>

namespace norva::shell {
namespace {

// Runs the work; anything thrown becomes the command's fixed message.
Result<Json> guarded(const Command& c, const Work& work) {
  try {
    return work();
  } catch (...) {
    // A set worker_failure_value turns the throw into a successful answer carrying that JSON.
    if (c.worker_failure_value) return c.worker_failure_value();
    return fail(c.worker_failure.empty() ? kTaskFailed : c.worker_failure);
  }
}

Result<Json> cancelled(const Command& c) {
  if (c.worker_failure_value) return c.worker_failure_value();
  return fail(c.worker_failure.empty() ? kTaskFailed : c.worker_failure);
}

}  // namespace

Dispatcher::Dispatcher(AppHandle& app, StateRegistry& states, std::vector<Command> table)
    : Dispatcher(app, states, std::move(table), Pools{}) {}

Dispatcher::Dispatcher(AppHandle& app, StateRegistry& states, std::vector<Command> table, Pools pools)
    : app_(app), states_(states), table_(std::move(table)) {
  // emplace keeps the first entry, so with duplicate names the earlier command wins.
  for (size_t i = 0; i < table_.size(); ++i) index_.emplace(table_[i].name, i);
  // Equal minimum and maximum make the async pool a fixed set of permanent threads; the blocking
  // pool starts empty and lets idle threads go.
  async_ = std::make_unique<ThreadPool>(pools.async_threads, pools.async_threads, std::chrono::milliseconds(0));
  blocking_ = std::make_unique<ThreadPool>(0, pools.blocking_max, pools.blocking_idle);
}

Dispatcher::~Dispatcher() {
  // Async tasks may still hand work to the blocking pool: stop them first.
  async_.reset();
  blocking_.reset();
}

bool Dispatcher::has(std::string_view name) const { return index_.contains(std::string(name)); }

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& c : table_) out.push_back(c.name);
  return out;
}

void Dispatcher::dispatch(std::string_view name, const Json& args, Reply reply) {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) {
    reply(fail("Command " + std::string(name) + " not found"));
    return;
  }
  const Command& c = table_[it->second];
  static const Json kEmpty = Json::object();
  // A null args value reads as an empty object, so handlers see every argument as absent.
  const Args reader(args.is_null() ? kEmpty : args, c.name);
  Result<Work> work = [&]() -> Result<Work> {
    try {
      return c.prepare(Invocation{reader, app_, states_});
    } catch (...) {
      return fail(c.worker_failure.empty() ? kTaskFailed : c.worker_failure);
    }
  }();
  if (!work) {
    reply(fail(work.error()));
    return;
  }

  switch (c.mode) {
    case RunMode::Sync:
      reply(guarded(c, *work));
      return;
    case RunMode::Async: {
      // The Reply sits behind a shared pointer so it outlives a refused submit, which destroys the
      // job, and can still be called with cancelled().
      auto shared_reply = std::make_shared<Reply>(std::move(reply));
      if (!async_->submit([&c, w = std::move(*work), shared_reply] { (*shared_reply)(guarded(c, w)); }))
        (*shared_reply)(cancelled(c));
      return;
    }
    case RunMode::AsyncWorker: {
      auto shared_reply = std::make_shared<Reply>(std::move(reply));
      // Straight to the blocking pool: its waits never pass through, or queue
      // behind, the async threads.
      if (!blocking_->submit([&c, w = std::move(*work), shared_reply] { (*shared_reply)(guarded(c, w)); }))
        (*shared_reply)(cancelled(c));
      return;
    }
  }
}

}  // namespace norva::shell
