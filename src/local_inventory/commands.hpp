#pragma once
// local_inventory, docker_image_remove and docker_image_update.
#include <vector>

#include "docker/docker.hpp"
#include "local_inventory/inventory.hpp"
#include "shell/dispatcher.hpp"

namespace norva::local_inventory {

// The commands' table rows; the maintenance uses LocalApplicationState and
// SpeechState from the registry.
std::vector<shell::Command> local_inventory_commands();

// The same rows with other deadlines, probes or guard (tests, benchmarks).
std::vector<shell::Command> local_inventory_commands(InventoryOptions options, docker::DockerMutations& mutations);

}  // namespace norva::local_inventory
