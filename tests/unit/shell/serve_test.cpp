#include "shell/serve.hpp"

#include <httplib.h>

#include <gtest/gtest.h>
#include <thread>

namespace norva::shell {
namespace {

using namespace std::chrono_literals;

class ServeTest : public ::testing::Test {
 protected:
  AppHandle app{AppConfig{}, std::nullopt, std::nullopt};
  StateRegistry states;
  MainLoop loop;
  std::thread main_thread;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<BridgeServer> server;
  uint16_t port = 0;
  std::thread::id main_id;

  void SetUp() override {
    Command echo;
    echo.name = "echo";
    echo.mode = RunMode::Sync;
    echo.prepare = [this](const Invocation& in) -> Result<Work> {
      auto text = in.args.string("text");
      if (!text) return fail(text.error());
      return Work([this, t = *text]() -> Result<Json> {
        if (std::this_thread::get_id() != main_id) return fail("not on the main thread");
        if (t == "fail") return fail("non riuscito");
        return Json{{"text", t}};
      });
    };
    dispatcher = std::make_unique<Dispatcher>(app, states, std::vector<Command>{echo});
    ServeOptions o;
    o.token = "secret-token";
    o.assets = [](std::string_view path) -> std::optional<Asset> {
      if (path == "index.html") return Asset{"<!doctype html><title>t</title>", "text/html"};
      return std::nullopt;
    };
    server = std::make_unique<BridgeServer>(*dispatcher, loop, o);
    auto p = server->start();
    ASSERT_TRUE(p) << p.error();
    port = *p;
    main_thread = std::thread([this] {
      main_id = std::this_thread::get_id();
      loop.run();
    });
  }

  void TearDown() override {
    server->stop();
    loop.quit();
    main_thread.join();
  }

  httplib::Headers headers(std::string host = "", std::string auth = "Bearer secret-token") {
    httplib::Headers h;
    if (!auth.empty()) h.emplace("Authorization", auth);
    if (!host.empty()) h.emplace("Host", host);
    return h;
  }

  httplib::Result post(const httplib::Headers& h, const std::string& body) {
    httplib::Client c("127.0.0.1", port);
    return c.Post("/__bridge/invoke", h, body, "application/json");
  }
};

TEST_F(ServeTest, InvokeAnswersResultsAndMessagesFromTheMainThread) {
  auto ok = post(headers(), R"({"cmd":"echo","args":{"text":"ciao"}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"ok":true,"result":{"text":"ciao"}})");

  auto err = post(headers(), R"({"cmd":"echo","args":{"text":"fail"}})");
  EXPECT_EQ(err->body, R"({"ok":false,"error":"non riuscito"})");
  auto missing = post(headers(), R"({"cmd":"nope"})");
  EXPECT_EQ(missing->body, R"({"ok":false,"error":"Command nope not found"})");
  auto bad = post(headers(), R"({"cmd":"echo","args":{}})");
  EXPECT_EQ(Json::parse(bad->body)["error"],
            "invalid args `text` for command `echo`: command echo missing required key text");
  EXPECT_EQ(post(headers(), "not json")->status, 400);
}

TEST_F(ServeTest, RequestsWithoutTheTokenOrFromElsewhereAreRefused) {
  const std::string p = std::to_string(port);
  struct Case {
    httplib::Headers h;
    int status;
  };
  auto with_origin = [&](std::string origin) {
    auto h = headers();
    h.emplace("Origin", origin);
    return h;
  };
  const Case cases[] = {
      {headers("", ""), 401},
      {headers("", "Bearer wrong"), 401},
      {headers("", "secret-token"), 401},
      {headers("evil.example:" + p), 403},          // DNS rebinding
      {headers("127.0.0.1:1"), 403},                // another port
      {with_origin("http://evil.example"), 403},    // cross-site
      {with_origin("http://localhost:" + p), 403},  // not the origin the Host names
      {with_origin("http://127.0.0.1:" + p), 200},
      {headers("localhost:" + p), 200},
  };
  for (const auto& c : cases) {
    auto r = post(c.h, R"({"cmd":"echo","args":{"text":"x"}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
  // The page itself needs no token, but the Host rule holds for it too.
  httplib::Client c("127.0.0.1", port);
  EXPECT_EQ(c.Get("/")->status, 200);
  EXPECT_EQ(c.Get("/", headers("evil.example:" + p, ""))->status, 403);
  EXPECT_EQ(c.Get("/missing.js")->status, 404);
}

TEST_F(ServeTest, EventsStreamToAuthorisedListeners) {
  httplib::Client unauth("127.0.0.1", port);
  EXPECT_EQ(unauth.Get("/__bridge/events")->status, 401);

  std::string received;
  std::atomic<bool> connected{false};
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5, 0);
    c.Get("/__bridge/events", headers(), [&](const char* data, size_t n) {
      received.append(data, n);
      connected = true;
      return received.find("\"downloaded\":3") == std::string::npos;
    });
  });
  for (int i = 0; i < 200 && !connected; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(connected);
  server->publish("update-progress", Json{{"downloaded", 3}, {"total", nullptr}});
  reader.join();
  EXPECT_NE(received.find("event: update-progress\ndata: {\"downloaded\":3,\"total\":null}\n\n"), std::string::npos);
}

TEST(Token, RandomTokensAreLongAndDistinctAndComparedWhole) {
  auto a = random_token(), b = random_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(constant_time_equal(a, a));
  EXPECT_FALSE(constant_time_equal(a, a.substr(0, 63)));
  EXPECT_FALSE(constant_time_equal(a + "x", a));
}

}  // namespace
}  // namespace norva::shell
