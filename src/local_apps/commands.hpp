#pragma once
// local_application_start, local_application_stop and local_application_status.
#include <vector>

#include "shell/dispatcher.hpp"

namespace norva::local_apps {

// The commands' table rows; they use LocalApplicationState from the registry.
std::vector<shell::Command> local_apps_commands();

}  // namespace norva::local_apps
