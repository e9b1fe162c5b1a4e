/*
 * Builds the shared state: an unset npm registry takes the build's setting, and each tool's slot
 * starts with its initial status.
 */
#include "coding_apps/state.hpp"

#include "coding_apps/settings.hpp"

namespace norva::coding_apps {

CodingAppsState::CodingAppsState() : CodingAppsState(CodingAppsOptions{}) {}

CodingAppsState::CodingAppsState(CodingAppsOptions options) : options_(std::move(options)) {
  if (options_.npm_registry.empty()) options_.npm_registry = std::string(npm_registry());
  for (AppId app : kApps) slot(app).set(CodingAppStatus::initial(app));
}

}  // namespace norva::coding_apps
