#pragma once
// What the local Docker daemon holds, each container and image marked as ours
// or not, and the two maintenance operations on our own images: removal of an
// unused one and rebuild. The inventory is all-or-nothing; the maintenance
// re-checks ownership right before it mutates.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "docker/docker.hpp"
#include "local_inventory/host.hpp"

namespace norva::local_apps {
class LocalApplicationState;
}
namespace norva::speech {
class SpeechState;
}

namespace norva::local_inventory {

inline constexpr std::string_view kImageIdRequired =
    "Richiesto imageId immutabile completo sha256, non un tag o ID abbreviato.";
inline constexpr std::string_view kInventoryTimeout = "Timeout inventario Docker; dati incompleti non utilizzati.";
inline constexpr std::string_view kContainerInventoryInvalid =
    "Inventario container non valido o oltre il limite di 256 elementi.";
inline constexpr std::string_view kInventoryLimit =
    "Inventario Docker oltre il limite di 256 elementi per tipo; nessuna modifica eseguita.";
inline constexpr std::string_view kImageReadOnly =
    "Immagine in sola lettura: ownership Norva non verificata, label in conflitto o tag estranei.";
inline constexpr std::string_view kImageReferenced =
    "Immagine referenziata da un container, anche fermato; rimozione rifiutata.";
inline constexpr std::string_view kRemoveRefused =
    "Rimozione immagine rifiutata da Docker: verificare riferimenti/tag concorrenti; nessun force, prune o volume "
    "rimosso.";
inline constexpr std::string_view kNoImageAfterBuild = "Build completata senza immagine locale verificabile.";

inline constexpr size_t kItemLimit = 256;

struct ContainerEntry {
  std::string id;
  std::string name;
  std::string image_id;
  std::string image_ref;
  std::string status;
  bool running = false;
  bool managed = false;
  std::optional<std::string> backend;
  std::string ports;
};

struct DockerInventory {
  bool available = false;
  std::optional<std::string> error;
  std::optional<uint64_t> ram_total_bytes;
  std::optional<uint64_t> disk_available_bytes;  // reserved: never probed
  std::vector<ContainerEntry> containers;        // sorted by id
  std::vector<docker::ImageEntry> images;        // in the daemon's order
};

struct LocalInventory {
  HostInventory host;
  DockerInventory docker;
};

Json to_json(const ContainerEntry& c);
Json to_json(const DockerInventory& d);
Json to_json(const LocalInventory& inv);

// Deadlines, the width of the parallel inspections and the host probes; the
// defaults are the product's.
struct InventoryOptions {
  docker::Options docker;
  std::chrono::milliseconds scan_deadline{std::chrono::seconds(30)};
  std::chrono::milliseconds remove_timeout{std::chrono::seconds(30)};
  // Inspections in flight at once; 1 runs them one after another.
  size_t parallelism = 8;
  HostProbes host;
};

using Clock = std::chrono::steady_clock;

// A full id: "sha256:" + 64 lower-case hex digits with the prefix, the 64 digits alone without.
bool immutable_id(std::string_view text, bool with_prefix);

enum class IdKind { Images, Containers };

// Every id of that kind, distinct, in Docker's order; at most kItemLimit.
Result<std::vector<std::string>> list_ids(const docker::Docker& docker, IdKind kind);

// Every container, inspected and sorted by id, within the deadline.
Result<std::vector<ContainerEntry>> containers(const docker::Docker& docker, Clock::time_point deadline,
                                               size_t parallelism);

// Never fails: Docker trouble is in `available` and `error`.
DockerInventory docker_inventory(const InventoryOptions& options = {});

// local_inventory: the host (measured on inventory_dir(data_dir)) and Docker.
LocalInventory local_inventory(const std::optional<std::filesystem::path>& data_dir,
                               const InventoryOptions& options = {});

// docker_image_remove, once the id passed immutable_id: our unused image,
// never forced or pruned. Holds the local application's and both speech
// operation locks throughout.
Status remove_image(local_apps::LocalApplicationState& app, speech::SpeechState& speech, const std::string& image_id,
                    const InventoryOptions& options = {},
                    docker::DockerMutations& mutations = docker::docker_mutations());

// docker_image_update, once the backend passed image_ref: rebuilds our image
// for the backend and answers its entry. Touches no container.
Result<docker::ImageEntry> update_image(local_apps::LocalApplicationState& app, speech::SpeechState& speech,
                                        const std::optional<std::filesystem::path>& resource_dir,
                                        const std::string& backend, const InventoryOptions& options = {},
                                        docker::DockerMutations& mutations = docker::docker_mutations());

}  // namespace norva::local_inventory
