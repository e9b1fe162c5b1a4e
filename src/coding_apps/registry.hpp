#pragma once
// The four coding tools the application knows, and the status record the page
// shows for each.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace norva::coding_apps {

// Registry order, which is also the order of the status list.
enum class AppId : std::size_t { OpenCode = 0, Aider = 1, Continue = 2, Cline = 3 };
inline constexpr std::size_t kAppCount = 4;
inline constexpr std::array<AppId, kAppCount> kApps{AppId::OpenCode, AppId::Aider, AppId::Continue, AppId::Cline};

struct AppInfo {
  std::string_view id;
  std::string_view name;
  std::string_view target_version;  // exact
  std::string_view extension;       // VS Code extension id; empty for command-line tools
  unsigned min_vscode_minor = 0;    // with major version 1
};

const AppInfo& info(AppId app);
inline bool is_extension(AppId app) { return !info(app).extension.empty(); }
// Exact, case-sensitive: only the registry's own ids.
std::optional<AppId> app_by_id(std::string_view id);

struct CodingAppStatus {
  std::string id;
  std::string name;
  std::string target_version;
  bool installed = false;
  std::optional<std::string> installed_version;
  std::optional<std::string> source;  // "managed" or "external"
  bool installable = false;
  std::optional<std::string> reason;
  std::optional<std::string> command;
  bool busy = false;
  std::string status;

  // Registry fields, "checking", nothing else.
  static CodingAppStatus initial(AppId app);
  // Registry fields, "blocked" with the message, nothing else.
  static CodingAppStatus blocked(AppId app, std::string message);
  // The same record turned into a failure: not installable, not busy, "error", the message.
  CodingAppStatus failure(std::string message) const;

  bool operator==(const CodingAppStatus&) const = default;
};

Json to_json(const CodingAppStatus& status);
Json to_json(const std::vector<CodingAppStatus>& statuses);

}  // namespace norva::coding_apps
