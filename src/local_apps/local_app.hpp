#pragma once
// The local application "video-sales-agent": one owned container on the
// loopback, built from the resource directory, started, reused, recreated and
// stopped under one non-blocking operation lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "docker/docker.hpp"
#include "local_apps/config.hpp"

namespace norva::local_apps {

inline constexpr std::string_view kImageRef = "norva-video-sales-agent:local";
inline constexpr std::string_view kContainerName = "norva-video-sales-agent-local";
inline constexpr std::string_view kVolume = "norva-video-sales-agent-data";
inline constexpr std::string_view kContainerPort = "8765/tcp";

// Image maintenance refused while a start or stop runs.
inline constexpr std::string_view kMaintenanceBusy = "Operazione locale in corso; manutenzione immagini rifiutata.";

struct LocalApplicationStatus {
  bool installed = false;
  bool running = false;
  std::string status;
  std::optional<std::string> url;
  std::optional<std::string> message;
  bool inference_validated = false;
};

// { installed, running, status, url, message, inference_validated }
Json to_json(const LocalApplicationStatus& status);

struct PortBinding {
  std::string host_ip;
  std::string host_port;
};

// The inspected container.
struct ContainerInfo {
  std::string id;
  std::optional<std::string> owner;        // ai.norva.local-application
  std::optional<std::string> other_owner;  // ai.norva.local-speech
  bool running = false;
  std::string status;
  int32_t exit_code = 0;
  std::optional<std::map<std::string, std::vector<PortBinding>>> ports;
  std::string image_id;
  std::vector<std::string> env;

  // Carries our label and no speech label.
  Status ensure_owned() const;
  // The host port of the one binding 127.0.0.1 -> 8765/tcp; anything else is unsafe.
  Result<uint16_t> local_port() const;
  // Owned, from `image`, on `port`, with exactly the expected VSA_ environment.
  bool matches(uint16_t port, const docker::EnvPairs& vsa_env, const std::optional<std::string>& image) const;
};

// Reads the inspection output; nullopt when it is not a container record.
std::optional<ContainerInfo> parse_container(std::string_view output);

// The build context; its Dockerfile must be a regular file.
Result<std::filesystem::path> build_context(const std::optional<std::filesystem::path>& resource_dir);

// The client invocations of this application.
docker::Invocation build_command(const docker::Docker& docker, const std::filesystem::path& context, bool pull);
docker::Invocation run_command(const docker::Docker& docker, std::string_view image_id, uint16_t port,
                               const docker::EnvPairs& env);
Result<docker::Invocation> owned_command(const docker::Docker& docker, const ContainerInfo& container,
                                         const std::vector<std::string>& words);

// Our container by name: none, the owned record, or a failure.
Result<std::optional<ContainerInfo>> container(const docker::Docker& docker);

// Deadlines and the start's settle time; the defaults are the product's.
struct LocalAppOptions {
  docker::Options docker;
  std::chrono::milliseconds build_timeout{std::chrono::seconds(900)};
  std::chrono::milliseconds run_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds stop_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds remove_timeout{std::chrono::seconds(20)};
  std::chrono::milliseconds settle{200};
};

class LocalApplicationState {
 public:
  // Held for a whole start, stop, refresh or image maintenance. Leaving by an
  // exception poisons the lock: every later attempt is then busy.
  class OperationGuard {
   public:
    OperationGuard(OperationGuard&& other) noexcept;
    OperationGuard& operator=(OperationGuard&&) = delete;
    OperationGuard(const OperationGuard&) = delete;
    ~OperationGuard();

   private:
    friend class LocalApplicationState;
    explicit OperationGuard(LocalApplicationState* state);
    LocalApplicationState* state_;
    int exceptions_;
  };

  LocalApplicationState();
  explicit LocalApplicationState(LocalAppOptions options,
                                 docker::DockerMutations& mutations = docker::docker_mutations());
  LocalApplicationState(const LocalApplicationState&) = delete;
  LocalApplicationState& operator=(const LocalApplicationState&) = delete;

  // For the image maintenance: the held lock, or kMaintenanceBusy.
  Result<OperationGuard> try_operation();

  // Sets the status word and message of the stored record, keeping the rest.
  void phase(std::string_view status, std::string_view message);
  LocalApplicationStatus store(LocalApplicationStatus status);
  LocalApplicationStatus snapshot() const;

  // local_application_start / _stop / _status.
  Result<LocalApplicationStatus> start(const LocalApplicationConfig& config,
                                       const std::optional<std::filesystem::path>& resource_dir);
  Result<LocalApplicationStatus> stop(const std::optional<std::string>& expected_container_id);
  Result<LocalApplicationStatus> status();

  // Rebuilds the image with --pull as an exclusive mutation; starts nothing.
  // The caller holds the operation lock (try_operation).
  Status update_image(const OperationGuard& held, const docker::Docker& docker,
                      const std::optional<std::filesystem::path>& resource_dir);

 private:
  std::optional<OperationGuard> try_lock();
  Result<LocalApplicationStatus> derive(const docker::Docker& docker) const;
  Result<LocalApplicationStatus> start_locked(const LocalApplicationConfig& config,
                                              const std::optional<std::filesystem::path>& resource_dir);
  Result<LocalApplicationStatus> stop_locked(const std::optional<std::string>& expected_container_id);
  Status remove(const docker::Docker& docker, const ContainerInfo& c);

  LocalAppOptions options_;
  docker::DockerMutations& mutations_;
  mutable std::mutex status_mutex_;
  LocalApplicationStatus status_;
  std::mutex operation_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace norva::local_apps
