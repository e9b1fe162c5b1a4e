/*
 * Exposes two shell worker commands over the coding-tools state. Each handler checks its arguments
 * and resolves the tool root before any work exists, then returns a Work closure that holds the
 * shared CodingAppsState by pointer and the root by value. When the closure runs, it builds a
 * fresh SystemCli and Context and hands off to statuses or install. An exception escaping the
 * install work marks that tool's slot as failed.
 */
#include "coding_apps/commands.hpp"

#include <filesystem>
#include <system_error>

#include "coding_apps/messages.hpp"
#include "coding_apps/operations.hpp"
#include "shell/command.hpp"

namespace norva::coding_apps {
namespace {

using shell::Invocation;
using shell::Work;

constexpr const char* kStatusWorkerFailure = "Lettura stato coding apps non riuscita.";
constexpr const char* kInstallWorkerFailure = "Worker installazione interrotto; verificare manualmente.";
constexpr const char* kNotAllowed = "App non inclusa nell'allowlist.";

// coding-tools in the data directory, with links in the part that exists
// resolved: receipts and metadata are accepted only at their canonical paths.
Result<std::filesystem::path> tool_root(const Invocation& in) {
  const auto& data = in.app.data_dir();
  if (!data) return fail(msg::kAppDataUnavailable);
  std::error_code ec;
  // weakly_canonical resolves links only in the part of the path that exists, so a data directory
  // whose tail is missing still yields a path; an error or a relative result refuses the command
  // instead of working under an unexpected root.
  auto resolved = std::filesystem::weakly_canonical(*data, ec);
  if (ec || !resolved.is_absolute()) return fail(msg::kAppDataUnavailable);
  return resolved / "coding-tools";
}

Result<Work> coding_apps_status(const Invocation& in) {
  NORVA_ARG(root, tool_root(in));
  auto* state = &in.states.get<CodingAppsState>();
  return Work([state, root]() -> Result<Json> {
    SystemCli cli(state->options());
    const Context ctx{cli, root, state->options()};
    return to_json(statuses(ctx, *state));
  });
}

Result<Work> coding_app_install(const Invocation& in) {
  NORVA_ARG(app_id, in.args.string("appId"));
  NORVA_ARG(accept_terms, in.args.boolean("acceptTerms"));
  auto app = app_by_id(app_id);
  if (!app) return fail(kNotAllowed);
  NORVA_ARG(root, tool_root(in));
  auto* state = &in.states.get<CodingAppsState>();
  return Work([state, root, app = *app, accept_terms]() -> Result<Json> {
    // The slot is taken before the try so the catch can still record on it an "error" status that
    // later install and refresh calls keep.
    Slot& slot = state->slot(app);
    try {
      SystemCli cli(state->options());
      const Context ctx{cli, root, state->options()};
      return to_json(install(ctx, app, slot, accept_terms));
    } catch (...) {
      // The outcome is unknown: the slot says so until the application restarts.
      slot.set(slot.get().failure(kInstallWorkerFailure));
      return fail(kInstallWorkerFailure);
    }
  });
}

}  // namespace

std::vector<shell::Command> coding_apps_commands() {
  return {
      shell::worker_command("coding_apps_status", kStatusWorkerFailure, coding_apps_status),
      shell::worker_command("coding_app_install", kInstallWorkerFailure, coding_app_install),
  };
}

}  // namespace norva::coding_apps
