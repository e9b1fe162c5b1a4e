// The local-endpoint rule, endpoint selection and the client's environment.
#include <sys/stat.h>

#include <fstream>
#include <gtest/gtest.h>

#include "docker/docker.hpp"
#include "docker_scene.hpp"

namespace norva::docker {
namespace {

using test::endpoint_rules;
using test::rule;
using test::scenario_of;

TEST(DockerLocalEndpoint, OnlyUnixSocketsAndNamedPipesAreLocal) {
  struct Case {
    const char* endpoint;
    bool local;
  };
  const Case cases[] = {
      {"unix:///var/run/docker.sock", true},
      {"unix:///x", true},
      {"unix:///Users/me/.docker/run/docker.sock", true},
      {"unix://", false},
      {"unix:///", false},
      {"unix://relative/docker.sock", false},
      {"unix:///var/run/docker.sock#x", false},
      {"unix:///var/run/docker.sock?x", false},
      {"unix:///var/run/\x01sock", false},
      {"unix:///var/run/\x7fsock", false},
      {"unix:///var/run/\xc2\x85sock", false},  // U+0085, a C1 control
      {"unix:///var/run/d\xc3\xa9sock", true},  // é is fine
      {"npipe:////./pipe/docker_engine", true},
      {"npipe:////./pipe/dockerDesktopLinuxEngine-1", true},
      {"npipe:////./pipe/", false},
      {"npipe:////./pipe/docker.engine", false},
      {"npipe:////./pipe/a/b", false},
      {"npipe://./pipe/docker_engine", false},
      {"", false},
      {"tcp://127.0.0.1:2375", false},
      {"ssh://user@host", false},
      {"http://localhost:2375", false},
      {"UNIX:///var/run/docker.sock", false},
  };
  // Streaming the endpoint names the failing case in the test output, because the loop otherwise
  // reports only true against false.
  for (const Case& c : cases) EXPECT_EQ(local_docker_endpoint(c.endpoint), c.local) << c.endpoint;
}

// ScopedEnv clears the Docker endpoint, TLS and buildx variables for each test and puts them back
// afterwards. FakeWorld answers and records every docker call. fast builds Options with a
// five-second query timeout.
struct DockerSelection : ::testing::Test {
  test::ScopedEnv env;
  test::FakeWorld world;
  Options fast{std::chrono::seconds(5)};

  // Reduces the recorded calls to their argument vectors, so a whole call sequence can be compared
  // in one EXPECT_EQ.
  std::vector<std::vector<std::string>> argvs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : world.calls()) out.push_back(c.argv);
    return out;
  }
};

// With no variables set, local() is expected to make three calls in this order. It asks for the
// current context, inspects that context by name after "--", and checks the daemon through the
// inspected socket, which then becomes host().
TEST_F(DockerSelection, DefaultContextGivesItsSocketAfterTheDaemonCheck) {
  world.scenario(scenario_of(endpoint_rules()));
  auto d = Docker::local(fast);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->host(), test::kSocket);
  const std::vector<std::vector<std::string>> expected = {
      {"context", "show"},
      {"context", "inspect", "--format", "{{json .Endpoints.docker.Host}}", "--", "default"},
      {"--host", test::kSocket, "info", "--format", "{{.ServerVersion}}"},
  };
  EXPECT_EQ(argvs(), expected);
}

// DOCKER_HOST does not skip the context check. The context is still shown and inspected first, and
// only the third call, the daemon check, carries DOCKER_HOST as its --host value (calls[2][1]).
TEST_F(DockerSelection, DockerHostIsUsedOnlyAfterTheCurrentContextProvedLocal) {
  env.set("DOCKER_HOST", "unix:///run/user/1000/docker.sock");
  world.scenario(scenario_of(endpoint_rules()));
  auto d = Docker::local(fast);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->host(), "unix:///run/user/1000/docker.sock");
  auto calls = argvs();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"context", "show"}));
  EXPECT_EQ(calls[2][1], "unix:///run/user/1000/docker.sock");

  // The same DOCKER_HOST with a remote current context is refused.
  world.clear_calls();
  // Here the fake's inspect prints an ssh endpoint. Selection must stop after show and inspect and
  // must not reach the daemon, even though DOCKER_HOST alone is local.
  world.scenario(scenario_of(endpoint_rules("ssh://me@build-box")));
  auto remote = Docker::local(fast);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error(),
            "Context Docker remoto/non locale rifiutato. Usare default o Docker Desktop con socket locale.");
  EXPECT_EQ(argvs().size(), 2u) << "no daemon check after a refusal";
}

// An empty DOCKER_CONTEXT is expected to behave like an unset one. The current context is still
// asked for, and its socket wins over DOCKER_HOST.
TEST_F(DockerSelection, EmptyDockerContextStillLetsTheContextEndpointWin) {
  env.set("DOCKER_HOST", "unix:///tmp/other.sock");
  env.set("DOCKER_CONTEXT", "");
  world.scenario(scenario_of(endpoint_rules()));
  auto d = Docker::local(fast);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->host(), test::kSocket);
  EXPECT_EQ(argvs().front(), (std::vector<std::string>{"context", "show"}));
}

// A named DOCKER_CONTEXT replaces "context show". That leaves two calls: the inspect, whose last
// argument is the name, and the daemon check.
TEST_F(DockerSelection, NamedContextIsInspectedWithoutAskingForTheCurrentOne) {
  env.set("DOCKER_CONTEXT", "desktop-linux");
  world.scenario(scenario_of(endpoint_rules()));
  ASSERT_TRUE(Docker::local(fast));
  auto calls = argvs();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].back(), "desktop-linux");
  EXPECT_EQ(calls[0][1], "inspect");
}

// Every case expects a refusal with its exact message and the count of docker calls made before
// it. A DOCKER_HOST or DOCKER_CONTEXT rejected on its own costs zero calls. A failure at context
// show costs one, a bad inspect answer two, and a dead daemon three. The ssh context case costs
// one because a named context skips the show call.
TEST_F(DockerSelection, RefusalsAndFailuresHaveTheirOwnMessages) {
  struct Case {
    const char* name;
    std::optional<std::string> docker_host;
    std::optional<std::string> docker_context;
    std::vector<Json> rules;
    std::string message;
    size_t calls;
  };
  // Builds a scenario whose inspect prints the given text. The null, bare-text and object answers
  // are all expected to be invalid, so only a JSON string is accepted as the endpoint.
  auto with_inspect = [](const std::string& out) {
    return std::vector<Json>{rule({"context", "show"}, {{"stdout", "default\n"}}),
                             rule({"context", "inspect", "**"}, {{"stdout", out}})};
  };
  const Case cases[] = {
      {"tcp on loopback", "tcp://127.0.0.1:2375", std::nullopt, endpoint_rules(),
       "DOCKER_HOST remoto/non locale rifiutato. Selezionare il socket Docker locale.", 0},
      {"ssh host", "ssh://me@box", std::nullopt, endpoint_rules(),
       "DOCKER_HOST remoto/non locale rifiutato. Selezionare il socket Docker locale.", 0},
      {"host not utf-8", std::string("unix:///\xff"), std::nullopt, endpoint_rules(),
       "DOCKER_HOST non valido; richiesto un socket locale.", 0},
      {"context not utf-8", std::nullopt, std::string("ctx\xfe"), endpoint_rules(), "DOCKER_CONTEXT non valido.", 0},
      {"ssh context", std::nullopt, std::string("remote"), endpoint_rules("ssh://me@box"),
       "Context Docker remoto/non locale rifiutato. Usare default o Docker Desktop con socket locale.", 1},
      {"context show fails", std::nullopt, std::nullopt, {rule({"context", "show"}, {{"exit", 1}})},
       "Impossibile leggere il context Docker locale.", 1},
      {"context inspect fails", std::nullopt, std::nullopt,
       {rule({"context", "show"}, {{"stdout", "default"}}), rule({"context", "inspect", "**"}, {{"exit", 1}})},
       "Impossibile verificare l'endpoint del context Docker.", 2},
      {"endpoint null", std::nullopt, std::nullopt, with_inspect("null\n"), "Endpoint del context Docker non valido.",
       2},
      {"endpoint bare text", std::nullopt, std::nullopt, with_inspect("unix:///var/run/docker.sock\n"),
       "Endpoint del context Docker non valido.", 2},
      {"endpoint object", std::nullopt, std::nullopt, with_inspect("{\"Host\":\"unix:///x\"}"),
       "Endpoint del context Docker non valido.", 2},
      {"daemon down", std::nullopt, std::nullopt,
       {endpoint_rules()[0], endpoint_rules()[1], rule({"--host", "**"}, {{"exit", 1}})},
       "Daemon Docker locale non disponibile. Avviare Docker Desktop/Engine e verificare i permessi del socket.", 3},
  };
  // Both variables are unset at the start of each iteration so that a value from the previous case
  // cannot leak into the next one. ScopedEnv still restores the originals when the test ends.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unsetenv("DOCKER_HOST");
    ::unsetenv("DOCKER_CONTEXT");
    if (c.docker_host) env.set("DOCKER_HOST", *c.docker_host);
    if (c.docker_context) env.set("DOCKER_CONTEXT", *c.docker_context);
    world.clear_calls();
    world.scenario(scenario_of(c.rules));
    auto d = Docker::local(fast);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), c.message);
    EXPECT_EQ(argvs().size(), c.calls);
  }
}

// All three docker calls must run without the seven endpoint, TLS and buildx variables, yet keep
// unrelated ones. NORVA_TEST_KEPT is not in ScopedEnv's list, so the test unsets it by hand at the
// end.
TEST_F(DockerSelection, ClientRunsWithoutTheEndpointVariablesAndWithEverythingElse) {
  env.set("DOCKER_HOST", test::kSocket);
  for (const char* name : {"DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH", "DOCKER_TLS", "BUILDX_BUILDER", "BUILDKIT_HOST"})
    env.set(name, "set-by-user");
  ::setenv("NORVA_TEST_KEPT", "kept", 1);
  world.scenario(scenario_of(endpoint_rules()));
  ASSERT_TRUE(Docker::local(fast));
  auto calls = world.calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.program, "docker");
    for (const char* name : {"DOCKER_HOST", "DOCKER_CONTEXT", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH", "DOCKER_TLS",
                             "BUILDX_BUILDER", "BUILDKIT_HOST"})
      EXPECT_FALSE(c.env.contains(name)) << name;
    EXPECT_EQ(c.env.value("NORVA_TEST_KEPT", ""), "kept");
  }
  ::unsetenv("NORVA_TEST_KEPT");
}

// PATH holds only one empty directory. The first call finds no docker at all. After a file with
// exec bits but no runnable content is placed there, the second call is expected to give the
// separate start-failure message.
TEST_F(DockerSelection, ClientMissingOrUnrunnableHasItsOwnMessages) {
  // Only our PATH is searched: an empty directory first and nothing else.
  const char* saved = std::getenv("PATH");
  // A missing PATH is saved as the empty string, which is what gets restored later.
  const std::string path = saved ? saved : "";
  std::filesystem::path empty = world.dir() / "empty";
  std::filesystem::create_directories(empty);
  ::setenv("PATH", empty.c_str(), 1);
  auto missing = Docker::local(fast);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Docker CLI non trovato. Installare/avviare Docker Desktop e rendere docker disponibile nel PATH.");

  // An executable that is no program at all cannot be started.
  std::ofstream(empty / "docker") << "not a program\n";
  ::chmod((empty / "docker").c_str(), 0755);
  // PATH is put back before the assertions that follow.
  auto broken = Docker::local(fast);
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Impossibile eseguire Docker CLI; verificare installazione e permessi.");
}

}  // namespace
}  // namespace norva::docker
