/*
 * Tests how Dispatcher finds a command by name, calls its prepare step and runs the returned Work.
 * Sync work runs inline and the other modes run off the calling thread. The tests also cover how
 * returned failures and thrown exceptions become replies, and how StateRegistry keeps one shared
 * object per type. The fixture's call helper turns callback-style dispatch into a blocking result
 * through a promise. echo_command builds commands that record the thread prepare ran on, so their
 * bodies can compare it with their own thread.
 */
#include "shell/dispatcher.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace norva::shell {
namespace {

using namespace std::chrono_literals;

struct Fixture : ::testing::Test {
  AppHandle app{AppConfig{}, std::nullopt, std::nullopt};
  StateRegistry states;

  // Waits up to 10 s for the reply callback, which may fire on any thread the dispatcher replies
  // from.
  static Result<Json> call(Dispatcher& d, const std::string& name, const Json& args) {
    std::promise<Result<Json>> p;
    auto f = p.get_future();
    d.dispatch(name, args, [&p](Result<Json> r) { p.set_value(std::move(r)); });
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }
};

Command echo_command(std::string name, RunMode mode, std::string failure,
                     std::function<Result<Json>(std::thread::id)> body) {
  Command c;
  c.name = std::move(name);
  c.mode = mode;
  c.worker_failure = std::move(failure);
  // caller is the id of the thread prepare ran on. The async test expects it to differ from the
  // thread the Work later runs on.
  c.prepare = [body](const Invocation&) -> Result<Work> {
    auto caller = std::this_thread::get_id();
    return Work([body, caller]() { return body(caller); });
  };
  return c;
}

TEST_F(Fixture, UnknownCommandIsRefusedByName) {
  Dispatcher d(app, states, {});
  auto r = call(d, "nope", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Command nope not found");
}

TEST_F(Fixture, SyncRunsOnTheCallerAndRepliesBeforeReturning) {
  std::thread::id ran_on;
  Dispatcher d(app, states, {echo_command("s", RunMode::Sync, "", [&](std::thread::id) -> Result<Json> {
                 ran_on = std::this_thread::get_id();
                 return Json(1);
               })});
  // replied is checked as soon as dispatch returns, so this passes only if a Sync reply is
  // delivered before dispatch returns.
  bool replied = false;
  d.dispatch("s", Json::object(), [&](Result<Json> r) {
    replied = true;
    EXPECT_EQ(*r, Json(1));
  });
  EXPECT_TRUE(replied);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(Fixture, AsyncModesRunOffTheCaller) {
  for (RunMode mode : {RunMode::Async, RunMode::AsyncWorker}) {
    Dispatcher d(app, states, {echo_command("a", mode, "x", [](std::thread::id caller) -> Result<Json> {
                   return Json(caller != std::this_thread::get_id());
                 })});
    EXPECT_EQ(*call(d, "a", Json::object()), Json(true));
  }
}

TEST_F(Fixture, HandlerMessagesPassUnchangedAndThrownWorkersBecomeTheFixedMessage) {
  Dispatcher d(app, states,
               {echo_command("msg", RunMode::AsyncWorker, "Verifica interrotta.",
                             [](std::thread::id) -> Result<Json> { return fail("messaggio del gestore"); }),
                echo_command("boom", RunMode::AsyncWorker, "Verifica interrotta.",
                             [](std::thread::id) -> Result<Json> { throw std::runtime_error("internal detail"); }),
                echo_command("boom_sync", RunMode::Sync, "",
                             [](std::thread::id) -> Result<Json> { throw std::runtime_error("internal detail"); })});
  // A fail() message passes through unchanged. A thrown AsyncWorker body yields the command's
  // worker_failure text rather than the exception text, and a thrown Sync body yields kTaskFailed.
  EXPECT_EQ(call(d, "msg", Json::object()).error(), "messaggio del gestore");
  EXPECT_EQ(call(d, "boom", Json::object()).error(), "Verifica interrotta.");
  EXPECT_EQ(call(d, "boom_sync", Json::object()).error(), kTaskFailed);
}

TEST_F(Fixture, AFailedWorkerCanAnswerARecordInstead) {
  Command c = echo_command("rec", RunMode::AsyncWorker, "",
                           [](std::thread::id) -> Result<Json> { throw std::runtime_error("x"); });
  // With worker_failure_value set, a thrown worker is answered with that value as a successful
  // result instead of an error message.
  c.worker_failure_value = [] { return Json{{"status", "error"}}; };
  Dispatcher d(app, states, {c});
  EXPECT_EQ(*call(d, "rec", Json::object()), (Json{{"status", "error"}}));
}

TEST_F(Fixture, CallsOfAsyncCommandsOverlap) {
  // Two calls that each wait for the other can only finish when they run side by side.
  std::promise<void> a_started, b_started;
  auto a_f = a_started.get_future().share();
  auto b_f = b_started.get_future().share();
  std::atomic<int> n{0};
  Dispatcher d(app, states, {echo_command("w", RunMode::AsyncWorker, "", [&](std::thread::id) -> Result<Json> {
                 // n++ == 0 lets whichever call arrives first take the a role. Each call returns
                 // true only if the other has signalled within 5 s.
                 if (n++ == 0) {
                   a_started.set_value();
                   return Json(b_f.wait_for(5s) == std::future_status::ready);
                 }
                 b_started.set_value();
                 return Json(a_f.wait_for(5s) == std::future_status::ready);
               })});
  std::promise<Result<Json>> r1, r2;
  d.dispatch("w", Json::object(), [&](Result<Json> r) { r1.set_value(std::move(r)); });
  d.dispatch("w", Json::object(), [&](Result<Json> r) { r2.set_value(std::move(r)); });
  EXPECT_EQ(*r1.get_future().get(), Json(true));
  EXPECT_EQ(*r2.get_future().get(), Json(true));
}

TEST_F(Fixture, ArgumentErrorsStopTheCallBeforeTheHandler) {
  bool ran = false;
  Command c;
  c.name = "gateway_start";
  c.mode = RunMode::AsyncWorker;
  c.prepare = [&ran](const Invocation& in) -> Result<Work> {
    auto port = in.args.u16("port");
    // The Args error is returned from prepare as it is, so the reply carries it and the Work that
    // would set ran is never built.
    if (!port) return fail(port.error());
    return Work([&ran]() -> Result<Json> {
      ran = true;
      return Json(nullptr);
    });
  };
  Dispatcher d(app, states, {c});
  auto r = call(d, "gateway_start", Json{{"port", -1}});
  EXPECT_EQ(r.error(), "invalid args `port` for command `gateway_start`: invalid value: integer `-1`, expected u16");
  EXPECT_FALSE(ran);
}

TEST(StateRegistry, FindsEachStateByTypeAndStopsOnADuplicate) {
  struct A {
    int v = 1;
  };
  struct B {
    int v = 2;
  };
  StateRegistry r;
  r.add(std::make_shared<A>());
  r.add(std::make_shared<B>());
  EXPECT_EQ(r.get<A>().v, 1);
  EXPECT_EQ(r.get<B>().v, 2);
  EXPECT_EQ(r.order().size(), 2u);
  // A second A stops the process with "state registered twice" instead of returning an error,
  // hence EXPECT_DEATH.
  EXPECT_DEATH(r.add(std::make_shared<A>()), "state registered twice");
}

}  // namespace
}  // namespace norva::shell
