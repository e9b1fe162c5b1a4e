/*
 * Holds the fixed table of the four tools and the helpers for their status records. info indexes
 * the table by the numeric value of AppId, so rows must stay in enum order; app_by_id scans kApps
 * for an exact id. The status helpers start from the registry fields, and to_json turns records
 * into the JSON the commands return.
 */
#include "coding_apps/registry.hpp"

namespace norva::coding_apps {
namespace {

// Each row holds: id, name, exact target version, extension id (empty for command-line tools) and
// the minimum minor version under VS Code major 1.
constexpr std::array<AppInfo, kAppCount> kRegistry{{
    {"opencode", "OpenCode", "1.18.29", "", 0},
    {"aider", "Aider", "0.86.2", "", 0},
    {"continue", "Continue", "2.0.0", "Continue.continue", 70},
    {"cline", "Cline", "4.1.17", "saoudrizwan.claude-dev", 101},
}};

}  // namespace

const AppInfo& info(AppId app) { return kRegistry[static_cast<std::size_t>(app)]; }

std::optional<AppId> app_by_id(std::string_view id) {
  for (AppId app : kApps)
    if (info(app).id == id) return app;
  return std::nullopt;
}

CodingAppStatus CodingAppStatus::initial(AppId app) {
  const AppInfo& i = info(app);
  CodingAppStatus s;
  s.id = i.id;
  s.name = i.name;
  s.target_version = i.target_version;
  s.status = "checking";
  return s;
}

CodingAppStatus CodingAppStatus::blocked(AppId app, std::string message) {
  CodingAppStatus s = initial(app);
  s.status = "blocked";
  s.reason = std::move(message);
  return s;
}

CodingAppStatus CodingAppStatus::failure(std::string message) const {
  CodingAppStatus s = *this;
  s.installable = false;
  s.busy = false;
  s.status = "error";
  s.reason = std::move(message);
  return s;
}

Json to_json(const CodingAppStatus& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["target_version"] = s.target_version;
  j["installed"] = s.installed;
  if (s.installed_version) j["installed_version"] = *s.installed_version;
  // source is always written, as null when unknown, while the other optional fields are left out
  // when empty.
  j["source"] = s.source ? Json(*s.source) : Json(nullptr);
  j["installable"] = s.installable;
  if (s.reason) j["reason"] = *s.reason;
  if (s.command) j["command"] = *s.command;
  j["busy"] = s.busy;
  j["status"] = s.status;
  return j;
}

Json to_json(const std::vector<CodingAppStatus>& statuses) {
  Json a = Json::array();
  for (const auto& s : statuses) a.push_back(to_json(s));
  return a;
}

}  // namespace norva::coding_apps
