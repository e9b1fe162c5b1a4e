/*
 * Builds the application's state registry and its command table. Each handler reads its arguments
 * when the command is dispatched and returns a Work closure. The closure holds only copies, or a
 * pointer to a registered state, and makes the real call, turning a failed Result into fail() and
 * a success into JSON. register_states must fill the registry before any handler runs, because
 * handlers look their state up with in.states.get. Local commands come first in the table,
 * followed by the lists each module supplies.
 */
#include "app/commands.hpp"

#include <memory>

#include "agent_environments/commands.hpp"
#include "agent_environments/operations.hpp"
#include "catalog/catalog.hpp"
#include "coding_apps/commands.hpp"
#include "coding_apps/state.hpp"
#include "crypto/updater_pubkey.hpp"
#include "gateway/gateway.hpp"
#include "local_apps/commands.hpp"
#include "local_inventory/commands.hpp"
#include "local_apps/local_app.hpp"
#include "opencode/register.hpp"
#include "platform/credentials.hpp"
#include "platform/open_url.hpp"
#include "shell/command.hpp"
#include "speech/commands.hpp"
#include "speech/state.hpp"
#include "updates/commands.hpp"
#include "updates/updates.hpp"

namespace norva::app {
using shell::Command;
using shell::Invocation;
using shell::RunMode;
using shell::Work;

namespace {

// Port, upstream and alias are required; the other four are optional. Everything is read here,
// before the Work exists, so the closure receives a finished StartRequest.
Result<Work> gateway_start(const Invocation& in) {
  NORVA_ARG(port, in.args.u16("port"));
  NORVA_ARG(upstream, in.args.string("upstream"));
  NORVA_ARG(alias, in.args.string("alias"));
  NORVA_ARG(session_id, in.args.opt_i64("sessionId"));
  NORVA_ARG(cp_url, in.args.opt_string("cpUrl"));
  NORVA_ARG(tunnel_token, in.args.opt_string("tunnelToken"));
  NORVA_ARG(video_api, in.args.opt_string("videoApi"));
  gateway::StartRequest req{port, std::move(upstream), std::move(alias), session_id,
                            std::move(cp_url), std::move(tunnel_token), std::move(video_api)};
  // A raw pointer is enough because the registry keeps the GatewayState alive through a
  // shared_ptr, and the Application holding that registry is never torn down.
  auto* state = &in.states.get<gateway::GatewayState>();
  // The options are derived once, from the resource directory at dispatch time, and copied into
  // the closure.
  auto options = gateway::default_options(in.app.resource_dir());
  return Work([state, req = std::move(req), options]() -> Result<Json> {
    auto r = state->start(req, options);
    if (!r) return fail(r.error());
    return gateway::to_json(*r);
  });
}

// Serves both gateway_status and gateway_list, which are the same listing under two command names.
Result<Work> gateway_list(const Invocation& in) {
  auto* state = &in.states.get<gateway::GatewayState>();
  return Work([state]() -> Result<Json> {
    auto r = state->list();
    if (!r) return fail(r.error());
    return gateway::to_json(*r);
  });
}

Result<Work> gateway_stop(const Invocation& in) {
  // The port may be absent. The optional is passed on to stop() unchanged.
  NORVA_ARG(port, in.args.opt_u16("port"));
  auto* state = &in.states.get<gateway::GatewayState>();
  return Work([state, port]() -> Result<Json> {
    auto r = state->stop(port);
    if (!r) return fail(r.error());
    return gateway::to_json(*r);
  });
}

// The request is filled from the parsed arguments and moved into the closure, so the worker owns
// its copy of the API key and the other fields.
Result<Work> opencode_register_model(const Invocation& in) {
  opencode::RegisterRequest req;
  NORVA_ARG(provider_id, in.args.string("providerId"));
  NORVA_ARG(provider_name, in.args.string("providerName"));
  NORVA_ARG(model_id, in.args.string("modelId"));
  NORVA_ARG(display_name, in.args.string("displayName"));
  NORVA_ARG(base_url, in.args.string("baseUrl"));
  NORVA_ARG(api_key, in.args.opt_string("apiKey"));
  NORVA_ARG(context, in.args.opt_u64("context"));
  NORVA_ARG(output, in.args.opt_u64("output"));
  NORVA_ARG(set_default, in.args.opt_bool("setDefault"));
  NORVA_ARG(vision, in.args.opt_bool("vision"));
  NORVA_ARG(input_modalities, in.args.opt_string_list("inputModalities"));
  req.provider_id = std::move(provider_id);
  req.provider_name = std::move(provider_name);
  req.model_id = std::move(model_id);
  req.display_name = std::move(display_name);
  req.base_url = std::move(base_url);
  req.api_key = std::move(api_key);
  req.context = context;
  req.output = output;
  req.set_default = set_default;
  req.vision = vision;
  req.input_modalities = std::move(input_modalities);
  return Work([req = std::move(req)]() -> Result<Json> {
    auto r = opencode::register_model(req);
    if (!r) return fail(r.error());
    return opencode::to_json(*r);
  });
}

// The data directory, or the platform's word that there is none.
Result<std::filesystem::path> data_dir_of(const Invocation& in) {
  // When the platform gives no data directory, the result is a failure with this message, not an
  // empty path.
  if (!in.app.data_dir()) return fail("unknown path");
  return *in.app.data_dir();
}

Result<Work> catalog_install(const Invocation& in) {
  NORVA_ARG(bundle, in.args.string("bundle"));
  NORVA_ARG(signature, in.args.string("signature"));
  NORVA_ARG(sha256, in.args.string("sha256"));
  // The Result is captured as it is, failure included, and handed to the catalog call, which
  // receives that failure instead of a path.
  auto dir = data_dir_of(in);
  return Work([dir, bundle = std::move(bundle), signature = std::move(signature),
               sha256 = std::move(sha256)]() -> Result<Json> {
    // The bundle is checked against the updater's public key together with the given signature and
    // SHA-256.
    auto r = catalog::catalog_install(dir, crypto::updater_pubkey(), bundle, signature, sha256);
    if (!r) return fail(r.error());
    return catalog::to_json(*r);
  });
}

Result<Work> catalog_local(const Invocation& in) {
  auto dir = data_dir_of(in);
  return Work([dir]() -> Result<Json> {
    auto r = catalog::catalog_local(dir, crypto::updater_pubkey());
    // Any failure to read the local catalog is answered with JSON null rather than an error.
    return r ? catalog::to_json(*r) : Json(nullptr);
  });
}

constexpr const char* kBadCredentialKey = "Chiave credenziale non valida.";
// Given to worker_command for all three credential commands.
constexpr const char* kCredentialWorkerFailed = "Operazione credenziali interrotta.";

// Only the page's two secrets are kept; any other name is refused.
Result<std::string> credential_key(const Invocation& in) {
  NORVA_ARG(key, in.args.string("key"));
  // The allowed names are an exact match, case included. For example, "ApiKey" or "token" is
  // refused here, before the credential store is touched.
  if (key != "apiKey" && key != "savedPassword") return fail(kBadCredentialKey);
  return key;
}

Result<Work> credential_get(const Invocation& in) {
  NORVA_ARG(key, credential_key(in));
  return Work([key]() -> Result<Json> {
    auto v = platform::system_credentials().get(key);
    if (!v) return fail(v.error());
    // The outer Result carries store failures. Inside it, an absent secret becomes null and a
    // present one becomes its string.
    return *v ? Json(**v) : Json(nullptr);
  });
}

Result<Work> credential_set(const Invocation& in) {
  NORVA_ARG(key, credential_key(in));
  NORVA_ARG(value, in.args.string("value"));
  return Work([key, value]() -> Result<Json> {
    // A successful store replies with null, so the page gets no value back.
    if (auto st = platform::system_credentials().set(key, value); !st) return fail(st.error());
    return Json(nullptr);
  });
}

Result<Work> credential_delete(const Invocation& in) {
  NORVA_ARG(key, credential_key(in));
  return Work([key]() -> Result<Json> {
    if (auto st = platform::system_credentials().remove(key); !st) return fail(st.error());
    return Json(nullptr);
  });
}

Result<Work> open_url(const Invocation& in) {
  NORVA_ARG(url, in.args.string("url"));
  return Work([url]() -> Result<Json> {
    // Any failure from the platform's opener is passed back as the command's error.
    if (auto st = platform::open_url(url); !st) return fail(st.error());
    return Json(nullptr);
  });
}


}  // namespace

// States are added in this order. Agent environments use the shared instance, so the registry and
// any other holder of shared() see the same process-wide bookkeeping.
void register_states(shell::StateRegistry& registry) {
  registry.add(std::make_shared<gateway::GatewayState>());
  registry.add(std::make_shared<updates::UpdateState>());
  registry.add(std::make_shared<coding_apps::CodingAppsState>());
  registry.add(agent_environments::AgentEnvironmentsState::shared());
  registry.add(std::make_shared<local_apps::LocalApplicationState>());
  registry.add(std::make_shared<speech::SpeechState>());
}

std::vector<Command> command_table() {
  std::vector<Command> t;
  t.push_back(shell::sync_command("gateway_start", gateway_start));
  // gateway_status is an alias of gateway_list.
  t.push_back(shell::sync_command("gateway_status", gateway_list));
  t.push_back(shell::sync_command("gateway_list", gateway_list));
  t.push_back(shell::sync_command("gateway_stop", gateway_stop));
  t.push_back(shell::sync_command("opencode_register_model", opencode_register_model));
  t.push_back(shell::sync_command("catalog_install", catalog_install));
  t.push_back(shell::sync_command("catalog_local", catalog_local));
  // The page's secrets and external links.
  t.push_back(shell::worker_command("credential_get", kCredentialWorkerFailed, credential_get));
  t.push_back(shell::worker_command("credential_set", kCredentialWorkerFailed, credential_set));
  t.push_back(shell::worker_command("credential_delete", kCredentialWorkerFailed, credential_delete));
  t.push_back(shell::sync_command("open_url", open_url));
  // Moves each module's commands onto the end of the table in the order given below.
  auto append = [&t](std::vector<Command> more) {
    for (auto& c : more) t.push_back(std::move(c));
  };
  append(updates::updates_commands());
  append(speech::speech_commands());
  append(local_inventory::local_inventory_commands());
  append(local_apps::local_apps_commands());
  append(agent_environments::agent_environments_commands());
  append(coding_apps::coding_apps_commands());
  return t;
}

}  // namespace norva::app
