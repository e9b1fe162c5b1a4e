#pragma once
// The speech state registered at start: one record and one operation lock per
// backend, and the operations the commands run (start, stop, install, status,
// voice read) plus what the image maintenance needs (try_operations,
// update_image).
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "docker/docker.hpp"
#include "speech/backend.hpp"
#include "speech/voices.hpp"

namespace norva::speech {

// The state of one backend, shared by every thread for the application's life.
class BackendState {
 public:
  // Holds `operation`: one operation, status refresh, voice read or image
  // maintenance at a time on this backend. Leaving by an exception poisons the
  // lock, and every later attempt is then refused as busy.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard();

   private:
    friend class BackendState;
    explicit Guard(BackendState* state);
    BackendState* state_;
    int exceptions_;
  };

  explicit BackendState(BackendStatus initial);
  BackendState(const BackendState&) = delete;
  BackendState& operator=(const BackendState&) = delete;

  // Never waits: nullopt when another holder has it (or it is poisoned).
  std::optional<Guard> try_operation();

  // The record, each call holding its lock only for a copy.
  void phase(std::string_view word);  // status = word, busy, no message
  BackendStatus store(BackendStatus status);
  BackendStatus snapshot() const;

 private:
  std::mutex operation_;
  std::atomic<bool> poisoned_{false};
  mutable std::mutex record_mutex_;
  BackendStatus record_;
};

struct StartAction {
  std::optional<std::string> model;  // already checked by model_for
  uint16_t port = 0;
};
struct StopAction {
  std::optional<std::string> expected_container_id;
};
struct InstallAction {
  std::string id;  // a Qwen model on qwen3_tts, a Piper voice on piper
};
using Action = std::variant<StartAction, StopAction, InstallAction>;

class SpeechState {
 public:
  // Both operation locks, piper's first; released when dropped.
  struct MaintenanceGuards {
    BackendState::Guard piper;
    BackendState::Guard qwen;
  };

  SpeechState();
  explicit SpeechState(SpeechOptions options, docker::DockerMutations& mutations = docker::docker_mutations());
  SpeechState(const SpeechState&) = delete;
  SpeechState& operator=(const SpeechState&) = delete;

  BackendState& backend(Backend b) { return b == Backend::Piper ? piper_ : qwen_; }
  const SpeechOptions& options() const { return options_; }

  // For the image removal and update: holds every speech operation, status
  // refresh and voice read off until dropped; refused with kMaintenanceBusy
  // while one runs.
  Result<MaintenanceGuards> try_operations();

  // Rebuilds the backend's image from its build context with "--pull" as an
  // exclusive Docker mutation (900 s). Touches no container or volume. The
  // caller proves it holds both operation locks by passing them.
  Status update_image(const MaintenanceGuards& held, const std::optional<std::filesystem::path>& resource_dir,
                      const docker::Docker& docker, std::string_view backend);

  // speech_start: backend "piper" or "qwen3_tts", optional model, optional port
  // (the backend's default when absent; 0 refused).
  Result<BackendStatus> start(const std::optional<std::filesystem::path>& resource_dir, std::string_view backend,
                              const std::optional<std::string>& model, std::optional<uint16_t> port);
  // speech_stop.
  Result<BackendStatus> stop(std::string_view backend, const std::optional<std::string>& expected_container_id);
  // speech_install_model (qwen3_tts) and speech_install_voice (piper): consent
  // first, then the allow-list, then the operation.
  Result<BackendStatus> install_model(const std::optional<std::filesystem::path>& resource_dir,
                                      const std::string& model_id, bool accept_license);
  Result<BackendStatus> install_voice(const std::optional<std::filesystem::path>& resource_dir,
                                      const std::string& voice_id, bool accept_license);
  // speech_status: both backends refreshed from Docker, or the recorded
  // snapshots at once while either is busy. Docker problems end up inside the
  // statuses, never as a failure.
  std::vector<BackendStatus> status();
  // speech_voices.
  Result<VoiceList> voices(std::string_view backend);

  // The operation runner behind start, stop and the installs.
  Result<BackendStatus> operate(const std::optional<std::filesystem::path>& resource_dir, const Action& action,
                                Backend backend);

 private:
  Result<BackendStatus> operate_locked(const std::optional<std::filesystem::path>& resource_dir, const Action& action,
                                       Backend backend);
  BackendStatus refresh_for_status(Backend backend);

  SpeechOptions options_;
  docker::DockerMutations& mutations_;
  BackendState piper_;
  BackendState qwen_;
};

Json to_json(const std::vector<BackendStatus>& statuses);

}  // namespace norva::speech
