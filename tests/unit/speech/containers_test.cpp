// The Docker layer of the speech backends, against the fake docker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <thread>

#include "speech/containers.hpp"
#include "speech_scene.hpp"

namespace norva::speech {
namespace {

using namespace norva::test::speech_scene;
using Args = std::vector<std::string>;

// Each test installs a scripted Docker scene with scene() and only then calls site(), because
// site() dereferences docker_, which scene() fills. The members env, world, options, mutations and
// docker_ are shared by every lookup, stop, run and refresh in one test, so state recorded by one
// call is seen by the next.
class SpeechContainers : public ::testing::Test {
 protected:
  // Installs the scene (endpoint selection first) and verifies the endpoint.
  void scene(std::vector<std::vector<Json>> groups) {
    // The endpoint rules go first so Docker::local can resolve its endpoint against them. The
    // groups passed in are appended after them.
    std::vector<std::vector<Json>> all = {endpoint_rules()};
    for (auto& g : groups) all.push_back(std::move(g));
    // Rule groups that carry flags such as "!removed" or "ran" apply only while that flag is unset
    // or set. A call that sets a flag therefore moves the scene to its next state.
    world.scenario(scenario_of(all));
    auto d = docker::Docker::local();
    // ASSERT_TRUE here only returns from scene(). The calling test goes on with docker_ left as it
    // was before.
    ASSERT_TRUE(d.has_value()) << d.error();
    docker_.emplace(*d);
    // Calls made while resolving the endpoint are dropped, so calls_starting and world.calls() see
    // only what the code under test sent. Calling scene() again also erases the calls of earlier
    // cases.
    world.clear_calls();
  }
  // A fresh DockerSite is built on each call, but it refers to the same mutations object. A block
  // recorded through mutations.execute is therefore still visible to a later refresh(site(), ...).
  DockerSite site() { return DockerSite{*docker_, options, mutations}; }

  // Members are constructed in declaration order, so env exists before the world and the Docker
  // handle and is destroyed after them.
  CleanDockerEnv env;
  test::FakeWorld world;
  SpeechOptions options = linux_options();
  docker::DockerMutations mutations;
  // Empty until scene() has installed rules that Docker::local can probe.
  std::optional<docker::Docker> docker_;
};

// Lookup by name must list exactly one full container id. The inspection of that id must parse and
// must report the same id, and its labels must name this backend with no other owner. Each failure
// has its own error message.
TEST_F(SpeechContainers, LookupProvesIdentityAndOwnership) {
  const std::string qwen_name(info(Backend::Qwen3Tts).container);
  Record piper_under_qwen = service_record(Backend::Piper, std::nullopt, 8789);
  Record app_labelled = service_record(Backend::Qwen3Tts, kLarge, 8790);
  app_labelled.other_owner = "video-sales-agent";
  Record changed = service_record(Backend::Qwen3Tts, kLarge, 8790);
  // Used as the inspection answer for the listed kServiceId, so the id reported back differs from
  // the id that was asked about.
  changed.id = kOtherId;

  struct Case {
    const char* name;
    std::vector<Json> rules;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"two containers under one name",
       {on_host(ls_args(qwen_name), out(kServiceId + "\n" + kOtherId + "\n"))},
       "Identita container speech non valida."},
      {"abbreviated id", {on_host(ls_args(qwen_name), out("cccccccccccc\n"))}, "Identita container speech non valida."},
      {"listing fails", {on_host(ls_args(qwen_name), Json{{"exit", 1}})}, "Impossibile verificare il container speech."},
      {"piper-labelled container under the Qwen name",
       container_rules(qwen_name, piper_under_qwen),
       "Container senza identita/ownership Norva speech valida; nessuna modifica eseguita."},
      {"local application label",
       container_rules(qwen_name, app_labelled),
       "Container senza identita/ownership Norva speech valida; nessuna modifica eseguita."},
      {"inspection unreadable",
       {on_host(ls_args(qwen_name), out(kServiceId)),
        on_host({"container", "inspect", "--format", "*", kServiceId}, out("{\"id\":1}"))},
       "Metadati container speech non validi."},
      {"another container answers the inspection",
       {on_host(ls_args(qwen_name), out(kServiceId)),
        on_host({"container", "inspect", "--format", "*", kServiceId}, out(changed.json().dump()))},
       "Identita container speech cambiata."},
  };
  // Each case installs its own scene, so rules and recorded calls never carry over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scene({c.rules});
    // The outer result is an error when identity cannot be proved. The inner optional (checked
    // below) tells whether a proven container exists.
    auto found = container(site(), Backend::Qwen3Tts, qwen_name);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), c.error);
  }

  // A well-formed Qwen record with the large model on port 8790 is accepted and parsed.
  scene({container_rules(qwen_name, service_record(Backend::Qwen3Tts, kLarge, 8790))});
  auto found = container(site(), Backend::Qwen3Tts, qwen_name);
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->model, kLarge);
  // The port comes from the record's loopback binding, not from the backend's default.
  EXPECT_EQ((*found)->port(), 8790);
}

// A label printed as "" counts as missing, not as a real value.
TEST_F(SpeechContainers, EmptyLabelsFromDockerReadAsAbsent) {
  // Docker's template prints "" for a label a container does not carry.
  Record r = service_record(Backend::Piper, std::nullopt, 8789);
  // An empty model label reads back as nullopt. An empty foreign owner does not block ownership,
  // so the Piper container still matches.
  r.model = "";
  r.other_owner = "";
  auto c = parse_container(r.json().dump());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->model, std::nullopt);
  EXPECT_TRUE(c->owned(Backend::Piper).has_value());
  EXPECT_TRUE(c->matches(Backend::Piper, std::nullopt, 8789, kPiperImage));
}

TEST(SpeechContainer, PublishedPortOnlyOnTheLoopbackTo8789) {
  Record r = service_record(Backend::Piper, std::nullopt, 8795);
  struct Case {
    const char* name;
    Json ports;
    std::optional<uint16_t> port;
  };
  Json two_bindings = loopback(8795);
  // A second loopback binding on the same container port makes the whole mapping ambiguous, so it
  // is refused.
  two_bindings["8789/tcp"].push_back(Json{{"HostIp", "127.0.0.1"}, {"HostPort", "8796"}});
  Json extra_port = loopback(8795);
  // Any published port besides 8789/tcp is refused, even on loopback.
  extra_port["9000/tcp"] = Json::array({Json{{"HostIp", "127.0.0.1"}, {"HostPort", "9000"}}});
  const std::vector<Case> cases = {
      {"loopback", loopback(8795), 8795},
      {"all interfaces", loopback(8795, "0.0.0.0"), std::nullopt},
      {"empty host ip", loopback(8795, ""), std::nullopt},
      {"two bindings", two_bindings, std::nullopt},
      {"extra port", extra_port, std::nullopt},
      {"port 0", loopback(0), std::nullopt},
      {"port 65536", Json{{"8789/tcp", {{{"HostIp", "127.0.0.1"}, {"HostPort", "65536"}}}}}, std::nullopt},
      {"numeric port", Json{{"8789/tcp", {{{"HostIp", "127.0.0.1"}, {"HostPort", 8795}}}}}, std::nullopt},
      {"other container port", Json{{"8788/tcp", {{{"HostIp", "127.0.0.1"}, {"HostPort", "8795"}}}}}, std::nullopt},
      {"none", nullptr, std::nullopt},
  };
  // The same record is reused and only its ports are overwritten, so each case differs from the
  // others in that field alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.ports = c.ports;
    auto parsed = parse_container(r.json().dump());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->port(), c.port);
    // The requested port is 8795, so matches() is true exactly when a valid binding to 8795 was
    // parsed.
    EXPECT_EQ(parsed->matches(Backend::Piper, std::nullopt, 8795, kPiperImage), c.port.has_value());
  }
}

// matches() is the test for reusing an existing container. The model label, image, published port,
// runtime label and the exact set of environment variables the runtime sets must all agree with
// the request.
TEST(SpeechContainer, ReuseNeedsTheSameModelPortImageRuntimeAndEnvironment) {
  const Record good = service_record(Backend::Qwen3Tts, kLarge, 8790);
  struct Case {
    const char* name;
    std::function<void(Record&)> change;
    bool matches;
  };
  // Additional variables outside the runtime's own set, such as LANG, are tolerated. An extra
  // SPEECH_ variable, a missing required one, a changed value, or a repeated SPEECH_DATA_DIR with
  // the same value all refuse reuse.
  const std::vector<Case> cases = {
      {"as started", [](Record&) {}, true},
      {"extra PATH entry", [](Record& r) { r.env.push_back("LANG=C.UTF-8"); }, true},
      {"extra SPEECH_FOO", [](Record& r) { r.env.push_back("SPEECH_FOO=1"); }, false},
      {"no HF_HUB_OFFLINE", [](Record& r) { std::erase(r.env, std::string("HF_HUB_OFFLINE=1")); }, false},
      {"CUDA order changed",
       [](Record& r) { std::replace(r.env.begin(), r.env.end(), std::string("CUDA_DEVICE_ORDER=PCI_BUS_ID"), std::string("CUDA_DEVICE_ORDER=FASTEST_FIRST")); },
       false},
      {"duplicate variable", [](Record& r) { r.env.push_back("SPEECH_DATA_DIR=/data"); }, false},
      {"other model label", [](Record& r) { r.model = kSmall; }, false},
      {"no model label", [](Record& r) { r.model = nullptr; }, false},
      {"other image", [](Record& r) { r.image = kPiperImage; }, false},
      {"no runtime label", [](Record& r) { r.runtime_hash = nullptr; }, false},
      {"runtime of another port",
       [](Record& r) { r.runtime_hash = runtime_hash(Backend::Qwen3Tts, std::string(kQwenModelLarge), 8789); },
       false},
      {"published on 0.0.0.0", [](Record& r) { r.ports = loopback(8790, "0.0.0.0"); }, false},
  };
  // Each case edits its own copy of the good record, so every change is tested alone against a
  // record that otherwise matches.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r = good;
    c.change(r);
    auto parsed = parse_container(r.json().dump());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->matches(Backend::Qwen3Tts, std::string(kQwenModelLarge), 8790, kQwenImage), c.matches);
  }
  auto parsed = parse_container(good.json().dump());
  // Without a known image id nothing can be reused, even when every other field agrees.
  EXPECT_FALSE(parsed->matches(Backend::Qwen3Tts, std::string(kQwenModelLarge), 8790, std::nullopt));
  // The same container asked for on another host port does not match, because its binding and its
  // runtime label were made for 8790.
  EXPECT_FALSE(parsed->matches(Backend::Qwen3Tts, std::string(kQwenModelLarge), 8791, kQwenImage));
}

// runtime_hash_input builds the exact byte string that is hashed. runtime_hash returns the digest
// as 16 lowercase hex digits, and that digest is stored in the ai.norva.speech-runtime label.
TEST(SpeechContainer, RuntimeHashIsSipHash13OfTheExactBytes) {
  // Expected values from an independent SipHash-1-3 (zero key) that reproduces
  // the reference vectors in the shared conformance data.
  EXPECT_EQ(runtime_hash_input(Backend::Piper, std::nullopt, 8789),
            std::string("\x01piper\xff\x00\x00\x00\x00\x00\x00\x00\x00\x55\x22", 17));
  EXPECT_EQ(runtime_hash(Backend::Piper, std::nullopt, 8789), "c39e81cac199e765");
  // Only the port differs from the case above, yet the digest changes. So a runtime label written
  // for one port never passes the reuse check for another.
  EXPECT_EQ(runtime_hash(Backend::Piper, std::nullopt, 8790), "7f7389214bde25d6");
  // For Qwen the model id is placed verbatim inside the hashed bytes, so the large and small
  // models produce different runtime labels.
  EXPECT_EQ(runtime_hash_input(Backend::Qwen3Tts, std::string(kQwenModelLarge), 8790),
            std::string("\x01qwen3_tts\xff\x01\x00\x00\x00\x00\x00\x00\x00", 19) + std::string(kQwenModelLarge) +
                std::string("\xff\x56\x22", 3));
  EXPECT_EQ(runtime_hash(Backend::Qwen3Tts, std::string(kQwenModelLarge), 8790), "4101f9b2b419b80f");
  EXPECT_EQ(runtime_hash(Backend::Qwen3Tts, std::string(kQwenModelSmall), 8790), "d5eed43d947af32a");
}

// run_args emits a fixed order: the run head and container name, then the common security options,
// then the storage, the model, the GPU, the offline variables and the mode-specific flags, with
// the image last.
TEST(SpeechContainer, RunArgumentsInOrder) {
  const std::string piper_hash = runtime_hash(Backend::Piper, std::nullopt, 8789);
  const std::string qwen_hash = runtime_hash(Backend::Qwen3Tts, std::string(kLarge), 8790);
  // This prefix is the same for the service run and for every management run of Piper. Only the
  // backend label value changes for Qwen.
  const Args common = {"--label", "ai.norva.local-speech=piper", "--security-opt", "no-new-privileges:true",
                       "--cap-drop", "ALL", "--log-driver", "none", "--env", "SPEECH_DATA_DIR=/data"};
  // Concatenates two argument lists, keeping their order.
  auto with = [](Args head, const Args& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };

  RunParams service{Backend::Piper, kPiperImage, std::nullopt, true, 8789, true, false};
  EXPECT_EQ(run_args(service),
            with(with({"run", "--pull", "never", "--name", "norva-speech-local"}, common),
                 {"--mount", "type=volume,src=norva-speech-data,dst=/data", "--env", "HF_HUB_OFFLINE=1", "--env",
                  "TRANSFORMERS_OFFLINE=1", "--label", "ai.norva.speech-runtime=" + piper_hash, "--detach", "--publish",
                  "127.0.0.1:8789:8789", kPiperImage}));

  // The status run mounts the volume read-only and keeps the offline variables. It is removed on
  // exit, has no network and runs python as its entrypoint. It gets no port and no runtime label.
  RunParams status{Backend::Piper, kPiperImage, std::nullopt, false, 0, true, false};
  EXPECT_EQ(run_args(status),
            with(with({"run", "--pull", "never", "--name", "norva-speech-local-manage"}, common),
                 {"--mount", "type=volume,src=norva-speech-data,dst=/data,readonly", "--env", "HF_HUB_OFFLINE=1",
                  "--env", "TRANSFORMERS_OFFLINE=1", "--rm", "--network", "none", "--entrypoint", "python",
                  kPiperImage}));

  // The install run mounts the volume writable and drops both offline variables and --network
  // none. This is the only mode here that can download.
  RunParams install{Backend::Piper, kPiperImage, std::nullopt, false, 0, true, true};
  EXPECT_EQ(run_args(install),
            with(with({"run", "--pull", "never", "--name", "norva-speech-local-manage"}, common),
                 {"--mount", "type=volume,src=norva-speech-data,dst=/data", "--rm", "--entrypoint", "python",
                  kPiperImage}));

  // With no volume, a tiny read-only tmpfs takes the mount's place right after the 5 head and 10
  // common arguments, at index 5 + 10 = 15.
  RunParams no_volume{Backend::Piper, kPiperImage, std::nullopt, false, 0, false, false};
  EXPECT_EQ(run_args(no_volume)[15], "--tmpfs");
  EXPECT_EQ(run_args(no_volume)[16], "/data:ro,noexec,nosuid,size=1m");

  const Args qwen_common = {"--label", "ai.norva.local-speech=qwen3_tts", "--security-opt", "no-new-privileges:true",
                            "--cap-drop", "ALL", "--log-driver", "none", "--env", "SPEECH_DATA_DIR=/data"};
  // Qwen adds the model id both as an environment variable and as a label, then asks for all GPUs
  // with PCI bus ordering, all before the offline variables. Host port 8790 still maps to
  // container port 8789.
  RunParams qwen_service{Backend::Qwen3Tts, kQwenImage, kLarge, true, 8790, true, false};
  EXPECT_EQ(run_args(qwen_service),
            with(with({"run", "--pull", "never", "--name", "norva-qwen-tts-local"}, qwen_common),
                 {"--mount", "type=volume,src=norva-qwen-tts-data,dst=/data", "--env", "SPEECH_MODEL_ID=" + kLarge,
                  "--label", "ai.norva.speech-model=" + kLarge, "--gpus", "all", "--env", "CUDA_DEVICE_ORDER=PCI_BUS_ID",
                  "--env", "HF_HUB_OFFLINE=1", "--env", "TRANSFORMERS_OFFLINE=1", "--label",
                  "ai.norva.speech-runtime=" + qwen_hash, "--detach", "--publish", "127.0.0.1:8790:8789", kQwenImage}));

  // A Qwen status run without a volume gets the model variable and label but no --gpus flag.
  RunParams qwen_status{Backend::Qwen3Tts, kQwenImage, kSmall, false, 0, false, false};
  EXPECT_EQ(run_args(qwen_status),
            with(with({"run", "--pull", "never", "--name", "norva-qwen-tts-local-manage"}, qwen_common),
                 {"--tmpfs", "/data:ro,noexec,nosuid,size=1m", "--env", "SPEECH_MODEL_ID=" + kSmall, "--label",
                  "ai.norva.speech-model=" + kSmall, "--env", "HF_HUB_OFFLINE=1", "--env", "TRANSFORMERS_OFFLINE=1",
                  "--rm", "--network", "none", "--entrypoint", "python", kQwenImage}));

  // The boolean selects a writing action (download or install-voice, with license acceptance) over
  // a read-only status query.
  EXPECT_EQ(manage_args(Backend::Qwen3Tts, kSmall, std::nullopt, true).value(),
            (Args{"-m", "qwen_speech.manage", "download", "--model", kSmall, "--accept-license"}));
  EXPECT_EQ(manage_args(Backend::Qwen3Tts, kSmall, std::nullopt, false).value(),
            (Args{"-m", "qwen_speech.manage", "status", "--model", kSmall}));
  EXPECT_EQ(manage_args(Backend::Piper, std::nullopt, "it_IT-paola-medium", true).value(),
            (Args{"-m", "speech.manage", "install-voice", "it_IT-paola-medium", "--accept-license"}));
  EXPECT_EQ(manage_args(Backend::Piper, std::nullopt, std::nullopt, false).value(), (Args{"-m", "speech.manage", "status"}));
  // Qwen always needs a model id. Piper needs a voice id only when installing.
  EXPECT_EQ(manage_args(Backend::Qwen3Tts, std::nullopt, std::nullopt, false).error(), "modelId richiesto.");
  EXPECT_EQ(manage_args(Backend::Piper, std::nullopt, std::nullopt, true).error(), "voiceId richiesto.");
}

// stop refuses unless the listed container's id equals the expected id exactly. It stops only a
// running container, with a 20 second grace period, and removes the stopped container without
// force.
TEST_F(SpeechContainers, StopChecksTheExpectedIdAndRemovesWhatStopped) {
  const std::string name(info(Backend::Piper).container);
  const std::string manage_name(info(Backend::Piper).manage_container);

  // An upper-case id is refused even though it names the running container.
  scene({container_rules(name, service_record(Backend::Piper, std::nullopt, 8789))});
  // The comparison is case-sensitive, so an upper-cased copy of the running container's id is
  // refused.
  std::string upper(kServiceId);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(stop(site(), Backend::Piper, upper).error(),
            "Container assente o diverso dallo snapshot confermato; nessuna modifica eseguita. Aggiornare l'inventario.");
  EXPECT_EQ(stop(site(), Backend::Piper, kOtherId).error(),
            "Container assente o diverso dallo snapshot confermato; nessuna modifica eseguita. Aggiornare l'inventario.");
  // Both refusals happen before any stop or rm reaches Docker.
  EXPECT_TRUE(calls_starting(world, {"container", "stop"}).empty());
  EXPECT_TRUE(calls_starting(world, {"container", "rm"}).empty());

  // A stopped container is not stopped again, only removed (without force).
  scene({container_rules(name, service_record(Backend::Piper, std::nullopt, 8789, false), {"!removed"}),
         {no_container(name), no_container(manage_name),
          on_host({"container", "rm", kServiceId}, Json{{"set", {"removed"}}})}});
  // The record is created not running, so stop skips container stop and issues a plain rm. The rm
  // sets "removed", after which the name lookup finds nothing.
  ASSERT_TRUE(stop(site(), Backend::Piper, kServiceId).has_value());
  EXPECT_TRUE(calls_starting(world, {"container", "stop"}).empty());
  EXPECT_EQ(calls_starting(world, {"container", "rm"}), (std::vector<Args>{{"container", "rm", kServiceId}}));

  // Without an expected id a leftover management container goes too; a
  // running service container is stopped first, then removed.
  Record manage_rec = service_record(Backend::Piper, std::nullopt, 8789, false);
  manage_rec.id = kManageId;
  // The scene runs in stages: running until "stopped", stopped until "removed", then absent. The
  // management container exists until "manage_removed".
  scene({container_rules(name, service_record(Backend::Piper, std::nullopt, 8789), {"!stopped"}),
         container_rules(name, service_record(Backend::Piper, std::nullopt, 8789, false), {"!removed"}),
         container_rules(manage_name, manage_rec, {"!manage_removed"}),
         {no_container(name), no_container(manage_name),
          on_host({"container", "stop", "--time", "20", kServiceId}, Json{{"set", {"stopped"}}}),
          on_host({"container", "rm", kServiceId}, Json{{"set", {"removed"}}}),
          on_host({"container", "rm", kManageId}, Json{{"set", {"manage_removed"}}})}});
  ASSERT_TRUE(stop(site(), Backend::Piper, std::nullopt).has_value());
  // Only the service container is stopped. The management container is removed directly.
  EXPECT_EQ(calls_starting(world, {"container", "stop"}), (std::vector<Args>{{"container", "stop", "--time", "20", kServiceId}}));
  // The service container is removed first, then the leftover management container.
  EXPECT_EQ(calls_starting(world, {"container", "rm"}),
            (std::vector<Args>{{"container", "rm", kServiceId}, {"container", "rm", kManageId}}));
}

TEST_F(SpeechContainers, StopRefusesAContainerReplacedMeanwhile) {
  const std::string name(info(Backend::Piper).container);
  Record replacement = service_record(Backend::Piper, std::nullopt, 8789);
  replacement.id = kOtherId;
  // Once the stop sets "stopped", the name lookup answers with a container that has a different
  // id. stop re-checks identity after stopping and refuses to remove it.
  scene({container_rules(name, service_record(Backend::Piper, std::nullopt, 8789), {"!stopped"}),
         container_rules(name, replacement, {"stopped"}),
         {on_host({"container", "stop", "--time", "20", kServiceId}, Json{{"set", {"stopped"}}})}});
  EXPECT_EQ(stop(site(), Backend::Piper, kServiceId).error(), "Identita container speech cambiata durante stop.");
  EXPECT_TRUE(calls_starting(world, {"container", "rm"}).empty());
}

// verify_gpu runs a one-shot CUDA query and converts the printed byte count to MiB. In the cases
// shown, the small model needs at least 8192 MiB (8589934592 / 1048576). The large model is
// refused at 8192 MiB and accepted at 12288 MiB (12884901888 / 1048576).
TEST_F(SpeechContainers, GpuCheckAgainstEachModelsNeed) {
  const std::string manage_name(info(Backend::Qwen3Tts).manage_container);
  struct Case {
    std::string printed;
    std::string model;
    std::optional<uint64_t> mib;
  };
  // 8589934591 is one byte short of 8192 MiB, so even the small model is refused. 0 means CUDA is
  // not available, "lots" cannot be parsed, and the trailing newline is optional.
  const std::vector<Case> cases = {
      {"8589934591\n", kSmall, std::nullopt}, {"8589934591\n", kLarge, std::nullopt},
      {"8589934592\n", kSmall, 8192},         {"8589934592\n", kLarge, std::nullopt},
      {"12884901888", kLarge, 12288},         {"0\n", kSmall, std::nullopt},
      {"lots\n", kSmall, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed + " " + c.model);
    // Any run is answered with the printed value. The management name is free, so the check may
    // start.
    scene({image_rules(Backend::Qwen3Tts),
           {no_container(manage_name), on_host({"run", "**"}, out(c.printed))}});
    auto mib = verify_gpu(site(), c.model);
    if (c.mib) {
      ASSERT_TRUE(mib.has_value()) << mib.error();
      EXPECT_EQ(*mib, *c.mib);
    } else {
      EXPECT_EQ(mib.error(), kQwenReason);
    }
  }
  // The check runs with the GPUs, without network or data volume.
  const auto runs = calls_starting(world, {"run"});
  ASSERT_EQ(runs.size(), 1u);
  // The GPU check uses the tmpfs instead of the volume, with GPUs and no network. It sets no
  // offline variables, and a python -c snippet follows the image.
  const Args expected = {"run", "--pull", "never", "--name", "norva-qwen-tts-local-manage", "--label",
                         "ai.norva.local-speech=qwen3_tts", "--security-opt", "no-new-privileges:true", "--cap-drop",
                         "ALL", "--log-driver", "none", "--env", "SPEECH_DATA_DIR=/data", "--tmpfs",
                         "/data:ro,noexec,nosuid,size=1m", "--env", "SPEECH_MODEL_ID=" + kSmall, "--label",
                         "ai.norva.speech-model=" + kSmall, "--gpus", "all", "--env", "CUDA_DEVICE_ORDER=PCI_BUS_ID",
                         "--rm", "--entrypoint", "python", "--network", "none", kQwenImage, "-c",
                         "import torch; print(torch.cuda.get_device_properties(0).total_memory if "
                         "torch.cuda.is_available() else 0)"};
  EXPECT_EQ(runs[0], expected);

  // A management container left behind blocks the check.
  Record leftover = service_record(Backend::Qwen3Tts, kSmall, 8790, false);
  // A stopped container under the management name, with its own id.
  leftover.id = kManageId;
  scene({image_rules(Backend::Qwen3Tts), container_rules(manage_name, leftover)});
  EXPECT_EQ(verify_gpu(site(), kSmall).error(),
            "Container di gestione Qwen presente; usare speech_stop prima di riprovare.");
  // The leftover is detected before any run is issued.
  EXPECT_TRUE(calls_starting(world, {"run"}).empty());
}

TEST_F(SpeechContainers, FailedRunRemovesWhatItLeftBehind) {
  const std::string manage_name(info(Backend::Piper).manage_container);
  Record left = service_record(Backend::Piper, std::nullopt, 8789, false);
  left.id = kManageId;
  // The management name lists nothing until the failing run sets "ran". After that the container
  // the run left behind shows up and can be found by id.
  scene({image_rules(Backend::Piper), volume_rules(Backend::Piper),
         container_rules(manage_name, left, {"ran"}),
         {no_container(manage_name), on_host({"run", "**"}, Json{{"exit", 125}, {"set", {"ran"}}}),
          on_host({"container", "rm", "--force", kManageId}, Json::object())}});
  // A run ending with exit 125 yields the generic failure message. manage then looks up the name
  // again and force-removes what it finds.
  EXPECT_EQ(manage(site(), Backend::Piper, std::nullopt, std::nullopt, false).error(),
            "Container speech fallito: verificare bundle, runtime, spazio, licenza e rete per il solo download esplicito.");
  // The only rm is the forced removal of the leftover's id.
  EXPECT_EQ(calls_starting(world, {"container", "rm"}), (std::vector<Args>{{"container", "rm", "--force", kManageId}}));
}

TEST_F(SpeechContainers, VolumeOwnership) {
  scene({volume_rules(Backend::Piper)});
  EXPECT_EQ(volume_exists(site(), Backend::Piper).value(), true);
  // The "never" flag is never set, so no volume rule applies and the volume reads as absent rather
  // than as an error.
  scene({volume_rules(Backend::Piper, {"never"})});
  EXPECT_EQ(volume_exists(site(), Backend::Piper).value(), false);

  // The ownership label is read as JSON. A string naming another backend, null or "" means the
  // volume is not owned. Unquoted text is not valid JSON and gives the invalid-label error
  // instead.
  for (const auto& [label, error] : std::vector<std::pair<std::string, std::string>>{
           {"\"qwen3_tts\"", "Volume speech esistente senza ownership Norva; nessuna modifica eseguita."},
           {"null", "Volume speech esistente senza ownership Norva; nessuna modifica eseguita."},
           {"\"\"", "Volume speech esistente senza ownership Norva; nessuna modifica eseguita."},
           {"piper", "Label volume speech non valida."}}) {
    SCOPED_TRACE(label);
    // The volume listing ends in a CRLF line ending, and the name is still recognised.
    scene({{on_host({"volume", "ls", "--format", "{{.Name}}"}, out("norva-speech-data\r\n")),
            on_host({"volume", "inspect", "--format", "*", "norva-speech-data"}, out(label + "\n"))}});
    EXPECT_EQ(volume_exists(site(), Backend::Piper).error(), error);
  }
}

TEST_F(SpeechContainers, ImageUpdateRebuildsWithPullAndBuildKit) {
  test::TempDir resources;
  // Only the qwen-tts context gets a Dockerfile, so build_context finds Qwen's context and not
  // Piper's.
  std::filesystem::create_directories(resources.path() / "qwen-tts");
  std::ofstream(resources.path() / "qwen-tts" / "Dockerfile") << "FROM scratch\n";
  scene({{on_host({"build", "**"}, Json::object())}});

  DockerSite s = site();
  // true requests an update build, which appends --pull after the context path.
  ASSERT_TRUE(build_image(s, Backend::Qwen3Tts, *build_context(resources.path(), Backend::Qwen3Tts), true,
                          "Aggiornamento immagine speech fallito; output omesso, nessun runtime avviato.")
                  .has_value());
  const auto calls = world.calls();
  // The build is the only Docker call: no lookup or inspection runs before it.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (Args{"--host", kSocket, "build", "--builder", "default", "--tag", "norva-qwen-tts:local",
                                 "--label", "ai.norva.local-speech=qwen3_tts", "--label",
                                 "ai.norva.image-backend=qwen3_tts", (resources.path() / "qwen-tts").string(),
                                 "--pull"}));
  // BuildKit is switched on through the environment, not through an argument.
  EXPECT_EQ(calls[0].env["DOCKER_BUILDKIT"], "1");

  EXPECT_EQ(build_context(resources.path(), Backend::Piper).error(),
            "Bundle speech/Dockerfile assente; installare una release desktop completa.");
  EXPECT_EQ(build_context(std::nullopt, Backend::Qwen3Tts).error(),
            "Bundle speech/Dockerfile assente; installare una release desktop completa.");
}

// A mutation whose result is unknown blocks later work. refresh still reports what Docker shows
// but starts no management run.
TEST_F(SpeechContainers, RefreshReportsTheBlockAfterAnUnconfirmedBuild) {
  const std::string name(info(Backend::Piper).container);
  // The build rule answers only after 3000 ms, well past the 200 ms deadline given below.
  scene({image_rules(Backend::Piper), container_rules(name, service_record(Backend::Piper, std::nullopt, 8789)),
         {on_host({"build", "**"}, Json{{"delay_ms", 3000}})}});
  // A build that outlives its deadline leaves the outcome unknown.
  docker::Invocation build = docker_->command();
  build.args = {"--host", kSocket, "build", "x"};
  // The timeout leaves the build's result unknown, so execute reports the blocked message. The
  // block stays in mutations, which site() hands to refresh.
  EXPECT_EQ(mutations.execute(build, std::chrono::milliseconds(200), false, "x", true).error(),
            docker::kBlockedMessage);

  BackendStatus s = initial_status(Backend::Piper, "linux");
  // refresh succeeds despite the block. The block appears in the status fields instead of as an
  // error.
  ASSERT_TRUE(refresh(site(), Backend::Piper, s, true).has_value());
  EXPECT_EQ(s.status, "esito_incerto");
  EXPECT_EQ(s.message, std::string(docker::kBlockedMessage));
  EXPECT_EQ(s.reason, std::string(docker::kBlockedMessage));
  EXPECT_FALSE(s.local_supported);
  EXPECT_TRUE(s.running);  // what Docker showed is still reported
  // The URL comes from the loopback binding of the container that was found.
  EXPECT_EQ(s.url, "http://127.0.0.1:8789");
  EXPECT_TRUE(calls_starting(world, {"run"}).empty());  // no management run while blocked
}

// A running container published on all interfaces makes refresh fail outright instead of reporting
// it.
TEST_F(SpeechContainers, RefreshOfARunningContainerOnAnUnsafeBinding) {
  const std::string name(info(Backend::Piper).container);
  Record open = service_record(Backend::Piper, std::nullopt, 8789);
  open.ports = loopback(8789, "0.0.0.0");
  scene({image_rules(Backend::Piper), container_rules(name, open)});
  BackendStatus s = initial_status(Backend::Piper, "linux");
  EXPECT_EQ(refresh(site(), Backend::Piper, s, false).error(),
            "Binding speech non sicuro: atteso solo loopback verso 8789/tcp.");
}

TEST_F(SpeechContainers, RefreshReadsModelsAndVoicesBackThroughTheTool) {
  const std::string qwen_manage(info(Backend::Qwen3Tts).manage_container);
  const std::string qwen_name(info(Backend::Qwen3Tts).container);
  // No container exists and the volume is owned. Every run is answered with the large model's
  // status, whatever model it asked for.
  scene({image_rules(Backend::Qwen3Tts),
         {no_container(qwen_name), no_container(qwen_manage)},
         volume_rules(Backend::Qwen3Tts),
         {rule({"--host", "*", "run", "**"},
               out(R"({"model":"qwen3-tts-customvoice-1.7b","runtime":"qwen3_tts","installed":true})"))}});
  // Only the status of the large model matches the answer: the small one is refused.
  BackendStatus s = initial_status(Backend::Qwen3Tts, "linux");
  // refresh queries the models in order. The first answer fills models[0]; the second names the
  // wrong model, so refresh stops with an error and models[1] stays unknown.
  EXPECT_EQ(refresh(site(), Backend::Qwen3Tts, s, true).error(), "Modello CLI Qwen inatteso.");
  EXPECT_EQ(s.models[0].installed, true);
  EXPECT_EQ(s.models[1].installed, std::nullopt);
  // The gate fails on this host, so no GPU check ran: only the two status runs.
  const auto runs = calls_starting(world, {"run"});
  // Each query is a separate run, and the first one asked for the large model's status.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(Args(runs[0].end() - 5, runs[0].end()), (Args{"-m", "qwen_speech.manage", "status", "--model", kLarge}));

  const std::string piper_name(info(Backend::Piper).container);
  const std::string piper_manage(info(Backend::Piper).manage_container);
  // A Piper answer must name the piper model and list voices that each carry id, name, language
  // and installed. A voice missing installed invalidates the whole catalogue.
  for (const auto& [answer, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"model":"piper","voices":[{"id":"it_IT-paola-medium","name":"Paola","language":"it_IT","installed":true}]})", ""},
           {R"({"model":"qwen","voices":[]})", "Modello CLI Piper inatteso."},
           {R"({"model":"piper","voices":[{"id":"x","name":"X","language":"it"}]})", "Catalogo voci CLI non valido."},
           {"not json", "Risposta JSON della CLI speech non valida."}}) {
    SCOPED_TRACE(answer);
    scene({image_rules(Backend::Piper), {no_container(piper_name), no_container(piper_manage)},
           volume_rules(Backend::Piper), {on_host({"run", "**"}, out(answer))}});
    BackendStatus p = initial_status(Backend::Piper, "linux");
    auto r = refresh(site(), Backend::Piper, p, true);
    if (error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      ASSERT_EQ(p.voices.size(), 1u);
      EXPECT_EQ(p.voices[0].name, "Paola");
      // With no service container present, a successful refresh reports the backend as stopped.
      EXPECT_EQ(p.status, "stopped");
    } else {
      EXPECT_EQ(r.error(), error);
    }
  }
}

}  // namespace
}  // namespace norva::speech
