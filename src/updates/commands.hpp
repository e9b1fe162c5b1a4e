#pragma once
// The page's two update commands: update_check and update_install.
#include <vector>

#include "shell/dispatcher.hpp"

namespace norva::updates {

std::vector<shell::Command> updates_commands();

}  // namespace norva::updates
