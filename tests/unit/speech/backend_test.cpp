// The backend table, the hardware probe and gate, the record and the locks.
#include <gtest/gtest.h>

#include <stdexcept>

#include "speech/backend.hpp"
#include "speech/state.hpp"
#include "speech_scene.hpp"

namespace norva::speech {
namespace {

using namespace norva::test::speech_scene;

class SpeechHardware : public ::testing::Test {
 protected:
  // Probes with the daemon answering `hw` (and the NVIDIA tools as scripted).
  Result<speech::Hardware> probe(Json hw_rule, std::vector<Json> extra, const std::string& host_os = "linux") {
    // The base rules come first, then the daemon's hardware answer, then any tool scripts. A fresh
    // scenario is installed on each call, so one test can probe several times.
    std::vector<Json> rules = endpoint_rules();
    rules.push_back(std::move(hw_rule));
    for (auto& r : extra) rules.push_back(std::move(r));
    world.scenario(scenario_of({rules}));
    auto docker = docker::Docker::local();
    EXPECT_TRUE(docker.has_value());
    SpeechOptions o;
    o.host_os = host_os;
    // host_os comes from the options rather than the daemon, which is why a macos host with a
    // linux daemon still reports macos.
    return detect_hardware(*docker, o);
  }

  CleanDockerEnv env;
  test::FakeWorld world;
};

TEST_F(SpeechHardware, MacHostNeverAsksTheNvidiaToolsAndGatesQwenOut) {
  // Docker Desktop on a Mac: a Linux daemon with 8 GiB that even lists "nvidia".
  auto hw = probe(hardware_rule("linux", 8589934592ULL, nvidia_runtimes()), nvidia_rules("24576\n"), "macos");
  ASSERT_TRUE(hw.has_value()) << hw.error();
  EXPECT_EQ(hw->host_os, "macos");
  EXPECT_TRUE(hw->docker_local);
  EXPECT_TRUE(hw->nvidia_runtime);
  EXPECT_FALSE(hw->nvidia_toolkit);
  EXPECT_FALSE(hw->gpu0_vram_mib.has_value());
  EXPECT_EQ(program_calls(world, "nvidia-smi") + program_calls(world, "nvidia-container-cli"), 0u);

  EXPECT_EQ(gate_reason(*hw, Backend::Piper, std::nullopt), std::nullopt);
  // Piper passes with 8 GiB since it needs 2 GiB. Qwen is refused with kQwenReason even for the
  // small model.
  EXPECT_EQ(gate_reason(*hw, Backend::Qwen3Tts, kSmall), std::string(kQwenReason));
}

TEST_F(SpeechHardware, LinuxWithTenGigabytesRunsOnlyTheSmallModel) {
  // 34359738368 bytes is 32 GiB of daemon memory, with 10240 MiB on GPU 0.
  auto hw = probe(hardware_rule("linux", 34359738368ULL, nvidia_runtimes()), nvidia_rules("10240\n"));
  ASSERT_TRUE(hw.has_value()) << hw.error();
  EXPECT_TRUE(hw->nvidia_toolkit);
  EXPECT_EQ(hw->gpu0_vram_mib, 10240u);

  // The probes ran as documented, each once.
  const auto calls = world.calls();
  bool smi = false;
  for (const auto& c : calls)
    if (c.program == "nvidia-smi") {
      smi = true;
      EXPECT_EQ(c.argv, (std::vector<std::string>{"--id=0", "--query-gpu=memory.total", "--format=csv,noheader,nounits"}));
    }
  EXPECT_TRUE(smi);

  BackendStatus s = initial_status(Backend::Qwen3Tts, "linux");
  s.hardware = *hw;
  support(s);
  // The record carries kLarge, so it stays unsupported even though the small model passes with
  // 10240 MiB.
  EXPECT_FALSE(s.local_supported);  // the record's model is the large one
  ASSERT_EQ(s.models.size(), 2u);
  EXPECT_EQ(s.models[0].model_id, kLarge);
  EXPECT_FALSE(s.models[0].local_supported);
  EXPECT_EQ(s.models[0].reason, std::string(kQwenReason));
  EXPECT_EQ(s.models[1].model_id, kSmall);
  EXPECT_TRUE(s.models[1].local_supported);
  EXPECT_EQ(s.models[1].reason, std::nullopt);
}

TEST_F(SpeechHardware, UnreadableGpuMemoryOrMissingToolkitGatesQwenOut) {
  struct Case {
    const char* name;
    std::vector<Json> tools;
    bool toolkit;
    std::optional<uint64_t> vram;
  };
  // "N/A" yields no GPU memory, while "+16384" is read as 16384. container-cli output without a
  // CUDA line, or failing tools, leave nvidia_toolkit false.
  const std::vector<Case> cases = {
      {"N/A", nvidia_rules("N/A\n"), true, std::nullopt},
      {"plus sign", nvidia_rules("+16384\n"), true, 16384},
      {"toolkit without CUDA line",
       {rule({"info"}, out("NVRM version: 550\n"), "nvidia-container-cli"), rule({"**"}, out("16384\n"), "nvidia-smi")},
       false, 16384},
      {"tools failing",
       {rule({"**"}, Json{{"exit", 1}}, "nvidia-container-cli"), rule({"**"}, Json{{"exit", 9}}, "nvidia-smi")},
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hw = probe(hardware_rule("linux", 34359738368ULL, nvidia_runtimes()), c.tools);
    ASSERT_TRUE(hw.has_value()) << hw.error();
    EXPECT_EQ(hw->nvidia_toolkit, c.toolkit);
    EXPECT_EQ(hw->gpu0_vram_mib, c.vram);
    // The small model needs the toolkit and at least 8192 MiB. The toolkit-without-CUDA case has
    // 16384 MiB and is still refused.
    const bool passes = c.toolkit && c.vram && *c.vram >= 8192;
    EXPECT_EQ(!gate_reason(*hw, Backend::Qwen3Tts, kSmall), passes);
  }
}

TEST_F(SpeechHardware, PiperNeedsTwoGibibytesOfDaemonMemory) {
  struct Case {
    Json ram;
    std::string os;
    bool supported;
  };
  const std::vector<Case> cases = {
      {2147483647, "linux", false}, {2147483648ULL, "linux", true}, {-1, "linux", false},
      {"4294967296", "linux", false}, {nullptr, "linux", false},     {4294967296ULL, "windows", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ram.dump() + " " + c.os);
    auto hw = probe(hardware_rule(c.os, c.ram, Json::object()), {});
    ASSERT_TRUE(hw.has_value()) << hw.error();
    EXPECT_EQ(hw->nvidia_runtime, false);
    const auto reason = gate_reason(*hw, Backend::Piper, std::nullopt);
    EXPECT_EQ(!reason, c.supported);
    if (reason) {
      EXPECT_EQ(*reason, kPiperReason);
    }
  }
  // Across all six probes, nvidia-smi was not called once.
  EXPECT_EQ(program_calls(world, "nvidia-smi"), 0u);
}

TEST_F(SpeechHardware, QueryFailuresKeepTheirMessages) {
  std::vector<Json> rules = endpoint_rules();
  // A daemon info answer that is not JSON and an info command that exits 1 produce two different
  // fixed messages.
  rules.push_back(on_host({"info", "--format", "*"}, out("not json")));
  world.scenario(scenario_of({rules}));
  auto docker = docker::Docker::local();
  ASSERT_TRUE(docker.has_value());
  EXPECT_EQ(detect_hardware(*docker, SpeechOptions{}).error(), "Metadati hardware Docker non validi.");

  rules.back() = on_host({"info", "--format", "*"}, Json{{"exit", 1}});
  world.scenario(scenario_of({rules}));
  EXPECT_EQ(detect_hardware(*docker, SpeechOptions{}).error(), "Impossibile verificare hardware Docker locale.");
}

TEST(SpeechBackends, ModelChoice) {
  EXPECT_EQ(model_for(Backend::Qwen3Tts, std::nullopt).value(), kLarge);
  EXPECT_EQ(model_for(Backend::Qwen3Tts, kSmall).value(), kSmall);
  EXPECT_EQ(model_for(Backend::Piper, std::nullopt).value(), std::nullopt);
  // Model ids must match exactly. Piper takes none, not even an empty string, and a different Qwen
  // id or one with a leading space is refused.
  for (auto [backend, model] : std::vector<std::pair<Backend, std::string>>{{Backend::Piper, ""},
                                                                           {Backend::Piper, "piper"},
                                                                           {Backend::Qwen3Tts, "qwen3-tts-customvoice-1.7B"},
                                                                           {Backend::Qwen3Tts, " " + kLarge}})
    EXPECT_EQ(model_for(backend, model).error(), "modelId non consentito per questo backend.") << model;

  EXPECT_EQ(parse_backend("piper"), Backend::Piper);
  EXPECT_EQ(parse_backend("qwen3_tts"), Backend::Qwen3Tts);
  // Backend names are case-sensitive. backend_of turns an unknown name into an error message,
  // where parse_backend returns nullopt.
  EXPECT_EQ(parse_backend("Piper"), std::nullopt);
  EXPECT_EQ(backend_of("qwen3-tts").error(), "Backend non consentito: usare piper o qwen3_tts.");
}

TEST(SpeechBackends, InitialStatusesAsThePageReadsThem) {
  SpeechState state(linux_options());
  const Json piper = to_json(state.backend(Backend::Piper).snapshot());
  const Json expected_piper = Json::parse(R"({"backend":"piper","model_id":null,
    "hardware":{"host_os":"linux","docker_local":false,"docker_ram_bytes":null,"nvidia_runtime":false,
                "nvidia_toolkit":false,"gpu0_vram_mib":null},
    "local_supported":false,"reason":"Piper richiede Docker locale Linux/CPU con almeno 2 GiB RAM assegnata e verificata.",
    "installed":false,"running":false,"url":null,"status":"unknown","busy":false,"message":null,
    "voices":[],"models":[],"inference_validated":false})");
  EXPECT_EQ(piper.dump(), Json(expected_piper).dump());  // same members, same order

  const Json qwen = to_json(state.backend(Backend::Qwen3Tts).snapshot());
  EXPECT_EQ(qwen["model_id"], kLarge);
  EXPECT_EQ(qwen["reason"], std::string(kQwenReason));
  ASSERT_EQ(qwen["models"].size(), 2u);
  Json large = Json::object();
  large["model_id"] = kLarge;
  large["local_supported"] = false;
  large["reason"] = std::string(kQwenReason);
  large["installed"] = nullptr;
  // A model entry has exactly these four members in this order, and installed starts as null.
  EXPECT_EQ(qwen["models"][0].dump(), large.dump());
  EXPECT_EQ(qwen["models"][0]["model_id"], kLarge);
  EXPECT_EQ(qwen["models"][1]["model_id"], kSmall);
  EXPECT_TRUE(qwen["models"][1]["installed"].is_null());
  EXPECT_EQ(qwen["models"][1]["reason"], std::string(kQwenReason));
}

TEST(SpeechBackends, PhaseStoreAndSnapshot) {
  BackendState state(initial_status(Backend::Piper, "linux"));
  BackendStatus s = state.snapshot();
  s.message = "vecchio errore";
  // store replaces the whole record. phase then sets status, marks the record busy and clears
  // message, keeping every other field.
  state.store(s);
  state.phase("building");
  const BackendStatus now = state.snapshot();
  EXPECT_EQ(now.status, "building");
  EXPECT_TRUE(now.busy);
  EXPECT_EQ(now.message, std::nullopt);
  EXPECT_EQ(now.reason, std::string(kPiperReason));  // the rest is kept
}

TEST(SpeechBackends, MaintenanceTakesBothLocksOrNone) {
  SpeechState state(linux_options());
  {
    auto held = state.backend(Backend::Qwen3Tts).try_operation();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(state.try_operations().error(), "Operazione speech in corso; manutenzione immagini rifiutata.");
    // Piper's lock was given back when Qwen's could not be had.
    EXPECT_TRUE(state.backend(Backend::Piper).try_operation().has_value());
  }
  {
    auto held = state.backend(Backend::Piper).try_operation();
    EXPECT_FALSE(state.try_operations().has_value());
  }
  // guards holds both backends' locks until the end of the test.
  auto guards = state.try_operations();
  ASSERT_TRUE(guards.has_value());
  EXPECT_FALSE(state.backend(Backend::Piper).try_operation().has_value());
  EXPECT_FALSE(state.backend(Backend::Qwen3Tts).try_operation().has_value());
  // While maintenance holds them, the page's calls are refused at once.
  EXPECT_EQ(state.start(std::nullopt, "piper", std::nullopt, std::nullopt).error(),
            "Operazione speech in corso; interrogare speech_status.");
  EXPECT_EQ(state.voices("qwen3_tts").error(), "Operazione speech in corso; riprovare al completamento.");
}

TEST(SpeechBackends, LockLeftByAnExceptionStaysBusy) {
  BackendState state(initial_status(Backend::Piper, "linux"));
  try {
    // held is destroyed during unwinding, yet the backend stays locked afterwards. An operation
    // cut short by an exception leaves the backend busy.
    auto held = state.try_operation();
    throw std::runtime_error("worker failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(state.try_operation().has_value());
}

}  // namespace
}  // namespace norva::speech
