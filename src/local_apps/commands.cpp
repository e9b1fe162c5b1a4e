/*
 * Registers three worker commands that drive the shared LocalApplicationState. Each handler reads
 * its arguments when it is invoked and returns a Work closure. The closure, not the handler, calls
 * start, stop or status on the state and converts the resulting status to JSON. The state is
 * captured by pointer, so it must outlive the queued work.
 */
#include "local_apps/commands.hpp"

#include "local_apps/local_app.hpp"
#include "shell/command.hpp"

namespace norva::local_apps {
namespace {

using shell::Invocation;
using shell::Work;

// The config is parsed here, so a malformed argument fails before any work is queued. resource_dir
// is captured by value, so the closure does not depend on the invocation.
Result<Work> local_application_start(const Invocation& in) {
  NORVA_ARG(config, in.args.required("config", parse_config));
  auto* state = &in.states.get<LocalApplicationState>();
  auto resource_dir = in.app.resource_dir();
  return Work([state, config = std::move(config), resource_dir]() -> Result<Json> {
    return shell::answer(state->start(config, resource_dir), [](const auto& s) { return to_json(s); });
  });
}

// When the optional id is present, stop refuses unless it names the current container.
Result<Work> local_application_stop(const Invocation& in) {
  NORVA_ARG(expected, in.args.opt_string("expectedContainerId"));
  auto* state = &in.states.get<LocalApplicationState>();
  return Work([state, expected = std::move(expected)]() -> Result<Json> {
    return shell::answer(state->stop(expected), [](const auto& s) { return to_json(s); });
  });
}

Result<Work> local_application_status(const Invocation& in) {
  auto* state = &in.states.get<LocalApplicationState>();
  return Work([state]() -> Result<Json> {
    return shell::answer(state->status(), [](const auto& s) { return to_json(s); });
  });
}

}  // namespace

std::vector<shell::Command> local_apps_commands() {
  return {
      shell::worker_command("local_application_start", "Operazione Docker locale interrotta.",
                            local_application_start),
      shell::worker_command("local_application_stop", "Arresto Docker locale interrotto.", local_application_stop),
      shell::worker_command("local_application_status", "Verifica Docker locale interrotta.",
                            local_application_status),
  };
}

}  // namespace norva::local_apps
