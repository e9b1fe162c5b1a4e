#pragma once
// coding_apps_status and coding_app_install.
#include <vector>

#include "shell/dispatcher.hpp"

namespace norva::coding_apps {

std::vector<shell::Command> coding_apps_commands();

}  // namespace norva::coding_apps
