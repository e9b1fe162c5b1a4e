/*
 * Builds the two worker commands for agent environments. Each prepare function decodes its
 * arguments from the invocation, then returns a Work closure that later calls
 * AgentEnvironmentsState::dispatch with the resource directory, agent id, target and a Mode, and
 * converts the resulting status to JSON. Both commands share kInterrupted as the worker failure
 * message. If the worker cannot run at all, they answer a status with an empty agent id and a
 * local target instead.
 */
#include "agent_environments/commands.hpp"

#include "agent_environments/messages.hpp"
#include "agent_environments/operations.hpp"
#include "shell/command.hpp"

namespace norva::agent_environments {
namespace {

using shell::Invocation;
using shell::Work;

// The state is captured as a raw pointer, so the registry entry must outlive the Work. The
// resource directory is read and copied here, at prepare time, not when the work runs.
Work run(const Invocation& in, std::string agent_id, Target target, Mode mode) {
  const auto* state = &in.states.get<AgentEnvironmentsState>();
  auto resource_dir = in.app.resource_dir();
  // Agent id and target are moved into the closure, so the Work owns its arguments and does not
  // depend on the Invocation after prepare returns.
  return Work([state, resource_dir, agent_id = std::move(agent_id), target = std::move(target), mode]() -> Result<Json> {
    return to_json(state->dispatch(resource_dir, agent_id, target, mode));
  });
}

// Arguments are decoded in the order agentId, target, acceptTerms. A false acceptTerms does not
// reject the call; it selects Mode::InstallWithoutConsent, so dispatch decides what an unconsented
// install answers.
Result<Work> agent_environment_install(const Invocation& in) {
  NORVA_ARG(agent_id, in.args.string("agentId"));
  NORVA_ARG(target, in.args.required("target", parse_target));
  NORVA_ARG(accept, in.args.boolean("acceptTerms"));
  return run(in, std::move(agent_id), std::move(target), accept ? Mode::Install : Mode::InstallWithoutConsent);
}

// Same decoding as install minus acceptTerms; the mode is always Mode::Status.
Result<Work> agent_environment_status(const Invocation& in) {
  NORVA_ARG(agent_id, in.args.string("agentId"));
  NORVA_ARG(target, in.args.required("target", parse_target));
  return run(in, std::move(agent_id), std::move(target), Mode::Status);
}

// Only when the worker could not run at all (the request itself catches what
// it throws): the call's agent and target are not known here.
Json worker_failed() {
  // Empty agent id and Target::local() are placeholders, because worker_failed takes no arguments
  // and cannot see the call's own values.
  return to_json(AgentEnvironmentStatus::fresh("", Target::local()).failure(kInterrupted));
}

// Every command here goes through this wrapper, so all of them share kInterrupted as the failure
// text and worker_failed as the failure value.
shell::Command command(const char* name, std::function<Result<Work>(const Invocation&)> prepare) {
  shell::Command c = shell::worker_command(name, std::string(kInterrupted), std::move(prepare));
  c.worker_failure_value = worker_failed;
  return c;
}

}  // namespace

// Install and status are the only rows; both are built by command() above.
std::vector<shell::Command> agent_environments_commands() {
  return {
      command("agent_environment_install", agent_environment_install),
      command("agent_environment_status", agent_environment_status),
  };
}

}  // namespace norva::agent_environments
