#pragma once
// Values fixed when the application is built.
#include <string_view>

namespace norva::coding_apps {

// The npm registry address OpenCode is installed from (passed as --registry=).
std::string_view npm_registry();

}  // namespace norva::coding_apps
