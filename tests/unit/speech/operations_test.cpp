// Start, stop, install and status as the page drives them, through the
// dispatcher and the fake docker.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "speech/commands.hpp"
#include "speech/state.hpp"
#include "speech_scene.hpp"
#include "support/paths.hpp"

namespace norva::speech {
namespace {

using namespace norva::test::speech_scene;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Exact refusal text that speech_start and speech_stop return while another speech operation holds
// the backend; the tests compare whole strings, so any change to the wording in the commands must
// be mirrored here.
constexpr const char* kBusy = "Operazione speech in corso; interrogare speech_status.";
// Returned when a service container is already running but does not match the requested
// configuration or image; the Qwen test shows it is also stored as the backend's recorded error
// message.
constexpr const char* kRunningOther =
    "Speech gia avviato con configurazione/immagine diversa o non verificabile; fermarlo prima di start/install.";

// Builds a fake-docker rule that matches the whole command line by regular expression instead of
// by argv pattern, so the other flags can vary; the answer's members (stdout, set, hold_until) are
// kept and the program is fixed to docker.
Json regex_rule(const std::string& regex, Json answer) {
  answer["program"] = "docker";
  answer["regex"] = regex;
  return answer;
}

// Each test gets docker variables cleared, a fresh fake world, and a dispatcher over a single
// SpeechState that runs with Linux options.
class SpeechOperations : public ::testing::Test {
 protected:
  // The state is registered before the dispatcher is built because the dispatcher takes the
  // registry it will route commands to.
  SpeechOperations() {
    states.add(std::make_shared<SpeechState>(linux_options(), mutations));
    dispatcher = std::make_unique<shell::Dispatcher>(app, states, speech_commands());
  }
  // Dropping the dispatcher in the body releases it before any member destructor runs, ahead of
  // the registry, app handle and fake world.
  ~SpeechOperations() override { dispatcher.reset(); }

  // Endpoint rules always come first, so every scenario starts with a local context and a live
  // daemon; the groups after them keep their order, and the install test relies on that order by
  // placing its own answer ahead of piper_world.
  void scene(std::vector<std::vector<Json>> groups) {
    std::vector<std::vector<Json>> all = {endpoint_rules()};
    for (auto& g : groups) all.push_back(std::move(g));
    world.scenario(scenario_of(all));
  }

  // Blocks on the future until the dispatcher's callback fires; the promise can live on the stack
  // because get() does not return before set_value has run.
  Result<Json> call(const std::string& name, const Json& args = Json::object()) {
    std::promise<Result<Json>> p;
    auto f = p.get_future();
    dispatcher->dispatch(name, args, [&p](Result<Json> r) { p.set_value(std::move(r)); });
    return f.get();
  }
  // The promise is shared because the callback can fire after this function has returned; the
  // caller holds the future and polls status meanwhile.
  std::future<Result<Json>> call_async(const std::string& name, const Json& args) {
    auto p = std::make_shared<std::promise<Result<Json>>>();
    auto f = p->get_future();
    dispatcher->dispatch(name, args, [p](Result<Json> r) { p->set_value(std::move(r)); });
    return f;
  }
  // The one SpeechState added in the constructor, used to read backend snapshots without going
  // through the dispatcher.
  SpeechState& state() { return states.get<SpeechState>(); }

  // Waits until the fake docker was asked to build. A status poll before the
  // operation took its backend would refresh from Docker and hold the backend
  // itself, refusing the operation; the page only polls once it is running.
  bool wait_for_build() {
    // A build counts as requested as soon as any endpoint docker call begins with build; the loop
    // bounds the wait at 3000 × 10 ms, about 30 s.
    auto built = [&] { return !calls_starting(world, {"build"}).empty(); };
    for (int i = 0; i < 3000 && !built(); ++i) std::this_thread::sleep_for(10ms);
    return built();
  }

  // Polls speech_status until `backend`'s phase is `word` (bounded; never a timing assertion).
  bool wait_for_phase(size_t index, const std::string& word) {
    // Bounded at 1500 polls × 10 ms, about 15 s; index 0 is piper and index 1 qwen3_tts, the order
    // that speech_status reports them in.
    for (int i = 0; i < 1500; ++i) {
      auto s = call("speech_status");
      // A failed status call just retries; busy must also be true so that a finished operation
      // reporting the same word does not count.
      if (s && (*s)[index]["status"] == word && (*s)[index]["busy"] == true) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Declared first, so the docker endpoint variables are unset before the world and state exist
  // and are restored only after everything else is gone.
  CleanDockerEnv env;
  // Holds the scenario the fake tools answer from, the flags that the rules set, and the log of
  // every call they received.
  test::FakeWorld world;
  // Passed to every SpeechState, including the Mac one built inside a test.
  docker::DockerMutations mutations;
  // Resources are taken from the source tree; the build context expected in the first test sits
  // under the same directory.
  shell::AppHandle app{shell::AppConfig{}, std::nullopt, test::source_dir() / "resources"};
  shell::StateRegistry states;
  std::unique_ptr<shell::Dispatcher> dispatcher;
};

// Piper on a Linux daemon with 8 GiB; the image appears after the build, the
// volume after its creation, the service after its run. With gates, the
// build and the voice download wait until the test opens them.
std::vector<Json> piper_world(const std::string& build_gate = "", const std::string& download_gate = "") {
  // Names of the long-lived service container and the short-lived management container for Piper.
  const std::string service(info(Backend::Piper).container);
  const std::string manage_name(info(Backend::Piper).manage_container);
  // Output of `speech.manage status`: two voices, only the Italian one installed, which the
  // install and status tests count.
  const Json catalogue = Json::parse(R"({"model":"piper","voices":[
      {"id":"it_IT-paola-medium","name":"Paola","language":"it_IT","installed":true},
      {"id":"en_GB-alan-medium","name":"Alan","language":"en_GB","installed":false}]})");
  // 8589934592 bytes is 8 GiB; runc is the only runtime, so this daemon has no NVIDIA runtime.
  std::vector<Json> r = {hardware_rule("linux", 8589934592ULL, Json{{"runc", Json::object()}})};
  // The image is listed only once the build has set the built flag; until then the fallback ls
  // rule answers with nothing.
  for (auto& x : image_rules(Backend::Piper, {"built"})) r.push_back(x);
  // Likewise, the volume appears only after `volume create` sets the volume flag.
  for (auto& x : volume_rules(Backend::Piper, {"volume"})) r.push_back(x);
  // The service container is listed only while the running flag is set; otherwise the no_container
  // rule on the next line answers.
  for (auto& x : container_rules(service, service_record(Backend::Piper, std::nullopt, 8789), {"running"})) r.push_back(x);
  r.push_back(no_container(service));
  r.push_back(no_container(manage_name));
  // The build sets built; with a gate it is also held until the test opens it, which keeps the
  // backend in its building phase long enough to be polled.
  Json build{{"set", {"built"}}};
  if (!build_gate.empty()) build["hold_until"] = build_gate;
  r.push_back(on_host({"build", "**"}, build));
  r.push_back(on_host({"volume", "create", "**"}, Json{{"set", {"volume"}}}));
  // The tool's confirmation of the download; InstallNotConfirmedByTheToolIsAnError checks which
  // other shapes of this answer are refused.
  Json install{{"stdout", R"({"model":"piper","voice":"it_IT-paola-medium","installed":true})"}};
  if (!download_gate.empty()) install["hold_until"] = download_gate;
  r.push_back(regex_rule("speech\\.manage install-voice it_IT-paola-medium --accept-license$", install));
  r.push_back(regex_rule("speech\\.manage status$", Json{{"stdout", catalogue.dump() + "\n"}}));
  // The service run prints the container id and sets running, which makes container_rules list the
  // new container.
  r.push_back(regex_rule(" --detach --publish 127\\.0\\.0\\.1:8789:8789 ", Json{{"stdout", kServiceId + "\n"}, {"set", {"running"}}}));
  return r;
}

// Install runs build, volume, download and verification; start then runs the service and reads
// status back; only these mutations may appear, in this order.
TEST_F(SpeechOperations, PiperInstallThenStartIssuesExactlyTheseMutations) {
  // The page polls speech_status while the install runs and sees its phases
  // in order; the build and the download are each held until seen.
  test::Gate gate(world.dir() / "build-gate");
  test::Gate download(world.dir() / "download-gate");
  scene({piper_world(gate.path, download.path)});
  auto install = call_async("speech_install_voice", Json{{"voiceId", "it_IT-paola-medium"}, {"acceptLicense", true}});
  ASSERT_TRUE(wait_for_build());
  ASSERT_TRUE(wait_for_phase(0, "building"));
  // Opening the build gate lets the install move on to the voice download, which the second gate
  // holds so that its phase can be seen.
  gate.open();
  ASSERT_TRUE(wait_for_phase(0, "downloading"));
  download.open();
  auto installed = install.get();
  ASSERT_TRUE(installed.has_value()) << installed.error();
  // The install leaves the service stopped; only the later speech_start runs it.
  EXPECT_EQ((*installed)["status"], "stopped");
  EXPECT_EQ((*installed)["installed"], true);
  EXPECT_EQ((*installed)["busy"], false);
  EXPECT_EQ((*installed)["message"], nullptr);
  EXPECT_EQ((*installed)["local_supported"], true);
  ASSERT_EQ((*installed)["voices"].size(), 2u);
  EXPECT_EQ((*installed)["voices"][0]["installed"], true);

  auto started = call("speech_start", Json{{"backend", "piper"}});
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ((*started)["status"], "running");
  EXPECT_EQ((*started)["url"], "http://127.0.0.1:8789");
  EXPECT_EQ((*started)["running"], true);

  const std::string context = (test::source_dir() / "resources" / "local-speech").string();
  // Common prefix of every `run`; index 4 holds the container name, which the service variant
  // replaces.
  const Args head = {"run", "--pull", "never", "--name", "norva-speech-local-manage", "--label",
                     "ai.norva.local-speech=piper", "--security-opt", "no-new-privileges:true", "--cap-drop", "ALL",
                     "--log-driver", "none", "--env", "SPEECH_DATA_DIR=/data"};
  auto with = [](Args a, const Args& tail) {
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  Args service_head = head;
  service_head[4] = "norva-speech-local";
  // The verification run mounts the volume read-only, runs offline and without a network, and
  // removes itself afterwards.
  const Args status_run = with(head, {"--mount", "type=volume,src=norva-speech-data,dst=/data,readonly", "--env",
                                      "HF_HUB_OFFLINE=1", "--env", "TRANSFORMERS_OFFLINE=1", "--rm", "--network",
                                      "none", "--entrypoint", "python", kPiperImage, "-m", "speech.manage", "status"});
  // Order: build, volume create, voice download, status verification, service run, and a status
  // read-back after the start.
  const std::vector<Args> expected = {
      {"build", "--builder", "default", "--tag", "norva-speech:local", "--label", "ai.norva.local-speech=piper",
       "--label", "ai.norva.image-backend=piper", context},
      {"volume", "create", "--label", "ai.norva.local-speech=piper", "norva-speech-data"},
      with(head, {"--mount", "type=volume,src=norva-speech-data,dst=/data", "--rm", "--entrypoint", "python",
                  kPiperImage, "-m", "speech.manage", "install-voice", "it_IT-paola-medium", "--accept-license"}),
      status_run,
      with(service_head, {"--mount", "type=volume,src=norva-speech-data,dst=/data", "--env", "HF_HUB_OFFLINE=1",
                          "--env", "TRANSFORMERS_OFFLINE=1", "--label",
                          "ai.norva.speech-runtime=" + runtime_hash(Backend::Piper, std::nullopt, 8789), "--detach",
                          "--publish", "127.0.0.1:8789:8789", kPiperImage}),
      status_run,
  };
  // Reads (ls, inspect, info) are dropped so that only state-changing calls remain; the status
  // runs are `run` calls, so they stay.
  std::vector<Args> mutations_seen;
  for (const auto& c : docker_calls(world)) {
    const bool query = (c[0] == "image" && (c[1] == "ls" || c[1] == "inspect")) ||
                       (c[0] == "container" && (c[1] == "ls" || c[1] == "inspect")) ||
                       (c[0] == "volume" && (c[1] == "ls" || c[1] == "inspect")) || c[0] == "info";
    if (!query) mutations_seen.push_back(c);
  }
  EXPECT_EQ(mutations_seen, expected);
  // Raw argv still starts with `--host <endpoint>`, so the subcommand sits at index 2; every build
  // must run with BuildKit enabled.
  for (const auto& c : world.calls()) {
    if (c.argv.size() > 2 && c.argv[2] == "build") {
      EXPECT_EQ(c.env["DOCKER_BUILDKIT"], "1");
    }
  }
}

// While the first start is held in building, other operations on the backend are refused at once
// instead of waiting for it.
TEST_F(SpeechOperations, SecondStartIsRefusedAtOnceWhileTheFirstRuns) {
  test::Gate gate(world.dir() / "build-gate");
  scene({piper_world(gate.path)});
  auto first = call_async("speech_start", Json{{"backend", "piper"}});
  ASSERT_TRUE(wait_for_build());
  ASSERT_TRUE(wait_for_phase(0, "building"));

  EXPECT_EQ(call("speech_start", Json{{"backend", "piper"}}).error(), kBusy);
  EXPECT_EQ(call("speech_stop", Json{{"backend", "piper"}}).error(), kBusy);
  // speech_voices refuses with its own message, distinct from kBusy.
  EXPECT_EQ(call("speech_voices", Json{{"backend", "piper"}}).error(),
            "Operazione speech in corso; riprovare al completamento.");
  // The refusals left the first start's record alone.
  auto status = call("speech_status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)[0]["status"], "building");
  EXPECT_EQ((*status)[0]["busy"], true);

  gate.open();
  auto done = first.get();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ((*done)["status"], "running");
  // The refused start never reached Docker: exactly one build took place.
  EXPECT_EQ(calls_starting(world, {"build"}).size(), 1u);
}

// 34359738368 bytes is 32 GiB of daemon memory, and GPU 0 reports 24576 MiB; the running
// container's record matches kLarge on port 8790, including its runtime hash.
TEST_F(SpeechOperations, MatchingRunningQwenContainerIsReusedAfterChecking) {
  const std::string service(info(Backend::Qwen3Tts).container);
  std::vector<Json> r = {hardware_rule("linux", 34359738368ULL, nvidia_runtimes())};
  for (auto& x : nvidia_rules("24576\n")) r.push_back(x);
  for (auto& x : image_rules(Backend::Qwen3Tts)) r.push_back(x);
  for (auto& x : container_rules(service, service_record(Backend::Qwen3Tts, kLarge, 8790))) r.push_back(x);
  scene({r});

  auto started = call("speech_start", Json{{"backend", "qwen3_tts"}, {"modelId", kLarge}, {"port", 8790}});
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ((*started)["status"], "running");
  EXPECT_EQ((*started)["url"], "http://127.0.0.1:8790");
  EXPECT_EQ((*started)["local_supported"], true);
  EXPECT_EQ((*started)["hardware"]["gpu0_vram_mib"], 24576);
  // Neither a new run nor a container start: the matching container is only checked and then
  // reused.
  EXPECT_TRUE(calls_starting(world, {"run"}).empty());
  EXPECT_TRUE(calls_starting(world, {"container", "start"}).empty());

  // The 0.6b model on the same port does not fit the running container.
  EXPECT_EQ(call("speech_start", Json{{"backend", "qwen3_tts"}, {"modelId", kSmall}}).error(), kRunningOther);
  // Nor does an install while it runs; the record says why.
  EXPECT_EQ(call("speech_install_model", Json{{"modelId", kSmall}, {"acceptLicense", true}}).error(), kRunningOther);
  // The install refusal also left its reason in the record, with busy cleared.
  const BackendStatus after = state().backend(Backend::Qwen3Tts).snapshot();
  EXPECT_EQ(after.status, "error");
  EXPECT_EQ(after.message, std::string(kRunningOther));
  EXPECT_FALSE(after.busy);
  EXPECT_TRUE(calls_starting(world, {"run"}).empty());
}

// A stopped container matching the configuration is restarted only when the data volume still
// exists, and it must come back running; nothing is ever removed or recreated.
TEST_F(SpeechOperations, StoppedMatchingContainerIsRestartedOnlyWithItsVolume) {
  const std::string service(info(Backend::Piper).container);
  struct Case {
    const char* name;
    bool volume;
    Json start_answer;
    // Empty means the restart succeeds; otherwise this text is both the returned error and the
    // recorded message.
    std::optional<std::string> error;  // none: the restart succeeds
  };
  // Cases: volume present and start works; volume gone; start exits 1; start answers without
  // setting running, so the container stays exited.
  const Case cases[] = {
      {"restarted", true, Json{{"set", {"running"}}}, std::nullopt},
      {"volume gone", false, Json{{"set", {"running"}}}, "Volume speech assente; riuso rifiutato."},
      {"start refused", true, Json{{"exit", 1}}, "Riavvio container speech fallito."},
      {"stopped again", true, Json::object(), "Container speech terminato durante il riavvio."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scenario is rebuilt for each case, but the fixture's SpeechState carries over from one
    // case to the next.
    std::vector<Json> r = {hardware_rule("linux", 8589934592ULL, Json{{"runc", Json::object()}})};
    for (auto& x : image_rules(Backend::Piper)) r.push_back(x);
    for (auto& x : volume_rules(Backend::Piper, {"volume"})) r.push_back(x);
    // Seen as running once the running flag is set, as `container start` does in the first case.
    for (auto& x : container_rules(service, service_record(Backend::Piper, std::nullopt, 8789), {"running"}))
      r.push_back(x);
    // Without a condition this stopped record answers whenever the running rule above does not
    // match, so before the restart the container looks exited.
    for (auto& x : container_rules(service, service_record(Backend::Piper, std::nullopt, 8789, false))) r.push_back(x);
    r.push_back(on_host({"container", "start", kServiceId}, c.start_answer));
    scene({r});
    // Only the cases that keep the volume get the volume flag, so volume_rules lists it.
    if (c.volume) world.flags({"volume"});
    // Clearing the call log makes the counts below cover only this case's start.
    world.clear_calls();

    auto started = call("speech_start", Json{{"backend", "piper"}});
    const auto restarts = calls_starting(world, {"container", "start"});
    EXPECT_TRUE(calls_starting(world, {"run"}).empty()) << "never a new container";
    EXPECT_TRUE(calls_starting(world, {"container", "rm"}).empty());
    EXPECT_TRUE(calls_starting(world, {"volume", "create"}).empty());
    const BackendStatus after = state().backend(Backend::Piper).snapshot();
    EXPECT_FALSE(after.busy);
    if (!c.error) {
      ASSERT_TRUE(started.has_value()) << started.error();
      EXPECT_EQ((*started)["status"], "running");
      EXPECT_EQ((*started)["url"], "http://127.0.0.1:8789");
      EXPECT_EQ(restarts, (std::vector<Args>{{"container", "start", kServiceId}}));
      continue;
    }
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), *c.error);
    EXPECT_EQ(after.status, "error");
    EXPECT_EQ(after.message, *c.error);
    // When the volume is gone the restart is never attempted; in every other failing case exactly
    // one start was tried.
    EXPECT_EQ(restarts.size(), c.volume ? 1u : 0u);
  }
}

// Four answers: installed false, the string "true", no installed member, and an array; only a
// boolean true is accepted as confirmation.
TEST_F(SpeechOperations, InstallNotConfirmedByTheToolIsAnError) {
  const std::string unconfirmed = "Installazione speech non confermata dalla CLI.";
  for (const char* answer : {R"({"model":"piper","voice":"it_IT-paola-medium","installed":false})",
                             R"({"model":"piper","voice":"it_IT-paola-medium","installed":"true"})",
                             R"({"model":"piper","voice":"it_IT-paola-medium"})", R"([true])"}) {
    SCOPED_TRACE(answer);
    // Put ahead of piper_world so that this answer wins over the confirming install rule there.
    scene({{regex_rule("speech\\.manage install-voice it_IT-paola-medium --accept-license$", out(answer))},
           piper_world()});
    // Image and volume already exist, so no build or volume create comes before the download.
    world.flags({"built", "volume"});
    world.clear_calls();
    auto installed = call("speech_install_voice", Json{{"voiceId", "it_IT-paola-medium"}, {"acceptLicense", true}});
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), unconfirmed);
    const BackendStatus after = state().backend(Backend::Piper).snapshot();
    EXPECT_EQ(after.status, "error");
    EXPECT_EQ(after.message, unconfirmed);
    EXPECT_FALSE(after.busy);
    EXPECT_TRUE(after.installed) << "the image and the volume stay";
    // The download is the only run: after a refused confirmation, neither verification nor service
    // follows.
    EXPECT_EQ(calls_starting(world, {"run"}).size(), 1u) << "the download only; no verification, no service";
  }
}

// A stopped container published on 8789 is removed and replaced when the start asks for port 8795,
// reusing the existing image.
TEST_F(SpeechOperations, StartOnAnotherPortReplacesTheStoppedContainer) {
  const std::string service(info(Backend::Piper).container);
  // The replacement's record: same backend, host port 8795, and a different id from the removed
  // container.
  Record moved = service_record(Backend::Piper, std::nullopt, 8795);
  moved.id = kOtherId;
  std::vector<Json> r = {hardware_rule("linux", 8589934592ULL, Json::object())};
  for (auto& x : image_rules(Backend::Piper)) r.push_back(x);
  for (auto& x : volume_rules(Backend::Piper)) r.push_back(x);
  // The old stopped container is listed until `container rm` sets removed.
  for (auto& x : container_rules(service, service_record(Backend::Piper, std::nullopt, 8789, false), {"!removed"}))
    r.push_back(x);
  // After the new run sets replaced, the moved record is listed instead.
  for (auto& x : container_rules(service, moved, {"replaced"})) r.push_back(x);
  r.push_back(no_container(service));
  r.push_back(no_container(info(Backend::Piper).manage_container));
  r.push_back(on_host({"container", "rm", kServiceId}, Json{{"set", {"removed"}}}));
  // Host port 8795 on loopback maps to the container's fixed port 8789.
  r.push_back(regex_rule(" --publish 127\\.0\\.0\\.1:8795:8789 ", Json{{"set", {"replaced"}}}));
  r.push_back(regex_rule("speech\\.manage status$", out(R"({"model":"piper","voices":[]})")));
  scene({r});

  auto started = call("speech_start", Json{{"backend", "piper"}, {"port", 8795}});
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ((*started)["url"], "http://127.0.0.1:8795");
  EXPECT_EQ(calls_starting(world, {"container", "rm"}), (std::vector<Args>{{"container", "rm", kServiceId}}));
  const auto runs = calls_starting(world, {"run"});
  ASSERT_EQ(runs.size(), 2u);  // the service, then the status read-back
  EXPECT_NE(std::find(runs[0].begin(), runs[0].end(), "127.0.0.1:8795:8789"), runs[0].end());
  // The service runs from the image id rather than a tag, as the last argument.
  EXPECT_EQ(runs[0].back(), kPiperImage);
  EXPECT_TRUE(calls_starting(world, {"build"}).empty());  // an existing image is used as it is
}

TEST_F(SpeechOperations, QwenStartOnAMacFailsInCheckingWithoutBuilding) {
  states.get<SpeechState>();  // the fixture's state runs as Linux: make a Mac one
  SpeechOptions mac = linux_options();
  mac.host_os = "macos";
  // Built directly, outside the registry and the dispatcher, with the host OS set to macos and the
  // fixture's mutations.
  SpeechState on_mac(mac, mutations);
  std::vector<Json> r = {hardware_rule("linux", 8589934592ULL, nvidia_runtimes())};
  // The image rule is tied to a never flag that no rule sets, so the image is absent.
  for (auto& x : image_rules(Backend::Qwen3Tts, {"never"})) r.push_back(x);
  r.push_back(no_container(info(Backend::Qwen3Tts).container));
  scene({r});

  // Called directly with the resources directory and neither a model nor a port.
  EXPECT_EQ(on_mac.start(test::source_dir() / "resources", "qwen3_tts", std::nullopt, std::nullopt).error(), kQwenReason);
  const BackendStatus s = on_mac.backend(Backend::Qwen3Tts).snapshot();
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.message, std::string(kQwenReason));
  EXPECT_EQ(s.hardware.host_os, "macos");
  EXPECT_TRUE(calls_starting(world, {"build"}).empty());
  // The Mac refusal comes before any GPU probe: nvidia-smi is never run and nothing is built.
  EXPECT_EQ(program_calls(world, "nvidia-smi"), 0u);
}

TEST_F(SpeechOperations, QwenStartNeverDownloadsAMissingModel) {
  const std::string service(info(Backend::Qwen3Tts).container);
  std::vector<Json> r = {hardware_rule("linux", 34359738368ULL, nvidia_runtimes())};
  // GPU 0 reports 16384 MiB through nvidia-smi.
  for (auto& x : nvidia_rules("16384\n")) r.push_back(x);
  for (auto& x : image_rules(Backend::Qwen3Tts)) r.push_back(x);
  for (auto& x : volume_rules(Backend::Qwen3Tts)) r.push_back(x);
  r.push_back(no_container(service));
  r.push_back(no_container(info(Backend::Qwen3Tts).manage_container));
  // The in-container CUDA check prints 17179869184 bytes, which is 16384 MiB × 1048576, the same
  // memory nvidia-smi reports.
  r.push_back(regex_rule("torch\\.cuda", out("17179869184\n")));
  // With no modelId the start checks the 1.7b model, which the tool reports as not installed.
  r.push_back(regex_rule("qwen_speech\\.manage status --model qwen3-tts-customvoice-1\\.7b$",
                         out(R"({"model":"qwen3-tts-customvoice-1.7b","runtime":"qwen3_tts","installed":false})")));
  scene({r});

  EXPECT_EQ(call("speech_start", Json{{"backend", "qwen3_tts"}}).error(),
            "Modello Qwen non installato: usare speech_install_model con consenso licenza; nessun download automatico.");
  const auto runs = calls_starting(world, {"run"});
  // Two runs, the GPU check and the status query; the loop below confirms that neither one carries
  // a download argument.
  ASSERT_EQ(runs.size(), 2u);  // the GPU check and the status; no service, no download
  for (const auto& run : runs) EXPECT_EQ(std::find(run.begin(), run.end(), "download"), run.end());
  EXPECT_EQ(state().backend(Backend::Qwen3Tts).snapshot().hardware.gpu0_vram_mib, 16384u);
}

// A management container left behind makes the GPU check fail: the install is refused with the
// Qwen reason, the NVIDIA runtime is marked absent, and no run takes place.
TEST_F(SpeechOperations, FailedGpuCheckReportsTheQwenReasonAndClearsTheRuntime) {
  std::vector<Json> r = {hardware_rule("linux", 34359738368ULL, nvidia_runtimes())};
  for (auto& x : nvidia_rules("16384\n")) r.push_back(x);
  for (auto& x : image_rules(Backend::Qwen3Tts)) r.push_back(x);
  for (auto& x : volume_rules(Backend::Qwen3Tts)) r.push_back(x);
  r.push_back(no_container(info(Backend::Qwen3Tts).container));
  // A stopped record carrying the management id, listed under the management container's name.
  Record left = service_record(Backend::Qwen3Tts, kLarge, 8790, false);
  left.id = kManageId;
  // A management container left behind makes the check fail.
  for (auto& x : container_rules(info(Backend::Qwen3Tts).manage_container, left)) r.push_back(x);
  scene({r});

  EXPECT_EQ(call("speech_install_model", Json{{"modelId", kLarge}, {"acceptLicense", true}}).error(), kQwenReason);
  const BackendStatus s = state().backend(Backend::Qwen3Tts).snapshot();
  EXPECT_FALSE(s.hardware.nvidia_runtime);
  // The image and the volume exist, so the backend still counts as installed despite the error.
  EXPECT_TRUE(s.installed);
  EXPECT_EQ(s.status, "error");
  EXPECT_TRUE(calls_starting(world, {"run"}).empty());
}

// PATH points at an empty directory, so no docker binary can be found; it is restored before any
// assertion, since a failing ASSERT would return before reaching the restore.
TEST_F(SpeechOperations, StatusWithDockerAbsentReportsEachBackendsReason) {
  test::TempDir empty;
  const std::string saved = std::getenv("PATH");
  ::setenv("PATH", empty.path().c_str(), 1);
  auto status = call("speech_status");
  ::setenv("PATH", saved.c_str(), 1);

  ASSERT_TRUE(status.has_value()) << status.error();
  // Both backends are reported even without Docker, piper first and then qwen3_tts.
  ASSERT_EQ(status->size(), 2u);
  const std::string not_found =
      "Docker CLI non trovato. Installare/avviare Docker Desktop e rendere docker disponibile nel PATH.";
  EXPECT_EQ((*status)[0]["backend"], "piper");
  EXPECT_EQ((*status)[1]["backend"], "qwen3_tts");
  for (const auto& s : *status) {
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(s["message"], not_found);
    EXPECT_EQ(s["busy"], false);
    EXPECT_EQ(s["local_supported"], false);
  }
  EXPECT_EQ((*status)[0]["reason"], std::string(kPiperReason));
  EXPECT_EQ((*status)[1]["reason"], std::string(kQwenReason));
  EXPECT_EQ((*status)[1]["models"].size(), 2u);
}

// One status call reports piper as running from Docker, with its voices, and qwen3_tts as not
// installed.
TEST_F(SpeechOperations, StatusRefreshesBothBackendsFromDocker) {
  const std::string qwen_service(info(Backend::Qwen3Tts).container);
  std::vector<Json> r = piper_world();
  for (auto& x : image_rules(Backend::Qwen3Tts, {"never"})) r.push_back(x);
  r.push_back(no_container(qwen_service));
  scene({r});
  // Image, volume and running container all exist for piper from the start.
  world.flags({"built", "volume", "running"});

  auto status = call("speech_status");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ((*status)[0]["status"], "running");
  EXPECT_EQ((*status)[0]["url"], "http://127.0.0.1:8789");
  EXPECT_EQ((*status)[0]["voices"].size(), 2u);
  EXPECT_EQ((*status)[0]["local_supported"], true);
  EXPECT_EQ((*status)[1]["status"], "not_installed");
  EXPECT_EQ((*status)[1]["message"], nullptr);
  // Without an image the model cannot be checked, so installed stays null instead of false.
  EXPECT_EQ((*status)[1]["models"][0]["installed"], nullptr);  // not verified without an image
}

// Image present but no container: stop reports stopped and issues neither stop nor rm.
TEST_F(SpeechOperations, StopWithNothingToStop) {
  std::vector<Json> r = piper_world();
  scene({r});
  world.flags({"built"});
  auto stopped = call("speech_stop", Json{{"backend", "piper"}});
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ((*stopped)["status"], "stopped");
  EXPECT_EQ((*stopped)["busy"], false);
  EXPECT_TRUE(calls_starting(world, {"container", "stop"}).empty());
  EXPECT_TRUE(calls_starting(world, {"container", "rm"}).empty());
}

// Malformed arguments are refused before Docker is touched and before anything is recorded in the
// backend state.
TEST_F(SpeechOperations, ArgumentsAreCheckedBeforeAnyDockerCall) {
  // An empty scenario: any call would get the default answer, exit 1, yet none must be made.
  world.scenario(scenario_of({}));
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  // Backend names are case sensitive; port 0 fails the range check, while 65536 already fails
  // argument decoding as a u16, with the decoder's message; license consent is checked before the
  // id, so "xx" without consent gets the license message.
  const std::vector<Case> cases = {
      {"speech_start", Json{{"backend", "Piper"}}, "Backend non consentito: usare piper o qwen3_tts."},
      {"speech_start", Json{{"backend", "piper"}, {"modelId", ""}}, "modelId non consentito per questo backend."},
      {"speech_start", Json{{"backend", "qwen3_tts"}, {"modelId", "qwen3-tts-customvoice-1.7B"}},
       "modelId non consentito per questo backend."},
      {"speech_start", Json{{"backend", "piper"}, {"port", 0}}, "Porta speech non valida: usare 1..65535."},
      {"speech_start", Json{{"backend", "piper"}, {"port", 65536}},
       "invalid args `port` for command `speech_start`: invalid value: integer `65536`, expected u16"},
      {"speech_stop", Json{{"backend", "qwen"}}, "Backend non consentito: usare piper o qwen3_tts."},
      {"speech_voices", Json{{"backend", ""}}, "Backend non consentito: usare piper o qwen3_tts."},
      {"speech_install_voice", Json{{"voiceId", "it_IT-paola-medium"}, {"acceptLicense", false}},
       "Accettare esplicitamente la licenza prima del download."},
      {"speech_install_voice", Json{{"voiceId", "xx"}, {"acceptLicense", false}},
       "Accettare esplicitamente la licenza prima del download."},
      {"speech_install_voice", Json{{"voiceId", "xx"}, {"acceptLicense", true}}, "ID voce/modello non consentito."},
      {"speech_install_model", Json{{"modelId", "qwen3-tts-customvoice-1.7B"}, {"acceptLicense", true}},
       "ID voce/modello non consentito."},
      {"speech_install_model", Json{{"modelId", "it_IT-paola-medium"}, {"acceptLicense", true}},
       "ID voce/modello non consentito."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    EXPECT_EQ(call(c.command, c.args).error(), c.error);
  }
  // No tool at all was invoked, not even for endpoint selection.
  EXPECT_TRUE(world.calls().empty());
  // The record stays at its initial unknown status.
  EXPECT_EQ(state().backend(Backend::Piper).snapshot().status, "unknown");  // nothing recorded
}

}  // namespace
}  // namespace norva::speech
