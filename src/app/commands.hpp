#pragma once
// The assembled application: its states, in registration order, and the command table.
#include <vector>

#include "shell/dispatcher.hpp"
#include "shell/registry.hpp"

namespace norva::app {

void register_states(shell::StateRegistry& registry);
std::vector<shell::Command> command_table();

}  // namespace norva::app
