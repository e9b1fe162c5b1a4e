#include "updates/commands.hpp"

#include "shell/command.hpp"
#include "updates/updates.hpp"

namespace norva::updates {
namespace {

using shell::Invocation;
using shell::Work;

Result<Work> update_check_command(const Invocation& in) {
  NORVA_ARG(cp_url, in.args.string("cpUrl"));
  NORVA_ARG(api_key, in.args.string("apiKey"));
  auto* state = &in.states.get<UpdateState>();
  std::string version = in.app.config().version;
  return Work([state, version = std::move(version), cp_url = std::move(cp_url),
               api_key = std::move(api_key)]() -> Result<Json> {
    auto info = update_check(*state, version, cp_url, api_key);
    if (!info) return fail(info.error());
    return to_json(*info);
  });
}

Result<Work> update_install_command(const Invocation& in) {
  auto* state = &in.states.get<UpdateState>();
  const shell::AppHandle* app = &in.app;
  return Work([state, app]() -> Result<Json> {
    auto done = update_install(*state, [app](const Progress& p) { app->emit(kProgressEvent, to_json(p)); });
    if (!done) return fail(done.error());
    return Json(nullptr);
  });
}

}  // namespace

std::vector<shell::Command> updates_commands() {
  // Both wait on the network (and install on a child process): their bodies
  // run on the blocking pool, so that a server that never answers holds one
  // worker of its own and no thread another command needs. A body that throws
  // still gives the generic message, as for any async command.
  return {shell::worker_command("update_check", "", update_check_command),
          shell::worker_command("update_install", "", update_install_command)};
}

}  // namespace norva::updates
