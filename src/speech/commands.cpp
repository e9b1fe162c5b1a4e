/*
 * Turns the six speech commands into work for the shell's dispatcher. Each handler reads its
 * arguments with NORVA_ARG, takes a pointer to the SpeechState kept in the invocation's state
 * registry and returns a Work closure that calls the matching SpeechState method later and
 * converts its result with shell::answer. The closure holds its own copies of the arguments and of
 * the resource directory, so it does not refer back to the Invocation once it has been built.
 */
#include "speech/commands.hpp"

#include "shell/command.hpp"
#include "speech/state.hpp"

namespace norva::speech {
namespace {

using shell::Invocation;
using shell::Work;

// Passed to worker_command in speech_commands: status and voices each have their own message,
// while the four commands that change things share the operation one.
constexpr const char* kStatusInterrupted = "Verifica speech interrotta.";
constexpr const char* kOperationInterrupted = "Operazione speech interrotta.";
constexpr const char* kVoicesInterrupted = "Lettura voci speech interrotta.";

// A named, non-overloaded wrapper, because to_json is an overload set and cannot be passed as a
// deduced callable to shell::answer.
Json status_json(const BackendStatus& s) { return to_json(s); }

Result<Work> speech_status(const Invocation& in) {
  auto* state = &in.states.get<SpeechState>();
  return Work([state]() -> Result<Json> { return to_json(state->status()); });
}

Result<Work> speech_start(const Invocation& in) {
  NORVA_ARG(backend, in.args.string("backend"));
  NORVA_ARG(model, in.args.opt_string("modelId"));
  NORVA_ARG(port, in.args.opt_u16("port"));
  auto* state = &in.states.get<SpeechState>();
  auto resources = in.app.resource_dir();
  // backend and model are moved into the closure and port is copied; the resource directory is
  // read when the command is dispatched, not when the work runs.
  return Work([state, resources, backend = std::move(backend), model = std::move(model), port]() -> Result<Json> {
    return shell::answer(state->start(resources, backend, model, port), status_json);
  });
}

Result<Work> speech_stop(const Invocation& in) {
  NORVA_ARG(backend, in.args.string("backend"));
  NORVA_ARG(expected, in.args.opt_string("expectedContainerId"));
  auto* state = &in.states.get<SpeechState>();
  return Work([state, backend = std::move(backend), expected = std::move(expected)]() -> Result<Json> {
    return shell::answer(state->stop(backend, expected), status_json);
  });
}

Result<Work> speech_voices(const Invocation& in) {
  NORVA_ARG(backend, in.args.string("backend"));
  auto* state = &in.states.get<SpeechState>();
  return Work([state, backend = std::move(backend)]() -> Result<Json> {
    // The lambda picks the VoiceList overload of to_json, for the same reason status_json exists.
    return shell::answer(state->voices(backend), [](const VoiceList& l) { return to_json(l); });
  });
}

Result<Work> speech_install_model(const Invocation& in) {
  NORVA_ARG(model, in.args.string("modelId"));
  NORVA_ARG(accept, in.args.boolean("acceptLicense"));
  auto* state = &in.states.get<SpeechState>();
  auto resources = in.app.resource_dir();
  return Work([state, resources, model = std::move(model), accept]() -> Result<Json> {
    return shell::answer(state->install_model(resources, model, accept), status_json);
  });
}

Result<Work> speech_install_voice(const Invocation& in) {
  NORVA_ARG(voice, in.args.string("voiceId"));
  NORVA_ARG(accept, in.args.boolean("acceptLicense"));
  auto* state = &in.states.get<SpeechState>();
  auto resources = in.app.resource_dir();
  return Work([state, resources, voice = std::move(voice), accept]() -> Result<Json> {
    return shell::answer(state->install_voice(resources, voice, accept), status_json);
  });
}

}  // namespace

std::vector<shell::Command> speech_commands() {
  return {
      shell::worker_command("speech_status", kStatusInterrupted, speech_status),
      shell::worker_command("speech_start", kOperationInterrupted, speech_start),
      shell::worker_command("speech_stop", kOperationInterrupted, speech_stop),
      shell::worker_command("speech_voices", kVoicesInterrupted, speech_voices),
      shell::worker_command("speech_install_model", kOperationInterrupted, speech_install_model),
      shell::worker_command("speech_install_voice", kOperationInterrupted, speech_install_voice),
  };
}

}  // namespace norva::speech
