#pragma once
// The speech backends' Docker layer: finding and proving our containers, the
// argument lists of builds and runs, the data volumes, stop and removal, the
// management tool inside the image, the GPU check and the refresh of a status
// from what Docker shows. Every call goes through src/docker/.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "docker/docker.hpp"
#include "speech/backend.hpp"

namespace norva::speech {

// Where a speech call runs: the verified endpoint, our deadlines, the guard.
struct DockerSite {
  const docker::Docker& docker;
  const SpeechOptions& options;
  docker::DockerMutations& mutations;
};

// One speech container as Docker describes it. Labels that Docker reports as
// empty text are read as absent: we never set one empty.
struct Container {
  std::string id;
  std::optional<std::string> owner;        // ai.norva.local-speech
  std::optional<std::string> other_owner;  // ai.norva.local-application
  std::optional<std::string> model;        // ai.norva.speech-model
  bool running = false;
  std::string status;
  Json ports;  // the configured port bindings, as given
  std::string image_id;
  std::optional<std::string> runtime_hash;  // ai.norva.speech-runtime
  std::vector<std::string> env;

  // Ours and this backend's: a full id, our speech label with its name, no
  // local-application label.
  Status owned(Backend backend) const;
  // The host port of the one binding 127.0.0.1 -> 8789/tcp; nothing otherwise.
  std::optional<uint16_t> port() const;
  // Fit for reuse by a start with this model, port and image.
  bool matches(Backend backend, const std::optional<std::string>& model, uint16_t port,
               const std::optional<std::string>& image_id) const;
};

// Reads the inspection output; nullopt when it is not a container record.
std::optional<Container> parse_container(std::string_view output);

// The container named `name`, proven to be this backend's; nothing when absent.
Result<std::optional<Container>> container(const DockerSite& site, Backend backend, std::string_view name);

// The bytes hashed for the runtime label, and the label itself (16 hex digits).
std::string runtime_hash_input(Backend backend, const std::optional<std::string>& model, uint16_t port);
std::string runtime_hash(Backend backend, const std::optional<std::string>& model, uint16_t port);

// The environment we give a speech container, in order, and the prefixes under
// which no other variable may exist.
docker::EnvPairs expected_env(Backend backend, const std::optional<std::string>& model);
const std::vector<std::string>& controlled_prefixes();

struct RunParams {
  Backend backend = Backend::Piper;
  std::string image_id;
  std::optional<std::string> model;
  bool service = false;      // the long-running service, else a one-off management run
  uint16_t port = 0;         // host port, service only
  bool data_volume = false;  // mount the data volume, else a tiny read-only scratch area
  bool network = false;      // downloads allowed (install runs only)
};

// The client arguments after `--host <host>`.
std::vector<std::string> run_args(const RunParams& params);

// The build context under the resource directory; it must hold a regular Dockerfile.
Result<std::filesystem::path> build_context(const std::optional<std::filesystem::path>& resource_dir, Backend backend);
std::vector<std::string> build_args(Backend backend, const std::filesystem::path& context);
// The build (or, with `pull`, the rebuild of an update) as an exclusive mutation.
Status build_image(const DockerSite& site, Backend backend, const std::filesystem::path& context, bool pull,
                   std::string_view message);

// The data volume exists and carries our label (a foreign one fails).
Result<bool> volume_exists(const DockerSite& site, Backend backend);
Status create_volume(const DockerSite& site, Backend backend);

// Runs a container under `name`; on failure a container left under that name is
// removed by force.
Result<std::string> execute_container(const DockerSite& site, Backend backend, std::string_view name,
                                      const docker::Invocation& command, std::chrono::milliseconds timeout);

Status remove(const DockerSite& site, Backend backend, const Container& container, bool force);

// Stops and removes the service container (only it, and only when it still has
// `expected_id`), or without an expected id also a leftover management container.
Status stop(const DockerSite& site, Backend backend, const std::optional<std::string>& expected_id);

// The module and arguments of the management tool after "python".
Result<std::vector<std::string>> manage_args(Backend backend, const std::optional<std::string>& model,
                                             const std::optional<std::string>& voice, bool install);
// Runs the management tool in a one-off container; its one JSON document.
Result<Json> manage(const DockerSite& site, Backend backend, const std::optional<std::string>& model,
                    const std::optional<std::string>& voice, bool install);

// GPU 0's memory in MiB as seen from inside a Qwen container; too little for
// the model fails with the Qwen reason.
Result<uint64_t> verify_gpu(const DockerSite& site, const std::string& model);

// Updates installed / running / url / status (and with `verify` the models and
// voices the management tool reports) from Docker.
Status refresh(const DockerSite& site, Backend backend, BackendStatus& status, bool verify);

}  // namespace norva::speech
