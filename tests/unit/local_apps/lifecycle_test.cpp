// Start, stop and status of the local application against the fake docker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <future>
#include <thread>

#include "../docker/docker_scene.hpp"
#include "local_apps/commands.hpp"
#include "local_apps/local_app.hpp"
#include "shell/dispatcher.hpp"
#include "support/paths.hpp"

namespace norva::local_apps {
namespace {

using namespace std::chrono_literals;
using test::rule;

// A 64-character lowercase hexadecimal container id; the lookup tests show that shorter, repeated
// or non-hex ids are refused.
const std::string kCid = std::string(60, 'c') + "0a1f";
// Full image id as the fake's no-trunc listing prints it; docker run receives it as its last
// argument.
const std::string kImage = "sha256:" + std::string(64, '1');
// The message returned once the guard no longer accepts Docker mutations.
const std::string kBlocked(docker::kBlockedMessage);

// A valid configuration where the port is the only thing tests vary, and the tts key is empty.
LocalApplicationConfig config(uint16_t port = 8765) {
  LocalApplicationConfig c;
  c.app_id = "video-sales-agent";
  c.port = port;
  c.planner = {"http://localhost:11434/v1", "llama3", "sk-planner-secret"};
  c.video = {"https://video.example.com/v1", "acme-video", "video-secret"};
  c.tts = {"http://127.0.0.1:8880/v1", "kokoro", ""};
  return c;
}

// JSON form of config() as the command bridge receives it. Port and the tts api_key are left out
// and take their defaults, 8765 and empty.
Json config_json() {
  return {{"app_id", "video-sales-agent"},
          {"planner", {{"base_url", "http://localhost:11434/v1"}, {"model", "llama3"}, {"api_key", "sk-planner-secret"}}},
          {"video", {{"base_url", "https://video.example.com/v1"}, {"model", "acme-video"}, {"api_key", "video-secret"}}},
          {"tts", {{"base_url", "http://127.0.0.1:8880/v1"}, {"model", "kokoro"}}}};
}

// What `docker run` gave the container: our VSA_ list, the image's two and its PATH.
std::vector<std::string> container_env(const LocalApplicationConfig& c) {
  // PATH and the two data-directory variables stand for what the image sets itself. start treats
  // exactly this list as matching config(), and adding VSA_DEBUG=1 turns it into a mismatch.
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  const auto vsa = runtime_env(c);
  for (const auto& [name, value] : *vsa) env.push_back(name + "=" + value);
  env.push_back("VSA_DATA_DIR=/data");
  env.push_back("VSA_LOGS_DIR=/data/logs");
  return env;
}

// What the fake inspect reports for one container: published host port and address, environment,
// image id and exit code.
struct Box {
  uint16_t port = 8765;
  std::vector<std::string> env;
  std::string image = kImage;
  std::string host_ip = "127.0.0.1";
  int exit_code = 0;
};

// Builds the inspect answer in the shape the code under test reads: owner label, running flag with
// status text, exit code, the 8765/tcp binding and the container's env.
Json inspect_json(const Box& b, bool running, const std::string& owner) {
  return {{"id", kCid},
          {"owner", owner},
          {"other_owner", ""},
          {"running", running},
          {"status", running ? "running" : "exited"},
          {"exit_code", b.exit_code},
          {"ports", {{"8765/tcp", {{{"HostIp", b.host_ip}, {"HostPort", std::to_string(b.port)}}}}}},
          {"image_id", b.image},
          {"env", b.env}};
}

// The fake docker as a small state machine: flags image, container, running and
// fresh (the container was made by this run).
struct Scene {
  Box old;            // the container that was there before
  Box fresh;          // the one `run` makes
  // When false, run creates the container but leaves it stopped, so it looks as if it exited on
  // start.
  bool fresh_stays_up = true;
  // When false, container start leaves the running flag unset.
  bool restart_works = true;
  int build_delay_ms = 0;
  std::string build_gate;  // when set, the build answers once this file exists
  // Owner label the fake reports; empty means the container has no owning label.
  std::string owner = "video-sales-agent";
  // Tags on the local image; any tag beyond the application's own makes the image foreign.
  std::vector<std::string> image_tags = {"norva-video-sales-agent:local"};

  // Rules are tried in order and the first match answers. Each conditional rule (with "when")
  // therefore comes before an unconditional fallback that answers with empty output, which reads
  // as nothing found.
  Json scenario() const {
    auto rules = test::endpoint_rules();
    const std::string ref = "reference=norva-video-sales-agent:local";
    auto add = [&](std::vector<std::string> match, Json answer) { rules.push_back(rule(std::move(match), std::move(answer))); };
    // Short id listing, answered with an id only while the image flag is set.
    add({"--host", "*", "image", "ls", "--filter", ref, "--format", "{{.ID}}"},
        {{"when", {"image"}}, {"stdout", "111111111111\n"}});
    add({"--host", "*", "image", "ls", "--filter", ref, "--format", "{{.ID}}"}, Json::object());
    // Full-id listing that pins the image, again answered only while the image flag is set.
    add({"--host", "*", "image", "ls", "--no-trunc", "--quiet", "--filter", ref},
        {{"when", {"image"}}, {"stdout", kImage + "\n"}});
    add({"--host", "*", "image", "ls", "--no-trunc", "--quiet", "--filter", ref}, Json::object());
    Json meta = {{"id", kImage},       {"tags", image_tags},          {"size_bytes", 1000},
                 {"owner", "video-sales-agent"}, {"app", "video-sales-agent"}, {"speech", nullptr}};
    // Image inspect answers the same metadata regardless of flags; image_tags alone decides
    // whether the image counts as owned.
    add({"--host", "*", "image", "inspect", "--format", "*", kImage}, {{"stdout", meta.dump()}});
    // Build sets the image flag after build_delay_ms. When build_gate is set, it also waits until
    // that file exists.
    Json build{{"set", {"image"}}, {"delay_ms", build_delay_ms}};
    if (!build_gate.empty()) build["hold_until"] = build_gate;
    add({"--host", "*", "build", "**"}, build);
    // Container listing prints kCid only while the container flag is set.
    add({"--host", "*", "container", "ls", "**"}, {{"when", {"container"}}, {"stdout", kCid + "\n"}});
    add({"--host", "*", "container", "ls", "**"}, Json::object());
    auto inspect = [&](std::vector<std::string> when, const Box& b, bool running) {
      add({"--host", "*", "container", "inspect", "--format", "*", kCid},
          {{"when", when}, {"stdout", inspect_json(b, running, owner).dump()}});
    };
    // Most specific first. After run, the fresh flag picks the fresh box; without it the old box
    // answers, running or not.
    inspect({"container", "fresh", "running"}, fresh, true);
    inspect({"container", "fresh"}, fresh, false);
    inspect({"container", "running"}, old, true);
    inspect({"container"}, old, false);
    // start sets running only when restart_works; an empty set leaves the container stopped.
    add({"--host", "*", "container", "start", kCid}, {{"set", restart_works ? Json{"running"} : Json::array()}});
    add({"--host", "*", "container", "stop", "--time", "20", kCid}, {{"unset", {"running"}}});
    // rm clears all three container flags so the next lookup finds no container; the image flag
    // stays.
    add({"--host", "*", "container", "rm", kCid}, {{"unset", {"container", "running", "fresh"}}});
    // run marks the new container fresh. With fresh_stays_up false it also unsets running, so the
    // next inspect shows it exited with fresh.exit_code.
    add({"--host", "*", "run", "**"},
        {{"set", fresh_stays_up ? Json{"container", "fresh", "running"} : Json{"container", "fresh"}},
         {"unset", fresh_stays_up ? Json::array() : Json{"running"}}});
    return test::scenario_of(rules);
  }
};

// A call counts as a mutation when any argument is one of the Docker verbs that change state;
// listings and inspections do not count.
bool mutation(const test::FakeCall& c) {
  for (const auto& a : c.argv) {
    if (a == "build" || a == "run" || a == "start" || a == "stop" || a == "rm") return true;
  }
  return false;
}

struct LocalAppLifecycle : ::testing::Test {
  test::ScopedEnv env;
  test::FakeWorld world;
  docker::DockerMutations guard;  // a fresh guard per test: one may end blocked
  // Options shared by every state a test makes. A test may change them before make_state, as the
  // build timeout test does.
  LocalAppOptions options = [] {
    LocalAppOptions o;
    o.docker.query_timeout = 10s;
    o.settle = 20ms;
    return o;
  }();
  // Resources root holding local-apps/video-sales-agent, the build context start expects.
  std::optional<std::filesystem::path> resources = test::source_dir() / "resources";

  LocalApplicationState make_state() { return LocalApplicationState(options, guard); }

  // Loads the scene, sets the starting flags and empties the call log, so mutations() sees only
  // calls made after this point.
  void play(const Scene& s, std::vector<std::string> flags) {
    world.scenario(s.scenario());
    world.flags(flags);
    world.clear_calls();
  }

  std::vector<test::FakeCall> mutations() const {
    std::vector<test::FakeCall> out;
    for (auto& c : world.calls())
      if (mutation(c)) out.push_back(c);
    return out;
  }
  // Argument lists of the mutations alone, in call order, for exact comparison.
  std::vector<std::vector<std::string>> mutation_argvs() const {
    std::vector<std::vector<std::string>> out;
    for (auto& c : mutations()) out.push_back(c.argv);
    return out;
  }
};

// With no flags nothing exists yet, so start must build and then run: exactly two mutations.
TEST_F(LocalAppLifecycle, FreshStartBuildsThenRunsOnLoopbackWithSecretsOnlyInTheEnvironment) {
  Scene s;
  s.fresh.env = container_env(config());
  play(s, {});
  LocalApplicationState state(options, guard);
  auto r = state.start(config(), resources);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(to_json(*r).dump(),
            R"({"installed":true,"running":true,"status":"running","url":"http://127.0.0.1:8765",)"
            R"("message":"Container avviato; disponibilita UI e inferenza non verificate.","inference_validated":false})");
  // The stored snapshot must equal what start returned.
  EXPECT_EQ(to_json(state.snapshot()), to_json(*r));

  auto calls = mutations();
  ASSERT_EQ(calls.size(), 2u);
  const std::string context = (*resources / "local-apps" / "video-sales-agent").string();
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{
                               "--host", test::kSocket, "build", "--builder", "default", "--tag",
                               "norva-video-sales-agent:local", "--label", "ai.norva.local-application=video-sales-agent",
                               "--label", "ai.norva.image-backend=video-sales-agent", context}));
  // The build goes through BuildKit, which is set in that call's environment rather than in its
  // arguments.
  EXPECT_EQ(calls[0].env.value("DOCKER_BUILDKIT", ""), "1");
  EXPECT_EQ(calls[1].argv,
            (std::vector<std::string>{
                "--host", test::kSocket, "run", "--detach", "--pull", "never", "--name", "norva-video-sales-agent-local",
                "--label", "ai.norva.local-application=video-sales-agent", "--publish", "127.0.0.1:8765:8765",
                "--add-host", "host.docker.internal:host-gateway", "--mount",
                "type=volume,src=norva-video-sales-agent-data,dst=/data", "--security-opt", "no-new-privileges:true",
                "--cap-drop", "ALL", "--log-driver", "none", "--env", "VSA_ENDPOINTS_FROM_ENV", "--env",
                "VSA_PLANNER_BASE_URL", "--env", "VSA_PLANNER_MODEL", "--env", "VSA_PLANNER_API_KEY", "--env",
                "VSA_VIDEO_BASE_URL", "--env", "VSA_VIDEO_MODEL", "--env", "VSA_VIDEO_API_KEY", "--env",
                "VSA_TTS_BASE_URL", "--env", "VSA_TTS_MODEL", "--env", "VSA_TTS_API_KEY", "--env",
                "VSA_H3_LICENSE_CONFIRMED", kImage}));
  // The values travel in the run's environment only.
  const Json& run_env = calls[1].env;
  EXPECT_EQ(run_env.value("VSA_PLANNER_API_KEY", ""), "sk-planner-secret");
  EXPECT_EQ(run_env.value("VSA_PLANNER_BASE_URL", ""), "http://host.docker.internal:11434/v1");
  EXPECT_EQ(run_env.value("VSA_TTS_API_KEY", "unset"), "");
  // No argument of any call may carry a key or the rewritten planner URL. Only the run call's
  // environment may carry the planner key.
  for (const auto& c : world.calls()) {
    for (const auto& a : c.argv) {
      EXPECT_EQ(a.find("secret"), std::string::npos) << a;
      EXPECT_EQ(a.find("host.docker.internal:11434"), std::string::npos) << a;
    }
    // The run call is recognised by its exact argv.
    if (c.argv != calls[1].argv) {
      EXPECT_FALSE(c.env.contains("VSA_PLANNER_API_KEY"));
    }
  }
}

TEST_F(LocalAppLifecycle, MatchingContainerIsReusedOrRestartedNeverRecreated) {
  // A matching container is used as is when running and only restarted when stopped; it is never
  // removed or run anew.
  for (bool running : {true, false}) {
    SCOPED_TRACE(running ? "running" : "stopped");
    Scene s;
    s.old.env = container_env(config());
    play(s, running ? std::vector<std::string>{"image", "container", "running"}
                    : std::vector<std::string>{"image", "container"});
    auto state = make_state();
    auto r = state.start(config(), resources);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->running);
    EXPECT_EQ(r->url, "http://127.0.0.1:8765");
    if (running) {
      EXPECT_TRUE(mutations().empty());
    } else {
      EXPECT_EQ(mutation_argvs(), (std::vector<std::vector<std::string>>{
                                      {"--host", test::kSocket, "container", "start", kCid}}));
    }
  }
}

// start does not set running here, so the restart is reported as failed and the phase becomes
// error.
TEST_F(LocalAppLifecycle, RestartThatDoesNotStayUpFails) {
  Scene s;
  s.old.env = container_env(config());
  s.restart_works = false;
  play(s, {"image", "container"});
  auto state = make_state();
  auto r = state.start(config(), resources);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Container locale terminato durante il riavvio.");
  EXPECT_EQ(state.snapshot().status, "error");
}

// A stopped container published on another port is not restarted. It is removed and then run again
// from the local image id; m[1][2] is the verb after --host and the socket.
TEST_F(LocalAppLifecycle, StoppedContainerWithAnotherPortIsRemovedAndRecreated) {
  Scene s;
  s.old.port = 9000;
  s.old.env = container_env(config(9000));
  s.fresh.env = container_env(config());
  play(s, {"image", "container"});
  auto state = make_state();
  auto r = state.start(config(), resources);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->url, "http://127.0.0.1:8765");
  auto m = mutation_argvs();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], (std::vector<std::string>{"--host", test::kSocket, "container", "rm", kCid}));
  EXPECT_EQ(m[1][2], "run");
  EXPECT_EQ(m[1].back(), kImage);
}

// A running container whose env, VSA_ list or image differs is not stopped to apply the new
// configuration. start refuses and makes no mutation.
TEST_F(LocalAppLifecycle, RunningContainerWithAnotherConfigurationIsLeftRunning) {
  auto other = config();
  other.planner.base_url = "https://planner.example.com/v1";
  struct Case {
    const char* name;
    Box box;
  };
  // Boxes fill port, env and image in that order; host ip and exit code keep their defaults.
  Box env_differs{8765, container_env(other)};
  Box extra_var{8765, container_env(config())};
  extra_var.env.push_back("VSA_DEBUG=1");
  Box other_image{8765, container_env(config()), "sha256:" + std::string(64, '2')};
  for (const Case& c : {Case{"endpoint", env_differs}, Case{"extra VSA_ variable", extra_var},
                        Case{"older image", other_image}}) {
    SCOPED_TRACE(c.name);
    Scene s;
    s.old = c.box;
    play(s, {"image", "container", "running"});
    auto state = make_state();
    auto r = state.start(config(), resources);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Applicazione gia avviata con configurazione o immagine diversa/non verificabile. Fermarla prima di "
              "modificarla.");
    EXPECT_TRUE(mutations().empty());
    auto snap = state.snapshot();
    EXPECT_EQ(snap.status, "error");
    EXPECT_EQ(snap.message, r.error());
    EXPECT_TRUE(snap.running) << "the fields derived before the failure stay";
  }
}

// An image with an extra tag is read-only to start. A container without the owner label is refused
// by start, stop and status alike. In both cases nothing is changed.
TEST_F(LocalAppLifecycle, ForeignImageOrContainerIsNeverTouched) {
  {
    Scene s;
    s.image_tags = {"norva-video-sales-agent:local", "someone/else:latest"};
    play(s, {"image"});
    auto r = make_state().start(config(), resources);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), docker::kReadOnlyImage);
    EXPECT_TRUE(mutations().empty());
  }
  {
    Scene s;
    s.owner = "";
    s.old.env = container_env(config());
    play(s, {"image", "container"});
    const std::string not_owned =
        "Nome container occupato da un container senza label Norva proprietaria; nessuna modifica eseguita.";
    auto state = make_state();
    EXPECT_EQ(state.start(config(), resources).error(), not_owned);
    EXPECT_EQ(state.stop(std::nullopt).error(), not_owned);
    EXPECT_EQ(state.status().error(), not_owned);
    EXPECT_TRUE(mutations().empty());
  }
}

TEST_F(LocalAppLifecycle, PreflightExitIsReportedByStartAndStatus) {
  Scene s;
  s.fresh.env = container_env(config());
  // Exit code 78 is the code that start and status turn into the preflight message; code 1 further
  // down gets the generic start failure.
  s.fresh.exit_code = 78;
  s.fresh_stays_up = false;
  play(s, {"image"});
  auto state = make_state();
  const std::string preflight =
      "Preflight configurazione non riuscito (codice 78). Riavviare con la configurazione precedente oppure usare "
      "Compose senza VSA_ENDPOINTS_FROM_ENV per gestire eventuali job pendenti prima di cambiare endpoint.";
  auto r = state.start(config(), resources);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), preflight);
  // After the failed start, status finds the exited container, still carries the preflight message
  // and gives no URL.
  auto st = state.status();
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->status, "exited");
  EXPECT_FALSE(st->running);
  EXPECT_EQ(st->url, std::nullopt);
  EXPECT_EQ(st->message, preflight);

  // Another exit code says nothing of the preflight, and the start has its own text.
  s.fresh.exit_code = 1;
  play(s, {"image"});
  EXPECT_EQ(make_state().start(config(), resources).error(),
            "Container terminato durante l'avvio; verificare la configurazione degli endpoint e il runtime.");
}

// `s`'s scenario with `first` answering before any of its own rules.
Json overridden(const Scene& s, const std::vector<Json>& first) {
  // Puts the extra rules first so they shadow the scene's own rules for the same call.
  Json j = s.scenario();
  Json rules = Json::array();
  for (const auto& r : first) rules.push_back(r);
  for (const auto& r : j["rules"]) rules.push_back(r);
  j["rules"] = std::move(rules);
  return j;
}

// Each case shadows one scene rule. Whatever the command, a listing or inspection that fails or
// looks wrong ends in the same error, the snapshot turns to error, and nothing is changed.
TEST_F(LocalAppLifecycle, ContainerLookupThatCannotBeTrustedStopsEveryCommand) {
  const std::vector<std::string> ls = {"--host", "*", "container", "ls", "**"};
  const std::vector<std::string> inspect = {"--host", "*", "container", "inspect", "--format", "*", kCid};
  Box other_id;
  // An inspection that reports a different 64-character id from the one the listing returned.
  Json changed = inspect_json(other_id, true, "video-sales-agent");
  changed["id"] = std::string(64, 'e');
  struct Case {
    const char* name;
    Json rule;
    std::string message;
  };
  const Case cases[] = {
      {"listing fails", rule(ls, {{"exit", 1}}), "Impossibile verificare il container locale."},
      {"short id", rule(ls, {{"stdout", kCid.substr(0, 12) + "\n"}}), "Identita del container locale non valida."},
      {"two ids", rule(ls, {{"stdout", kCid + "\n" + kCid + "\n"}}), "Identita del container locale non valida."},
      {"not hexadecimal", rule(ls, {{"stdout", std::string(63, 'c') + "g\n"}}),
       "Identita del container locale non valida."},
      {"inspection fails", rule(inspect, {{"exit", 1}}), "Impossibile ispezionare il container locale."},
      {"inspection unreadable", rule(inspect, {{"stdout", R"({"id":")" + kCid + "\""}}),
       "Metadati del container locale non validi."},
      {"inspection of another shape", rule(inspect, {{"stdout", R"({"id":")" + kCid + R"(","running":"yes"})"}}),
       "Metadati del container locale non validi."},
      {"id changed", rule(inspect, {{"stdout", changed.dump()}}), "Identita del container locale cambiata."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    s.old.env = container_env(config());
    world.scenario(overridden(s, {c.rule}));
    world.flags({"image", "container", "running"});
    world.clear_calls();
    auto state = make_state();
    for (const char* command : {"start", "stop", "status"}) {
      SCOPED_TRACE(command);
      // stop receives the real id, so its refusal comes from the lookup and not from the id
      // comparison.
      Result<LocalApplicationStatus> r = std::string(command) == "start" ? state.start(config(), resources)
                                         : std::string(command) == "stop" ? state.stop(kCid)
                                                                          : state.status();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.message);
      EXPECT_EQ(state.snapshot().status, "error");
      EXPECT_EQ(state.snapshot().message, c.message);
    }
    EXPECT_TRUE(mutations().empty());
  }
}

// A failing Docker command ends the operation at once: the phase becomes error and nothing after
// it is tried. A later status reads Docker again instead of repeating the error.
TEST_F(LocalAppLifecycle, FailedDockerCommandLeavesThePhaseError) {
  const std::string remove_failed = "Impossibile rimuovere il container locale fermato; nessun volume rimosso.";
  struct Case {
    const char* name;
    bool start;  // else stop
    Box old;
    std::vector<std::string> flags;
    std::vector<std::string> failing;  // the docker words that fail
    std::string message;
    size_t mutations;  // attempted, the failing one included
  };
  Box same{8765, container_env(config())};
  Box other_port{9000, container_env(config(9000))};
  // A failing run, restart or removal before a run is the only mutation. When stop succeeds and
  // the rm after it fails, there are two.
  const Case cases[] = {
      {"run", true, same, {"image"}, {"run"},
       "Avvio Docker locale non riuscito; verificare porta libera, volume e compatibilita Docker host-gateway.", 1},
      {"restart", true, same, {"image", "container"}, {"container", "start"}, "Riavvio container locale fallito.", 1},
      {"removal before a new run", true, other_port, {"image", "container"}, {"container", "rm"}, remove_failed, 1},
      {"stop", false, same, {"image", "container", "running"}, {"container", "stop"},
       "Arresto del container locale non riuscito.", 1},
      {"removal after the stop", false, same, {"image", "container", "running"}, {"container", "rm"}, remove_failed,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    s.old = c.old;
    s.fresh.env = container_env(config());
    // Pattern for the failing verb with any host and any arguments. overridden places it ahead of
    // the scene's rule, so that command exits with 1.
    std::vector<std::string> match = {"--host", "*"};
    match.insert(match.end(), c.failing.begin(), c.failing.end());
    match.push_back("**");
    world.scenario(overridden(s, {rule(match, {{"exit", 1}})}));
    world.flags(c.flags);
    world.clear_calls();
    auto state = make_state();
    auto r = c.start ? state.start(config(), resources) : state.stop(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(state.snapshot().status, "error");
    EXPECT_EQ(state.snapshot().message, c.message);
    EXPECT_EQ(mutations().size(), c.mutations) << "nothing was tried after the failure";
    // Nothing runs any more: the next status says what Docker shows.
    auto st = state.status();
    ASSERT_TRUE(st) << st.error();
    EXPECT_NE(st->status, "error");
  }
}

TEST_F(LocalAppLifecycle, StatusRefusesAContainerPublishedBeyondLoopback) {
  Scene s;
  s.old.env = container_env(config());
  s.old.host_ip = "0.0.0.0";
  play(s, {"image", "container", "running"});
  auto state = make_state();
  auto r = state.status();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Binding del container non sicuro: atteso solo 127.0.0.1 verso 8765/tcp. Fermarlo e ricrearlo.");
  EXPECT_EQ(state.snapshot().status, "error");
  EXPECT_EQ(state.snapshot().message, r.error());
}

// With no container, status answers from the image listing: stopped if the image exists,
// not_installed otherwise, with no URL either way.
TEST_F(LocalAppLifecycle, StatusWithoutContainerSaysWhetherTheImageExists) {
  for (bool image : {false, true}) {
    play(Scene{}, image ? std::vector<std::string>{"image"} : std::vector<std::string>{});
    auto r = make_state().status();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(to_json(*r).dump(), std::string(R"({"installed":)") + (image ? "true" : "false") +
                                      R"(,"running":false,"status":")" + (image ? "stopped" : "not_installed") +
                                      R"(","url":null,"message":null,"inference_validated":false})");
  }
}

// stop compares the expected id exactly with the full 64-character id. An upper-case copy, a
// 12-character prefix, another id and a container that is gone are all refused with the same
// message and change nothing.
TEST_F(LocalAppLifecycle, StopChecksTheExpectedIdExactly) {
  const std::string mismatch =
      "Container assente o diverso dallo snapshot confermato; nessuna modifica eseguita. Aggiornare l'inventario.";
  std::string upper = kCid;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::optional<std::string> expected;
  };
  for (const Case& c : {Case{"upper case", {"image", "container", "running"}, upper},
                        Case{"short id", {"image", "container", "running"}, kCid.substr(0, 12)},
                        Case{"another container", {"image", "container", "running"}, std::string(64, 'd')},
                        Case{"already removed", {"image"}, kCid}}) {
    SCOPED_TRACE(c.name);
    Scene s;
    s.old.env = container_env(config());
    play(s, c.flags);
    auto state = make_state();
    auto r = state.stop(c.expected);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), mismatch);
    EXPECT_TRUE(mutations().empty());
    EXPECT_EQ(state.snapshot().status, "error");
  }
}

// stop stops with a 20 second timeout and then removes the container, with no volume argument.
// When there is no container, stop succeeds without any state-changing call.
TEST_F(LocalAppLifecycle, StopRemovesOnlyTheContainerAndNothingWhenThereIsNone) {
  Scene s;
  s.old.env = container_env(config());
  play(s, {"image", "container", "running"});
  auto state = make_state();
  auto r = state.stop(kCid);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, "stopped");
  EXPECT_EQ(mutation_argvs(), (std::vector<std::vector<std::string>>{
                                  {"--host", test::kSocket, "container", "stop", "--time", "20", kCid},
                                  {"--host", test::kSocket, "container", "rm", kCid}}));

  // The same state object again, now with only the image present and no expected id.
  play(s, {"image"});
  auto nothing = state.stop(std::nullopt);
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_EQ(nothing->status, "stopped");
  EXPECT_TRUE(mutations().empty());
}

// While the build waits on the gate file, status answers from the stored phase and makes no Docker
// call. stop, start and try_operation are refused with their own messages, and opening the gate
// lets the first start finish.
TEST_F(LocalAppLifecycle, StatusDuringABuildAnswersThePhaseWithoutDocker) {
  Scene s;
  s.fresh.env = container_env(config());
  s.build_gate = (world.dir() / "build-gate").string();
  play(s, {});
  auto state = make_state();
  // start blocks inside the held build, so it runs on another thread.
  auto starting = std::async(std::launch::async, [&] { return state.start(config(), resources); });
  test::Gate gate(s.build_gate);  // the build answers once this is opened
  // Polls for at most 1500 × 10 ms, 15 seconds, until the phase reaches building.
  for (int i = 0; i < 1500 && state.snapshot().status != "building"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(state.snapshot().status, "building");
  // Call count before the status poll; it must not grow.
  const size_t before = world.calls().size();
  auto polled = state.status();
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->status, "building");
  EXPECT_EQ(polled->message,
            "Build Docker dal bundle corrente con riuso della cache: puo scaricare dipendenze. Limite 15 minuti; "
            "interrogare lo stato durante l'attesa.");
  EXPECT_EQ(world.calls().size(), before);
  EXPECT_EQ(state.stop(std::nullopt).error(), "Operazione locale in corso; attendere prima di fermare il container.");
  EXPECT_EQ(state.start(config(), resources).error(),
            "Operazione locale in corso; attendere e interrogare local_application_status.");
  EXPECT_EQ(state.try_operation().error(), "Operazione locale in corso; manutenzione immagini rifiutata.");
  EXPECT_EQ(state.snapshot().status, "building") << "refusals leave the stored status alone";
  gate.open();
  auto r = starting.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->running);
}

// A build past build_timeout (here 1s against a 60s delay) blocks the guard. status then reports
// esito_incerto with the block message. Every later operation is refused without running anything,
// update_image with a held operation included.
TEST_F(LocalAppLifecycle, BuildPastItsDeadlineLeavesEverythingUncertain) {
  Scene s;
  s.build_delay_ms = 60000;
  play(s, {});
  // Set before make_state so the state gets the short timeout.
  options.build_timeout = 1s;
  auto state = make_state();
  auto r = state.start(config(), resources);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kBlocked);

  auto st = state.status();
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->status, "esito_incerto");
  EXPECT_EQ(st->message, kBlocked);

  world.clear_calls();
  EXPECT_EQ(state.stop(std::nullopt).error(), kBlocked);
  EXPECT_EQ(state.start(config(), resources).error(), kBlocked);
  auto held = state.try_operation();
  ASSERT_TRUE(held);
  auto d = docker::Docker::local(options.docker);
  ASSERT_TRUE(d);
  world.clear_calls();
  EXPECT_EQ(state.update_image(*held, *d, resources).error(), kBlocked);
  EXPECT_TRUE(world.calls().empty()) << "nothing ran once blocked";
}

// Without the Dockerfile bundle, whether the resources dir is empty or missing altogether, start
// refuses before any Docker change.
TEST_F(LocalAppLifecycle, MissingBuildContextRefusesTheStart) {
  play(Scene{}, {});
  test::TempDir empty;
  const std::string missing =
      "Bundle locale video-sales-agent/Dockerfile assente. Installare una release completa o predisporre "
      "apps/local-apps/video-sales-agent in sviluppo.";
  EXPECT_EQ(make_state().start(config(), empty.path()).error(), missing);
  EXPECT_EQ(make_state().start(config(), std::nullopt).error(), missing);
  EXPECT_TRUE(mutations().empty());
}

// update_image only rebuilds, with the context second to last and --pull last, and starts no
// container.
TEST_F(LocalAppLifecycle, ImageUpdateRebuildsWithPullAndStartsNothing) {
  play(Scene{}, {"image"});
  auto state = make_state();
  auto held = state.try_operation();
  ASSERT_TRUE(held);
  auto d = docker::Docker::local(options.docker);
  ASSERT_TRUE(d);
  world.clear_calls();
  ASSERT_TRUE(state.update_image(*held, *d, resources));
  auto m = mutation_argvs();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0][2], "build");
  EXPECT_EQ(m[0][m[0].size() - 2], (*resources / "local-apps" / "video-sales-agent").string());
  EXPECT_EQ(m[0].back(), "--pull");
}

// --- through the command table ------------------------------------------------------

struct LocalAppCommands : LocalAppLifecycle {
  // Shell app handle pointing at the resources of the source tree.
  shell::AppHandle app{shell::AppConfig{}, std::nullopt, test::source_dir() / "resources"};
  shell::StateRegistry states;

  // The registry holds one LocalApplicationState built from the fixture's options and guard, and
  // the dispatched commands find it there.
  LocalAppCommands() { states.add(std::make_shared<LocalApplicationState>(options, guard)); }

  // Dispatches a command and waits up to 60 seconds for its callback, turning the asynchronous
  // reply into a plain result.
  Result<Json> call(shell::Dispatcher& d, const std::string& name, const Json& args) {
    std::promise<Result<Json>> p;
    auto f = p.get_future();
    d.dispatch(name, args, [&p](Result<Json> r) { p.set_value(std::move(r)); });
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
    return f.get();
  }
};

// Commands reach the same state, so status right after start returns the same JSON. Argument
// errors name the argument and the command and carry the reader's message.
TEST_F(LocalAppCommands, StartThenStatusThroughTheBridge) {
  Scene s;
  s.fresh.env = container_env(config());
  play(s, {});
  shell::Dispatcher d(app, states, local_apps_commands());
  auto started = call(d, "local_application_start", {{"config", config_json()}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["url"], "http://127.0.0.1:8765");
  auto status = call(d, "local_application_status", Json::object());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, *started);

  auto bad = call(d, "local_application_start", {{"config", {{"app_id", "video-sales-agent"}}}});
  EXPECT_EQ(bad.error(), "invalid args `config` for command `local_application_start`: missing field `planner`");
  auto bad_id = call(d, "local_application_stop", {{"expectedContainerId", 5}});
  EXPECT_EQ(bad_id.error(),
            "invalid args `expectedContainerId` for command `local_application_stop`: invalid type: integer `5`, "
            "expected a string");
}

// A remote DOCKER_HOST is refused for every command before any Docker process runs.
TEST_F(LocalAppCommands, RemoteDockerHostRefusesEveryCommandBeforeAnyCall) {
  env.set("DOCKER_HOST", "tcp://127.0.0.1:2375");
  play(Scene{}, {});
  shell::Dispatcher d(app, states, local_apps_commands());
  const std::string refused = "DOCKER_HOST remoto/non locale rifiutato. Selezionare il socket Docker locale.";
  EXPECT_EQ(call(d, "local_application_start", {{"config", config_json()}}).error(), refused);
  EXPECT_EQ(call(d, "local_application_stop", Json::object()).error(), refused);
  EXPECT_EQ(call(d, "local_application_status", Json::object()).error(), refused);
  EXPECT_TRUE(world.calls().empty());
}

// The command table has three entries in this order. Each has its own text for a worker that
// fails, and all run as asynchronous workers.
TEST_F(LocalAppCommands, WorkerFailuresHaveTheirOwnMessages) {
  auto table = local_apps_commands();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].name, "local_application_start");
  EXPECT_EQ(table[0].worker_failure, "Operazione Docker locale interrotta.");
  EXPECT_EQ(table[1].name, "local_application_stop");
  EXPECT_EQ(table[1].worker_failure, "Arresto Docker locale interrotto.");
  EXPECT_EQ(table[2].name, "local_application_status");
  EXPECT_EQ(table[2].worker_failure, "Verifica Docker locale interrotta.");
  for (const auto& c : table) EXPECT_EQ(c.mode, shell::RunMode::AsyncWorker);
}

}  // namespace
}  // namespace norva::local_apps
