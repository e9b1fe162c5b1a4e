/*
 * Chooses and judges the two local speech backends. Wire names map to a fixed BackendInfo each,
 * and model_for settles which Qwen model, if any, a request uses. detect_hardware fills a Hardware
 * from one templated docker info query, and from two host probes when a Linux daemon on a Linux
 * host has an nvidia runtime. gate_reason compares that Hardware with each backend's minimum.
 * support() stores the verdicts in a BackendStatus, which the to_json overloads turn into JSON.
 */
#include "speech/backend.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace norva::speech {
namespace {

constexpr std::string_view kHardwareQueryFailed = "Impossibile verificare hardware Docker locale.";
constexpr std::string_view kHardwareInvalid = "Metadati hardware Docker non validi.";

// A Go template for docker info that prints one JSON object with the daemon's OS type, total
// memory in bytes and runtime table.
constexpr std::string_view kHardwareTemplate =
    "{\"os\":{{json .OSType}},\"ram\":{{json .MemTotal}},\"runtimes\":{{json .Runtimes}}}";

constexpr uint64_t kPiperMinRam = 2147483648ULL;  // 2 GiB
// GPU memory floors in MiB: 12 GiB for the large Qwen model and 8 GiB for the small one.
constexpr uint64_t kQwenLargeVramMib = 12288;
constexpr uint64_t kQwenSmallVramMib = 8192;

constexpr BackendInfo kPiper{"piper",         "norva-speech:local", "norva-speech-local", "norva-speech-local-manage",
                             "norva-speech-data", "local-speech",    8789};
constexpr BackendInfo kQwen{"qwen3_tts",        "norva-qwen-tts:local", "norva-qwen-tts-local",
                            "norva-qwen-tts-local-manage", "norva-qwen-tts-data", "qwen-tts", 8790};

// An unsigned decimal number with an optional leading "+", nothing else.
std::optional<uint64_t> read_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // Twenty digits is the most an unsigned 64-bit value needs; "+42" gives 42, while "+", "-1" and
  // "4 2" give nothing.
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Rejects any step where v * 10 + d would pass UINT64_MAX, so "18446744073709551616" fails on
    // its last digit.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// One host probe; the output only when the program ran and succeeded.
std::optional<std::string> probe(const std::string& program, std::vector<std::string> args,
                                 const SpeechOptions& options) {
  docker::RunRequest r;
  r.command.program = program;
  r.command.args = std::move(args);
  r.command.env = process::Environment::inherited();
  r.timeout = options.probe_timeout;
  r.capture = true;
  r.message = std::string(kQwenReason);
  auto out = docker::execute_inner(r);
  // A failed run gives nothing, so the caller keeps the field's default.
  if (!out) return std::nullopt;
  return std::move(*out);
}

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_json(const std::optional<uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Every value other than Piper maps to the Qwen entry.
const BackendInfo& info(Backend backend) { return backend == Backend::Piper ? kPiper : kQwen; }

std::optional<Backend> parse_backend(std::string_view wire) {
  if (wire == kPiper.wire) return Backend::Piper;
  if (wire == kQwen.wire) return Backend::Qwen3Tts;
  return std::nullopt;
}

Result<Backend> backend_of(std::string_view wire) {
  if (auto b = parse_backend(wire)) return *b;
  return fail(std::string(kBackendNotAllowed));
}

Result<std::optional<std::string>> model_for(Backend backend, const std::optional<std::string>& requested) {
  // Piper takes no model, so naming one is refused; Qwen defaults to the large model and accepts
  // only the large or small id.
  if (backend == Backend::Piper) {
    if (requested) return fail(std::string(kModelNotAllowed));
    return std::optional<std::string>{};
  }
  if (!requested) return std::optional<std::string>{std::string(kQwenModelLarge)};
  if (*requested == kQwenModelLarge || *requested == kQwenModelSmall) return std::optional<std::string>{*requested};
  return fail(std::string(kModelNotAllowed));
}

std::string running_os() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

Result<Hardware> detect_hardware(const docker::Docker& docker, const SpeechOptions& options) {
  auto out = docker.query({"info", "--format", std::string(kHardwareTemplate)}, kHardwareQueryFailed);
  if (!out) return fail(out.error());
  // Text that is not JSON after trimming answers kHardwareInvalid, while valid JSON that is not an
  // object leaves every field but host_os at its default.
  Json j = parse_json(text::trim(*out));
  if (j.is_discarded()) return fail(std::string(kHardwareInvalid));

  Hardware hw;
  hw.host_os = options.host_os;
  if (j.is_object()) {
    auto os = j.find("os");
    hw.docker_local = os != j.end() && os->is_string() && os->get<std::string>() == "linux";
    auto ram = j.find("ram");
    // Negative memory is ignored rather than converted into a huge unsigned value.
    if (ram != j.end() && (ram->is_number_unsigned() || (ram->is_number_integer() && ram->get<int64_t>() >= 0)))
      hw.docker_ram_bytes = ram->get<uint64_t>();
    auto runtimes = j.find("runtimes");
    if (runtimes != j.end() && runtimes->is_object()) {
      auto nvidia = runtimes->find("nvidia");
      hw.nvidia_runtime = nvidia != runtimes->end() && nvidia->is_object();
    }
  }

  // The host tools only mean something for a Linux daemon on this Linux host.
  if (hw.nvidia_runtime && hw.host_os == "linux" && hw.docker_local) {
    if (auto cli = probe(options.nvidia_container_cli, {"info"}, options))
      hw.nvidia_toolkit =
          cli->find("NVRM version:") != std::string::npos && cli->find("CUDA version:") != std::string::npos;
    if (auto smi = probe(options.nvidia_smi, {"--id=0", "--query-gpu=memory.total", "--format=csv,noheader,nounits"},
                         options))
      hw.gpu0_vram_mib = read_u64(text::trim(*smi));
  }
  return hw;
}

std::optional<std::string> gate_reason(const Hardware& hw, Backend backend, const std::optional<std::string>& model) {
  if (backend == Backend::Qwen3Tts) {
    // Example: a 10240 MiB GPU passes for the small model, which needs 8192, but not for the large
    // model or for no model, which need 12288.
    const uint64_t needed = model && *model == kQwenModelSmall ? kQwenSmallVramMib : kQwenLargeVramMib;
    const bool ok = hw.host_os == "linux" && hw.docker_local && hw.nvidia_runtime && hw.nvidia_toolkit &&
                    hw.gpu0_vram_mib && *hw.gpu0_vram_mib >= needed;
    if (ok) return std::nullopt;
    return std::string(kQwenReason);
  }
  // Piper needs a local daemon with at least 2 GiB; host_os is not checked here.
  if (hw.docker_local && hw.docker_ram_bytes && *hw.docker_ram_bytes >= kPiperMinRam) return std::nullopt;
  return std::string(kPiperReason);
}

void support(BackendStatus& s) {
  const Backend backend = s.backend == kQwen.wire ? Backend::Qwen3Tts : Backend::Piper;
  s.reason = gate_reason(s.hardware, backend, s.model_id);
  s.local_supported = !s.reason;
  if (backend != Backend::Qwen3Tts) return;
  std::vector<ModelStatus> models;
  // The model list is rebuilt in kQwenModels order, keeping only the installed flag from an
  // earlier entry with the same id; ids not in kQwenModels are dropped.
  for (std::string_view id : kQwenModels) {
    ModelStatus m;
    m.model_id = std::string(id);
    m.reason = gate_reason(s.hardware, backend, m.model_id);
    m.local_supported = !m.reason;
    auto previous = std::find_if(s.models.begin(), s.models.end(), [&](const ModelStatus& p) { return p.model_id == id; });
    if (previous != s.models.end()) m.installed = previous->installed;
    models.push_back(std::move(m));
  }
  s.models = std::move(models);
}

BackendStatus initial_status(Backend backend, const std::string& host_os) {
  BackendStatus s;
  s.backend = std::string(info(backend).wire);
  // Only host_os is known here, so support() judges the other hardware fields at their defaults
  // until detection fills them.
  if (backend == Backend::Qwen3Tts) s.model_id = std::string(kQwenModelLarge);
  s.hardware.host_os = host_os;
  support(s);
  return s;
}

Json to_json(const Hardware& hw) {
  Json j = Json::object();
  j["host_os"] = hw.host_os;
  j["docker_local"] = hw.docker_local;
  j["docker_ram_bytes"] = optional_json(hw.docker_ram_bytes);
  j["nvidia_runtime"] = hw.nvidia_runtime;
  j["nvidia_toolkit"] = hw.nvidia_toolkit;
  j["gpu0_vram_mib"] = optional_json(hw.gpu0_vram_mib);
  return j;
}

Json to_json(const VoiceStatus& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["language"] = v.language;
  j["installed"] = v.installed;
  return j;
}

Json to_json(const ModelStatus& m) {
  Json j = Json::object();
  j["model_id"] = m.model_id;
  j["local_supported"] = m.local_supported;
  j["reason"] = optional_json(m.reason);
  j["installed"] = m.installed ? Json(*m.installed) : Json(nullptr);
  return j;
}

// Absent optionals become JSON null, and voices and models are always arrays, empty when there are
// none.
Json to_json(const BackendStatus& s) {
  Json j = Json::object();
  j["backend"] = s.backend;
  j["model_id"] = optional_json(s.model_id);
  j["hardware"] = to_json(s.hardware);
  j["local_supported"] = s.local_supported;
  j["reason"] = optional_json(s.reason);
  j["installed"] = s.installed;
  j["running"] = s.running;
  j["url"] = optional_json(s.url);
  j["status"] = s.status;
  j["busy"] = s.busy;
  j["message"] = optional_json(s.message);
  Json voices = Json::array();
  for (const auto& v : s.voices) voices.push_back(to_json(v));
  j["voices"] = std::move(voices);
  Json models = Json::array();
  for (const auto& m : s.models) models.push_back(to_json(m));
  j["models"] = std::move(models);
  j["inference_validated"] = s.inference_validated;
  return j;
}

}  // namespace norva::speech
