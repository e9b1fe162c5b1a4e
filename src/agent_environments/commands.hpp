#pragma once
// agent_environment_install and agent_environment_status.
#include <vector>

#include "shell/dispatcher.hpp"

namespace norva::agent_environments {

// The commands' table rows; they use AgentEnvironmentsState from the registry.
// Apart from argument decoding they always answer an AgentEnvironmentStatus.
std::vector<shell::Command> agent_environments_commands();

}  // namespace norva::agent_environments
