#pragma once
// The two local text-to-speech backends: who they are (names, image,
// containers, volume, models, voices), the hardware they need and the status
// record the page reads.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "docker/docker.hpp"

namespace norva::speech {

// --- messages shared by several parts of the subsystem -----------------------------

inline constexpr std::string_view kBackendNotAllowed = "Backend non consentito: usare piper o qwen3_tts.";
inline constexpr std::string_view kModelNotAllowed = "modelId non consentito per questo backend.";
// The gate's refusal for Qwen; also what a failed GPU check inside a container says.
inline constexpr std::string_view kQwenReason =
    "Qwen locale richiede Linux, NVIDIA Container Toolkit e runtime NVIDIA verificati, GPU con almeno 12 GiB (1.7b) "
    "o 8 GiB (0.6b) VRAM. Docker su Mac non supportato. Se non disponibile usare Cloud Resource (nessuna risorsa "
    "viene creata automaticamente).";
inline constexpr std::string_view kPiperReason =
    "Piper richiede Docker locale Linux/CPU con almeno 2 GiB RAM assegnata e verificata.";
inline constexpr std::string_view kMaintenanceBusy = "Operazione speech in corso; manutenzione immagini rifiutata.";

// --- the backends -------------------------------------------------------------------

enum class Backend { Piper, Qwen3Tts };

inline constexpr std::string_view kQwenModelLarge = "qwen3-tts-customvoice-1.7b";
inline constexpr std::string_view kQwenModelSmall = "qwen3-tts-customvoice-0.6b";
// The large model first wherever the models are listed.
inline constexpr std::string_view kQwenModels[] = {kQwenModelLarge, kQwenModelSmall};
inline constexpr std::string_view kPiperVoices[] = {"en_GB-alan-medium", "it_IT-paola-medium", "fr_FR-siwis-medium",
                                                    "en_US-lessac-medium", "it_IT-riccardo-x_low"};

struct BackendInfo {
  std::string_view wire;              // "piper" / "qwen3_tts"
  std::string_view image_ref;         // the image we build
  std::string_view container;         // the long-running service
  std::string_view manage_container;  // one-off management runs
  std::string_view volume;            // the data volume, mounted at /data
  std::string_view context_dir;       // build context under the resource directory
  uint16_t default_port;              // host port when the page names none
};

const BackendInfo& info(Backend backend);
// Exactly "piper" or "qwen3_tts" (byte comparison).
std::optional<Backend> parse_backend(std::string_view wire);
Result<Backend> backend_of(std::string_view wire);

// The model a backend runs: Qwen defaults to the large model and accepts the
// two identifiers; Piper takes none (even an empty one is refused).
Result<std::optional<std::string>> model_for(Backend backend, const std::optional<std::string>& requested);

// --- hardware and the gate ---------------------------------------------------------

// "linux" or "macos": the system this program runs on.
std::string running_os();

struct Hardware {
  std::string host_os = running_os();
  bool docker_local = false;
  std::optional<uint64_t> docker_ram_bytes;
  bool nvidia_runtime = false;
  bool nvidia_toolkit = false;
  std::optional<uint64_t> gpu0_vram_mib;
};

// Deadlines and programs that tests replace; the defaults are the product's.
struct SpeechOptions {
  docker::Options docker;
  std::chrono::milliseconds build_timeout{std::chrono::seconds(900)};
  std::chrono::milliseconds mutation_timeout{std::chrono::seconds(30)};  // volume create, stop, remove
  std::chrono::milliseconds restart_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds service_run_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds manage_status_timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds manage_install_timeout{std::chrono::seconds(1200)};
  std::chrono::milliseconds gpu_check_timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds voices_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds probe_timeout{std::chrono::seconds(30)};
  std::string nvidia_container_cli = "nvidia-container-cli";
  std::string nvidia_smi = "nvidia-smi";
  std::string host_os = running_os();
};

// Asks the daemon what it runs and, on a Linux host whose Linux daemon lists
// an "nvidia" runtime, asks the host's NVIDIA tools about the driver and GPU 0.
Result<Hardware> detect_hardware(const docker::Docker& docker, const SpeechOptions& options);

// Why this backend (and model) cannot run here; nullopt when it can.
std::optional<std::string> gate_reason(const Hardware& hardware, Backend backend,
                                       const std::optional<std::string>& model);

// --- the records the page reads --------------------------------------------------------

struct ModelStatus {
  std::string model_id;
  bool local_supported = false;
  std::optional<std::string> reason;
  std::optional<bool> installed;  // nullopt: not verified
};

struct VoiceStatus {
  std::string id;
  std::string name;
  std::string language;
  bool installed = false;
};

struct BackendStatus {
  std::string backend;
  std::optional<std::string> model_id;
  Hardware hardware;
  bool local_supported = false;
  std::optional<std::string> reason;
  bool installed = false;
  bool running = false;
  std::optional<std::string> url;
  std::string status = "unknown";
  bool busy = false;
  std::optional<std::string> message;
  std::vector<VoiceStatus> voices;
  std::vector<ModelStatus> models;
  bool inference_validated = false;  // no operation confirms a synthesis yet
};

// The gate for the record's own backend and model; for Qwen the models list is
// rebuilt in the fixed order, keeping what was known about each installation.
void support(BackendStatus& status);

// A fresh record: "unknown", nothing probed but the host's system, gate applied.
BackendStatus initial_status(Backend backend, const std::string& host_os = running_os());

Json to_json(const Hardware& hardware);
Json to_json(const VoiceStatus& voice);
Json to_json(const ModelStatus& model);
Json to_json(const BackendStatus& status);

}  // namespace norva::speech
