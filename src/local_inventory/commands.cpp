/*
 * Builds the three worker commands for the local inventory and for image removal and rebuild, all
 * sharing one immutable Setup that holds the options and the mutation guard. Each handler reads
 * and checks its arguments when the command is invoked, looks up the states it needs in the
 * registry, and returns a Work closure that performs the scan, removal or rebuild later. The
 * closures keep raw pointers to LocalApplicationState and SpeechState, so the registry that owns
 * those states must outlive every pending Work.
 */
#include "local_inventory/commands.hpp"

#include <memory>

#include "local_apps/local_app.hpp"
#include "shell/command.hpp"
#include "speech/state.hpp"

namespace norva::local_inventory {
namespace {

using shell::Invocation;
using shell::Work;

// Shared by all three handlers through one shared_ptr, so each Work keeps the options alive after
// the table is built; `mutations` points at the caller's guard, which must outlive the commands.
struct Setup {
  InventoryOptions options;
  docker::DockerMutations* mutations;
};

}  // namespace

// The product's defaults: default InventoryOptions and the process-wide mutation guard.
std::vector<shell::Command> local_inventory_commands() {
  return local_inventory_commands(InventoryOptions{}, docker::docker_mutations());
}

std::vector<shell::Command> local_inventory_commands(InventoryOptions options, docker::DockerMutations& mutations) {
  auto setup = std::make_shared<const Setup>(Setup{std::move(options), &mutations});

  auto inventory = [setup](const Invocation& in) -> Result<Work> {
    auto data_dir = in.app.data_dir();
    return Work([setup, data_dir]() -> Result<Json> { return to_json(local_inventory(data_dir, setup->options)); });
  };

  auto remove = [setup](const Invocation& in) -> Result<Work> {
    NORVA_ARG(image_id, in.args.string("imageId"));
    // Refused before any Docker call: tags and short ids never name an identity.
    if (!immutable_id(image_id, true)) return fail(std::string(kImageIdRequired));
    // The states are looked up on the invocation side; the Work only dereferences the stored
    // pointers when it runs.
    auto* app = &in.states.get<local_apps::LocalApplicationState>();
    auto* speech = &in.states.get<speech::SpeechState>();
    return Work([setup, app, speech, image_id = std::move(image_id)]() -> Result<Json> {
      auto removed = remove_image(*app, *speech, image_id, setup->options, *setup->mutations);
      if (!removed) return fail(removed.error());
      // Success answers with JSON null; any failure carries the removal's own message.
      return Json(nullptr);
    });
  };

  auto update = [setup](const Invocation& in) -> Result<Work> {
    NORVA_ARG(backend, in.args.string("backend"));
    // An unusable backend fails here, before any lock is taken; update_image repeats the check for
    // other callers.
    if (auto reference = docker::image_ref(backend); !reference) return fail(reference.error());
    auto* app = &in.states.get<local_apps::LocalApplicationState>();
    auto* speech = &in.states.get<speech::SpeechState>();
    auto resource_dir = in.app.resource_dir();
    return Work([setup, app, speech, resource_dir, backend = std::move(backend)]() -> Result<Json> {
      return shell::answer(update_image(*app, *speech, resource_dir, backend, setup->options, *setup->mutations),
                           [](const docker::ImageEntry& e) { return docker::to_json(e); });
    });
  };

  return {
      shell::worker_command("local_inventory", "Inventario locale interrotto.", inventory),
      shell::worker_command("docker_image_remove", "Rimozione immagine interrotta.", remove),
      shell::worker_command("docker_image_update", "Aggiornamento immagine interrotto.", update),
  };
}

}  // namespace norva::local_inventory
