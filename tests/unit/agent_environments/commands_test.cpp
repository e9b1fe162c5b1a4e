// The two commands through the dispatcher: argument decoding, the status
// record on the wire, and a whole install on the local engine and over ssh.
#include <future>
#include <gtest/gtest.h>

#include "agent_environments/commands.hpp"
#include "agent_environments/messages.hpp"
#include "agent_environments/release.hpp"
#include "scene.hpp"
#include "shell/dispatcher.hpp"

namespace norva::agent_environments {
namespace {

using namespace test;

// The options expected, in this order, at the front of every ssh command line in the over-ssh
// test, before the port, login and host.
const std::vector<std::string> kSshOptions = {
    "-F", "/dev/null", "-oBatchMode=yes", "-oStrictHostKeyChecking=yes", "-oForwardAgent=no",
    "-oPermitLocalCommand=no", "-oClearAllForwardings=yes", "-oRequestTTY=no", "-oConnectTimeout=15",
    "-oConnectionAttempts=1", "-oControlMaster=no", "-oControlPath=none"};

// Member order matters: data is declared before app because app is constructed from data.path(),
// and world is set up before SetUp creates the dispatcher, so any program the commands start is
// found among the fakes.
struct AgentEnvCommands : ::testing::Test {
  ScopedEnv env;
  FakeWorld world;
  TempDir data;
  shell::AppHandle app{shell::AppConfig{}, data.path(), resources()};
  shell::StateRegistry states;
  // Shared with the state registered in SetUp.
  std::shared_ptr<Inner> inner = std::make_shared<Inner>();
  std::unique_ptr<shell::Dispatcher> dispatcher;
  Agent agno = agent("agno");

  void SetUp() override {
    states.add(std::make_shared<AgentEnvironmentsState>(fast_options(), inner));
    dispatcher = std::make_unique<shell::Dispatcher>(app, states, agent_environments_commands());
  }

  // Dispatches and blocks on the promise until the callback runs, possibly on another thread; the
  // callback must fire exactly once, as a second set_value on the same promise throws.
  Result<Json> call(const std::string& name, const Json& args) {
    std::promise<Result<Json>> done;
    dispatcher->dispatch(name, args, [&](Result<Json> r) { done.set_value(std::move(r)); });
    return done.get_future().get();
  }

  // Agno absent until built, on an amd64 engine: the scenario the terminal check uses too.
  void agno_world() {
    // Loads the fixture scenario in which agno is not present until it has been built, on an amd64
    // engine.
    world.scenario(Json::parse(read_file(norva::test::fixtures_dir() / "agent_environments" / "agno-scenario.json")));
  }

  // The docker build arguments that follow "--host <socket>": a fixed builder and platform, labels
  // for id, version and the manifest revision, the tag norva-agent-agno:<version>, and "-" so the
  // build context is read from standard input.
  std::vector<std::string> expected_build() const {
    return {"build",     "--builder",
            "default",   "--load",
            "--platform", "linux/amd64",
            "--label",   "ai.norva.agent-id=agno",
            "--label",   "ai.norva.version=" + agno.version,
            "--label",   "ai.norva.revision=2026-09-07.1",
            "--tag",     "norva-agent-agno:" + agno.version,
            "-"};
  }

  // The build's standard input must be a tar of exactly two entries, Dockerfile first, each
  // matching the bundle's file byte for byte.
  void expect_context(const FakeCall& build) {
    auto entries = read_tar(build.stdin_text);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].name, "Dockerfile");
    // The magic is written as "ustar\0" "00" because a single literal "ustar\000" would read \000
    // as one octal escape; split, it gives the eight bytes u s t a r, NUL, '0', '0'.
    EXPECT_EQ((*entries)[0].magic, std::string("ustar\0" "00", 8));
    EXPECT_EQ((*entries)[0].content, read_file(bundle() / "agno" / "Dockerfile"));
    EXPECT_EQ((*entries)[1].name, "requirements.txt");
    EXPECT_EQ((*entries)[1].content, read_file(bundle() / "agno" / "requirements.txt"));
  }

  // The expected status record; `installed` follows from whether image_id is null. Tests compare
  // records as dumped text, so every member and value must match.
  Json record(const Json& target, const std::string& status, const Json& image_id, const Json& message) const {
    return Json{{"agent_id", "agno"},    {"name", agno.name},        {"version", agno.version},
                {"target", target},      {"installed", !image_id.is_null()}, {"image_id", image_id},
                {"status", status},      {"busy", false},            {"configuration_required", true},
                {"agent_running", nullptr}, {"error", nullptr},      {"message", message}};
  }
};

// Malformed arguments come back as the bridge's decoding error strings, word for word, before any
// command logic runs.
TEST_F(AgentEnvCommands, ArgumentsAreDecodedByTheBridge) {
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  const Case cases[] = {
      {"agent_environment_status", {{"target", {{"kind", "local"}}}},
       "invalid args `agentId` for command `agent_environment_status`: command agent_environment_status missing "
       "required key agentId"},
      {"agent_environment_status", {{"agentId", "agno"}, {"target", {{"kind", "tcp"}}}},
       "invalid args `target` for command `agent_environment_status`: unknown variant `tcp`, expected `local` or "
       "`ssh`"},
      {"agent_environment_install", {{"agentId", "agno"}, {"target", {{"kind", "local"}}}},
       "invalid args `acceptTerms` for command `agent_environment_install`: command agent_environment_install "
       "missing required key acceptTerms"},
      {"agent_environment_install",
       {{"agentId", "agno"}, {"target", {{"kind", "ssh"}, {"host", "h.example.com"}, {"user", "u"}, {"port", -1}}},
        {"acceptTerms", true}},
       "invalid args `target` for command `agent_environment_install`: invalid value: integer `-1`, expected u16"},
  };
  for (const Case& c : cases) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  // Everything after decoding is a record, never an error string.
  auto r = call("agent_environment_install",
                {{"agentId", "agno"}, {"target", {{"kind", "ssh"}, {"host", "h"}, {"user", "u"}, {"port", 22}}},
                 {"acceptTerms", false}});
  // Well-formed arguments always give a record: here the install ends with status "error" and the
  // target error.
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], "error");
  EXPECT_EQ((*r)["error"], std::string(kTargetInvalid));
  // No fake program was started for the refused install.
  EXPECT_TRUE(world.calls().empty());
}

TEST_F(AgentEnvCommands, StatusThenInstallOnTheLocalEngine) {
  agno_world();
  const Json local = {{"kind", "local"}};
  auto r = call("agent_environment_status", {{"agentId", "agno"}, {"target", local}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), record(local, "not_installed", nullptr, std::string(kNotInstalledMessage)).dump());

  // Forgets the status call's traffic so only the install's calls are checked below.
  world.clear_calls();
  r = call("agent_environment_install", {{"agentId", "agno"}, {"target", local}, {"acceptTerms", true}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), record(local, "installed", kId1, std::string(kInstalledMessage)).dump());

  const auto calls = world.calls();
  std::vector<std::vector<std::string>> after_endpoint;
  const FakeCall* build = nullptr;
  for (const auto& c : calls) {
    // Keeps only calls addressed to the engine through "--host", and drops the server-version
    // probes so the remaining sequence does not depend on how often those are made.
    if (c.argv.size() < 3 || c.argv[0] != "--host" || (c.argv[2] == "info" && c.argv[4] == "{{.ServerVersion}}"))
      continue;
    EXPECT_EQ(c.argv[1], kHostSocket);
    after_endpoint.emplace_back(c.argv.begin() + 2, c.argv.end());
    if (c.argv[2] == "build") build = &c;
  }
  const std::vector<std::string> inspect = {"image", "inspect", "--format", kInspectFormat};
  auto inspect_of = [&](const std::string& subject) {
    auto v = inspect;
    v.push_back(subject);
    return v;
  };
  // The install's order: platform query, image listing, the build, a second listing, then an
  // inspection by image name followed by one of the id it resolved to.
  EXPECT_EQ(after_endpoint, (std::vector<std::vector<std::string>>{
                                {"info", "--format", "{{.OSType}}/{{.Architecture}}"},
                                kListArgs,
                                expected_build(),
                                kListArgs,
                                inspect_of(agno.install.image),
                                inspect_of(kId1),
                            }));
  ASSERT_NE(build, nullptr);
  expect_context(*build);
  // The local build must run with BuildKit enabled and the C locale.
  EXPECT_EQ(build->env.value("DOCKER_BUILDKIT", ""), "1");
  EXPECT_EQ(build->env.value("LC_ALL", ""), "C");
}

// Over ssh the host is lower-cased, and the record reports the normalised target.
TEST_F(AgentEnvCommands, StatusThenInstallOverSsh) {
  agno_world();
  const Json remote = {{"kind", "ssh"}, {"host", "Build.Example.COM"}, {"user", "deploy"}, {"port", 2222}};
  const Json normalised = {{"kind", "ssh"}, {"host", "build.example.com"}, {"user", "deploy"}, {"port", 2222}};
  auto r = call("agent_environment_status", {{"agentId", "agno"}, {"target", remote}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), record(normalised, "not_installed", nullptr, std::string(kNotInstalledMessage)).dump());

  world.clear_calls();
  r = call("agent_environment_install", {{"agentId", "agno"}, {"target", remote}, {"acceptTerms", true}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), record(normalised, "installed", kId1, std::string(kInstalledMessage)).dump());

  const auto calls = world.calls();
  const auto ssh = calls_of(calls, "ssh");
  ASSERT_EQ(ssh.size(), 6u);  // platform, listing, build, listing, two inspections
  // After the fixed options come port, login and "--", which ends option parsing before the host;
  // the remote command is one argument with every word single-quoted, unsetting the listed docker
  // variables before running docker with the fixed socket.
  std::vector<std::string> expected = kSshOptions;
  expected.insert(expected.end(),
                  {"-p", "2222", "-l", "deploy", "--", "build.example.com",
                   "'env' '-u' 'DOCKER_HOST' '-u' 'DOCKER_CONTEXT' '-u' 'DOCKER_TLS_VERIFY' '-u' 'DOCKER_CERT_PATH' "
                   "'-u' 'DOCKER_TLS' '-u' 'BUILDX_BUILDER' '-u' 'BUILDKIT_HOST' 'DOCKER_BUILDKIT=1' 'docker' "
                   "'--host' 'unix:///var/run/docker.sock' 'build' '--builder' 'default' '--load' '--platform' "
                   "'linux/amd64' '--label' 'ai.norva.agent-id=agno' '--label' 'ai.norva.version=" +
                       agno.version +
                       "' '--label' 'ai.norva.revision=2026-09-07.1' '--tag' 'norva-agent-agno:" + agno.version +
                       "' '-'"});
  EXPECT_EQ(ssh[2]->argv, expected);
  EXPECT_EQ(ssh[2]->env.value("LC_ALL", ""), "C");

  // The docker fake logs six calls as well; its third, the build, must carry the same arguments
  // after --host and receive the same tar on standard input.
  const auto docker = calls_of(calls, "docker");
  ASSERT_EQ(docker.size(), 6u);
  std::vector<std::string> remote_build = {"--host", kHostSocket};
  for (const auto& a : expected_build()) remote_build.push_back(a);
  EXPECT_EQ(docker[2]->argv, remote_build);
  expect_context(*docker[2]);
  EXPECT_EQ(docker[2]->env.value("DOCKER_BUILDKIT", ""), "1");
}

// Each command declares a failure record for a worker that cannot run, with status "error" and the
// interrupted error, and each runs as an asynchronous worker.
TEST_F(AgentEnvCommands, AWorkerThatCannotRunStillAnswersARecord) {
  for (const shell::Command& c : agent_environments_commands()) {
    ASSERT_TRUE(c.worker_failure_value) << c.name;
    const Json v = c.worker_failure_value();
    EXPECT_EQ(v["status"], "error");
    EXPECT_EQ(v["error"], std::string(kInterrupted));
    EXPECT_EQ(c.worker_failure, std::string(kInterrupted));
    EXPECT_EQ(c.mode, shell::RunMode::AsyncWorker);
  }
}

}  // namespace
}  // namespace norva::agent_environments
