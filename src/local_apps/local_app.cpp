#include "local_apps/local_app.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "core/text.hpp"

namespace norva::local_apps {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStartBusy = "Operazione locale in corso; attendere e interrogare local_application_status.";
constexpr std::string_view kStopBusy = "Operazione locale in corso; attendere prima di fermare il container.";
constexpr std::string_view kNoDockerfile =
    "Bundle locale video-sales-agent/Dockerfile assente. Installare una release completa o predisporre "
    "apps/local-apps/video-sales-agent in sviluppo.";
constexpr std::string_view kListFailed = "Impossibile verificare il container locale.";
constexpr std::string_view kBadContainerId = "Identita del container locale non valida.";
constexpr std::string_view kInspectFailed = "Impossibile ispezionare il container locale.";
constexpr std::string_view kInspectUnreadable = "Metadati del container locale non validi.";
constexpr std::string_view kContainerIdChanged = "Identita del container locale cambiata.";
constexpr std::string_view kNotOwned =
    "Nome container occupato da un container senza label Norva proprietaria; nessuna modifica eseguita.";
constexpr std::string_view kUnsafeBinding =
    "Binding del container non sicuro: atteso solo 127.0.0.1 verso 8765/tcp. Fermarlo e ricrearlo.";
constexpr std::string_view kImageQueryFailed = "Impossibile verificare l'immagine Docker locale.";
constexpr std::string_view kRestartFailed = "Riavvio container locale fallito.";
constexpr std::string_view kEndedDuringRestart = "Container locale terminato durante il riavvio.";
constexpr std::string_view kRunningOtherConfig =
    "Applicazione gia avviata con configurazione o immagine diversa/non verificabile. Fermarla prima di modificarla.";
constexpr std::string_view kBuildFailed =
    "Build Docker locale non riuscita; verificare Docker con Buildx, rete e bundle (output omesso per proteggere le "
    "credenziali).";
constexpr std::string_view kNoImageAfterBuild = "Immagine locale assente dopo la build; avvio rifiutato.";
constexpr std::string_view kRunFailed =
    "Avvio Docker locale non riuscito; verificare porta libera, volume e compatibilita Docker host-gateway.";
constexpr std::string_view kEndedDuringStart =
    "Container terminato durante l'avvio; verificare la configurazione degli endpoint e il runtime.";
constexpr std::string_view kExpectedMismatch =
    "Container assente o diverso dallo snapshot confermato; nessuna modifica eseguita. Aggiornare l'inventario.";
constexpr std::string_view kStopFailed = "Arresto del container locale non riuscito.";
constexpr std::string_view kRemoveFailed =
    "Impossibile rimuovere il container locale fermato; nessun volume rimosso.";
constexpr std::string_view kUpdateFailed =
    "Aggiornamento immagine video-sales-agent fallito; output omesso, nessun runtime avviato.";

constexpr std::string_view kPhaseChecking = "Verifica configurazione e Docker locale.";
constexpr std::string_view kPhaseBuilding =
    "Build Docker dal bundle corrente con riuso della cache: puo scaricare dipendenze. Limite 15 minuti; "
    "interrogare lo stato durante l'attesa.";
constexpr std::string_view kPhaseStarting = "Avvio container su loopback; timeout 60 secondi.";
constexpr std::string_view kPhaseStopping =
    "Arresto del solo container locale Norva; volume e GPU remote non vengono modificati.";
constexpr std::string_view kRunningMessage = "Container avviato; disponibilita UI e inferenza non verificate.";
constexpr std::string_view kPreflightFailed =
    "Preflight configurazione non riuscito (codice 78). Riavviare con la configurazione precedente oppure usare "
    "Compose senza VSA_ENDPOINTS_FROM_ENV per gestire eventuali job pendenti prima di cambiare endpoint.";

// derive shows kPreflightFailed only for an exited container with this exit code.
constexpr int kPreflightExitCode = 78;

// The inspection template: labels, state, bindings, image and environment.
constexpr std::string_view kInspectTemplate =
    "{\"id\":{{json .Id}},\"owner\":{{json (index .Config.Labels \"ai.norva.local-application\")}},"
    "\"other_owner\":{{json (index .Config.Labels \"ai.norva.local-speech\")}},\"running\":{{json .State.Running}},"
    "\"status\":{{json .State.Status}},\"exit_code\":{{json .State.ExitCode}},"
    "\"ports\":{{json .HostConfig.PortBindings}},\"image_id\":{{json .Image}},\"env\":{{json .Config.Env}}}";

std::string msg(std::string_view m) { return std::string(m); }

// Absent or null leaves out untouched and succeeds. Only a present, non-string value fails.
bool text_or_null(const Json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A required string: absent, null or any other type fails.
bool text_member(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

Json to_json(const LocalApplicationStatus& s) {
  Json j = Json::object();
  j["installed"] = s.installed;
  j["running"] = s.running;
  j["status"] = s.status;
  j["url"] = s.url ? Json(*s.url) : Json(nullptr);
  j["message"] = s.message ? Json(*s.message) : Json(nullptr);
  j["inference_validated"] = s.inference_validated;
  return j;
}

// --- the container record ----------------------------------------------------------

std::optional<ContainerInfo> parse_container(std::string_view output) {
  // Any missing field or wrong type rejects the whole record, so container() fails instead of
  // acting on partly read metadata.
  Json j = parse_json(text::trim(output));
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ContainerInfo c;
  if (!text_member(j, "id", c.id) || !text_or_null(j, "owner", c.owner) ||
      !text_or_null(j, "other_owner", c.other_owner) || !text_member(j, "status", c.status) ||
      !text_member(j, "image_id", c.image_id))
    return std::nullopt;
  auto running = j.find("running");
  if (running == j.end() || !running->is_boolean()) return std::nullopt;
  c.running = running->get<bool>();
  auto code = j.find("exit_code");
  if (code == j.end() || !code->is_number_integer()) return std::nullopt;
  const int64_t code_value = code->get<int64_t>();
  // Read as 64-bit and refused outside the int32 range instead of being truncated.
  if (code_value < INT32_MIN || code_value > INT32_MAX) return std::nullopt;
  c.exit_code = static_cast<int32_t>(code_value);

  // Bindings can be null when nothing is published. ports then stays unset, and local_port reports
  // it as unsafe.
  if (auto ports = j.find("ports"); ports != j.end() && !ports->is_null()) {
    if (!ports->is_object()) return std::nullopt;
    std::map<std::string, std::vector<PortBinding>> bindings;
    for (const auto& [key, list] : ports->items()) {
      if (!list.is_array()) return std::nullopt;
      std::vector<PortBinding> out;
      for (const auto& b : list) {
        if (!b.is_object()) return std::nullopt;
        PortBinding pb;
        if (!text_member(b, "HostIp", pb.host_ip) || !text_member(b, "HostPort", pb.host_port)) return std::nullopt;
        out.push_back(std::move(pb));
      }
      bindings.emplace(key, std::move(out));
    }
    c.ports = std::move(bindings);
  }

  auto env = j.find("env");
  if (env == j.end() || !env->is_array()) return std::nullopt;
  for (const auto& e : *env) {
    if (!e.is_string()) return std::nullopt;
    c.env.push_back(e.get<std::string>());
  }
  return c;
}

Status ContainerInfo::ensure_owned() const {
  // Owned only when the application label equals kAppId exactly and the other label is absent or
  // empty. A missing owner label (nullopt) compares unequal, so it fails.
  if (owner != kAppId || (other_owner && !other_owner->empty())) return fail(msg(kNotOwned));
  return {};
}

// Accepts exactly one published container port, kContainerPort, with exactly one binding on
// 127.0.0.1. Anything else is unsafe, including a second binding on another address. HostPort
// "8765" gives 8765, while "", "123456" and "80a" are refused.
Result<uint16_t> ContainerInfo::local_port() const {
  auto unsafe = [] { return fail(msg(kUnsafeBinding)); };
  if (!ports || ports->size() != 1) return unsafe();
  auto it = ports->find(std::string(kContainerPort));
  if (it == ports->end() || it->second.size() != 1) return unsafe();
  const PortBinding& b = it->second.front();
  // The five-digit cap keeps the accumulated value within uint32 before the range check.
  if (b.host_ip != "127.0.0.1" || b.host_port.empty() || b.host_port.size() > 5) return unsafe();
  uint32_t port = 0;
  for (char c : b.host_port) {
    if (c < '0' || c > '9') return unsafe();
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port < 1 || port > 65535) return unsafe();
  return static_cast<uint16_t>(port);
}

// Reuse requires ownership, the same image id that the tag now points to, the same loopback port,
// and the container's environment accepted by env_matches against the runtime_env list. A missing
// image (nullopt) never matches.
bool ContainerInfo::matches(uint16_t port, const docker::EnvPairs& vsa_env,
                            const std::optional<std::string>& image) const {
  if (!ensure_owned()) return false;
  if (!image || *image != image_id) return false;
  auto bound = local_port();
  if (!bound || *bound != port) return false;
  docker::EnvPairs expected = vsa_env;
  // Declared by the image, not passed by us.
  expected.emplace_back("VSA_DATA_DIR", "/data");
  expected.emplace_back("VSA_LOGS_DIR", "/data/logs");
  return docker::env_matches(env, expected, {"VSA_"});
}

// --- invocations -----------------------------------------------------------------------

Result<fs::path> build_context(const std::optional<fs::path>& resource_dir) {
  // The context is <resource_dir>/local-apps/video-sales-agent, and it must hold a regular
  // Dockerfile. A filesystem error counts the same as a missing file.
  if (!resource_dir || resource_dir->empty()) return fail(msg(kNoDockerfile));
  fs::path context = *resource_dir / "local-apps" / "video-sales-agent";
  std::error_code ec;
  if (!fs::is_regular_file(context / "Dockerfile", ec)) return fail(msg(kNoDockerfile));
  return context;
}

// Uses BuildKit with the default builder, tags kImageRef, and labels the image with kAppId under
// two labels. update_image passes pull=true, so base images are refreshed. start passes false and
// reuses what is local.
docker::Invocation build_command(const docker::Docker& docker, const fs::path& context, bool pull) {
  docker::Invocation inv = docker.command();
  inv.env.set.emplace_back("DOCKER_BUILDKIT", "1");
  const std::string app_label = std::string(docker::kLabelLocalApplication) + "=" + std::string(kAppId);
  const std::string backend_label = std::string(docker::kLabelImageBackend) + "=" + std::string(kAppId);
  for (std::string a : {std::string("build"), std::string("--builder"), std::string("default"), std::string("--tag"),
                        std::string(kImageRef), std::string("--label"), app_label, std::string("--label"),
                        backend_label, context.string()})
    inv.args.push_back(std::move(a));
  if (pull) inv.args.emplace_back("--pull");
  return inv;
}

docker::Invocation run_command(const docker::Docker& docker, std::string_view image_id, uint16_t port,
                               const docker::EnvPairs& env) {
  docker::Invocation inv = docker.command();
  const std::vector<std::string> fixed = {
      "run",
      "--detach",
      "--pull",
      "never",
      "--name",
      std::string(kContainerName),
      "--label",
      std::string(docker::kLabelLocalApplication) + "=" + std::string(kAppId),
      "--publish",
      "127.0.0.1:" + std::to_string(port) + ":8765",
      "--add-host",
      "host.docker.internal:host-gateway",
      "--mount",
      "type=volume,src=" + std::string(kVolume) + ",dst=/data",
      "--security-opt",
      "no-new-privileges:true",
      "--cap-drop",
      "ALL",
      "--log-driver",
      "none",
  };
  inv.args.insert(inv.args.end(), fixed.begin(), fixed.end());
  // Names only on the command line: the values (API keys among them) reach
  // the client through its own environment and never show in a process list.
  for (const auto& [name, value] : env) {
    inv.args.emplace_back("--env");
    inv.args.push_back(name);
    inv.env.set.emplace_back(name, value);
  }
  // Running by image id ties the container to the image that start just checked or built, even if
  // the tag moves later.
  inv.args.emplace_back(image_id);
  return inv;
}

// Ownership is checked again before each container command, and the command targets the full id
// instead of the name.
Result<docker::Invocation> owned_command(const docker::Docker& docker, const ContainerInfo& c,
                                         const std::vector<std::string>& words) {
  if (auto owned = c.ensure_owned(); !owned) return fail(owned.error());
  docker::Invocation inv = docker.command();
  inv.args.emplace_back("container");
  inv.args.insert(inv.args.end(), words.begin(), words.end());
  inv.args.push_back(c.id);
  return inv;
}

Result<std::optional<ContainerInfo>> container(const docker::Docker& docker) {
  // The anchored filter ^/name$ skips containers whose names merely contain kContainerName.
  // --no-trunc gives the full id that is checked below.
  auto listed = docker.query({"container", "ls", "--all", "--no-trunc", "--filter",
                              "name=^/" + std::string(kContainerName) + "$", "--format", "{{.ID}}"},
                             kListFailed);
  if (!listed) return fail(listed.error());
  const std::string_view id = text::trim(*listed);
  if (id.empty()) return std::optional<ContainerInfo>{};
  if (!docker::full_hex_id(id, true)) return fail(msg(kBadContainerId));

  auto inspected =
      docker.query({"container", "inspect", "--format", std::string(kInspectTemplate), std::string(id)}, kInspectFailed);
  if (!inspected) return fail(inspected.error());
  auto info = parse_container(*inspected);
  if (!info) return fail(msg(kInspectUnreadable));
  // The inspected id must equal the listed one, which catches a container replaced between the two
  // queries.
  if (info->id != id) return fail(msg(kContainerIdChanged));
  // A same-named container without Norva's label is an error, not an absence, so start and stop
  // leave it alone.
  if (auto owned = info->ensure_owned(); !owned) return fail(owned.error());
  return std::optional<ContainerInfo>{std::move(*info)};
}

// --- the state -----------------------------------------------------------------------

LocalApplicationState::OperationGuard::OperationGuard(LocalApplicationState* state)
    : state_(state), exceptions_(std::uncaught_exceptions()) {}

// The moved-from guard holds null, so only the new guard unlocks.
LocalApplicationState::OperationGuard::OperationGuard(OperationGuard&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), exceptions_(other.exceptions_) {}

LocalApplicationState::OperationGuard::~OperationGuard() {
  if (state_ == nullptr) return;
  // Destruction during unwinding from a new exception sets poisoned_, and try_lock then refuses
  // while it stays set.
  if (std::uncaught_exceptions() > exceptions_) state_->poisoned_.store(true);
  state_->operation_.unlock();
}

LocalApplicationState::LocalApplicationState() : LocalApplicationState(LocalAppOptions{}) {}

LocalApplicationState::LocalApplicationState(LocalAppOptions options, docker::DockerMutations& mutations)
    : options_(options), mutations_(mutations) {}

// Non-blocking: a concurrent caller gets nullopt at once.
std::optional<LocalApplicationState::OperationGuard> LocalApplicationState::try_lock() {
  if (!operation_.try_lock()) return std::nullopt;
  OperationGuard guard(this);
  // Returning nullopt destroys the guard, which unlocks the mutex, so a poisoned state looks busy.
  if (poisoned_.load()) return std::nullopt;  // the guard unlocks again
  return guard;
}

// Like try_lock, but returns a Result carrying kMaintenanceBusy. This is for callers that need to
// hold the guard, such as those of update_image.
Result<LocalApplicationState::OperationGuard> LocalApplicationState::try_operation() {
  auto guard = try_lock();
  if (!guard) return fail(msg(kMaintenanceBusy));
  return std::move(*guard);
}

// Replaces only status and message. installed, running and url keep their last values, so a poll
// during an operation still shows the last known URL.
void LocalApplicationState::phase(std::string_view status, std::string_view message) {
  std::lock_guard lock(status_mutex_);
  LocalApplicationStatus next = status_;
  next.status = std::string(status);
  next.message = std::string(message);
  status_ = std::move(next);
}

LocalApplicationStatus LocalApplicationState::store(LocalApplicationStatus status) {
  std::lock_guard lock(status_mutex_);
  status_ = std::move(status);
  return status_;
}

LocalApplicationStatus LocalApplicationState::snapshot() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

// installed means the tag lists any image id. Without a container, status is "stopped" or
// "not_installed". With one, status and running come from the container. For example, an image
// with a container that exited with code 78 gives status "exited", running false and the preflight
// message.
Result<LocalApplicationStatus> LocalApplicationState::derive(const docker::Docker& docker) const {
  auto images = docker.query({"image", "ls", "--filter", "reference=" + std::string(kImageRef), "--format", "{{.ID}}"},
                             kImageQueryFailed);
  if (!images) return fail(images.error());
  auto c = container(docker);
  if (!c) return fail(c.error());

  LocalApplicationStatus s;
  s.installed = !text::trim(*images).empty();
  s.status = s.installed ? "stopped" : "not_installed";
  if (*c) {
    const ContainerInfo& info = **c;
    s.status = info.status;
    s.running = info.running;
    if (info.running) {
      auto port = info.local_port();
      // A running container with an unexpected binding makes the whole status query fail instead
      // of reporting a URL.
      if (!port) return fail(port.error());
      s.url = "http://127.0.0.1:" + std::to_string(*port);
      s.message = msg(kRunningMessage);
    } else if (info.status == "exited" && info.exit_code == kPreflightExitCode) {
      s.message = msg(kPreflightFailed);
    }
  }
  // A blocked mutation tracker overrides the derived status and message.
  if (mutations_.blocked()) {
    s.status = "esito_incerto";
    s.message = std::string(docker::kBlockedMessage);
  }
  return s;
}

// A plain container rm; the named data volume mounted by run_command is left in place.
Status LocalApplicationState::remove(const docker::Docker& docker, const ContainerInfo& c) {
  auto cmd = owned_command(docker, c, {"rm"});
  if (!cmd) return fail(cmd.error());
  auto r = mutations_.execute(*cmd, options_.remove_timeout, false, kRemoveFailed, false);
  if (!r) return fail(r.error());
  return {};
}

Result<LocalApplicationStatus> LocalApplicationState::start(const LocalApplicationConfig& config,
                                                            const std::optional<fs::path>& resource_dir) {
  // Another start, stop or status holds the lock, so this call returns at once.
  auto guard = try_lock();
  if (!guard) return fail(msg(kStartBusy));
  phase("checking", kPhaseChecking);
  auto r = start_locked(config, resource_dir);
  // phase keeps the other fields and records "error" with the failure text. Status polls made
  // while another operation runs see this snapshot.
  if (!r) {
    phase("error", r.error());
    return r;
  }
  return store(std::move(*r));
}

// The config is validated before Docker is touched, so a bad config changes nothing. Next it
// refreshes the stored status. Then it reuses a matching container, refuses a running different
// one, or builds the image if missing. After that it removes any stopped leftover and runs a new
// container.
Result<LocalApplicationStatus> LocalApplicationState::start_locked(const LocalApplicationConfig& config,
                                                                   const std::optional<fs::path>& resource_dir) {
  if (mutations_.blocked()) return fail(std::string(docker::kBlockedMessage));
  auto env = runtime_env(config);
  if (!env) return fail(env.error());
  auto docker = docker::Docker::local(options_.docker);
  if (!docker) return fail(docker.error());
  auto derived = derive(*docker);
  if (!derived) return derived;
  // Stored so that polls during a long build reflect current Docker state.
  store(std::move(*derived));

  auto image = docker::image_id(*docker, kImageRef);
  if (!image) return fail(image.error());
  auto existing = container(*docker);
  if (!existing) return fail(existing.error());

  // matches also compares the image id, so a container from an older image or with a different
  // configuration goes on to replacement.
  if (*existing && (*existing)->matches(config.port, *env, *image)) {
    // Same image, port and configuration: reuse it, restarting it if it stopped.
    if (!(*existing)->running) {
      auto cmd = owned_command(*docker, **existing, {"start"});
      if (!cmd) return fail(cmd.error());
      auto started = mutations_.execute(*cmd, options_.run_timeout, false, kRestartFailed, false);
      if (!started) return fail(started.error());
    }
    auto now = derive(*docker);
    if (!now) return now;
    if (now->running) return now;
    return fail(msg(kEndedDuringRestart));
  }
  // A running container with a different setup is not replaced; it must be stopped first.
  if (*existing && (*existing)->running) return fail(msg(kRunningOtherConfig));

  // Only a missing image triggers a build. Here an existing tag is used as is, and update_image
  // builds with --pull.
  if (!*image) {
    auto context = build_context(resource_dir);
    if (!context) return fail(context.error());
    phase("building", kPhaseBuilding);
    auto built = mutations_.execute(build_command(*docker, *context, false), options_.build_timeout, false,
                                    kBuildFailed, true);
    if (!built) return fail(built.error());
    // The id is read again after the build, and a build that reports success but leaves no tag is
    // refused.
    image = docker::image_id(*docker, kImageRef);
    if (!image) return fail(image.error());
    if (!*image) return fail(msg(kNoImageAfterBuild));
  }

  LocalApplicationStatus starting;
  starting.installed = true;
  starting.status = "starting";
  starting.message = msg(kPhaseStarting);
  store(std::move(starting));

  // Looked up again after the possible build. Any leftover container must be removed before run
  // can take the fixed name.
  auto stale = container(*docker);
  if (!stale) return fail(stale.error());
  if (*stale) {
    if (auto removed = remove(*docker, **stale); !removed) return fail(removed.error());
  }
  auto ran = mutations_.execute(run_command(*docker, **image, config.port, *env), options_.run_timeout, false,
                                kRunFailed, false);
  if (!ran) return fail(ran.error());

  // No readiness probe: a container that survives the settle time counts as started.
  std::this_thread::sleep_for(options_.settle);
  // If the container ended, derive's message is the error, such as the preflight text for exit
  // code 78. Otherwise a generic message is used.
  auto now = derive(*docker);
  if (!now) return now;
  if (now->running) return now;
  return fail(now->message ? *now->message : msg(kEndedDuringStart));
}

Result<LocalApplicationStatus> LocalApplicationState::stop(const std::optional<std::string>& expected_container_id) {
  auto guard = try_lock();
  if (!guard) return fail(msg(kStopBusy));
  phase("stopping", kPhaseStopping);
  auto r = stop_locked(expected_container_id);
  if (!r) {
    phase("error", r.error());
    return r;
  }
  return store(std::move(*r));
}

// An expected id must be a full hex id equal to the current container's id, or nothing is changed.
// With no container and no expected id, the call only reports the state.
Result<LocalApplicationStatus> LocalApplicationState::stop_locked(const std::optional<std::string>& expected) {
  if (mutations_.blocked()) return fail(std::string(docker::kBlockedMessage));
  auto docker = docker::Docker::local(options_.docker);
  if (!docker) return fail(docker.error());

  if (auto allowed = mutations_.ensure_mutations_allowed(); !allowed) return fail(allowed.error());
  auto existing = container(*docker);
  if (!existing) return fail(existing.error());
  if (expected && (!docker::full_hex_id(*expected, false) || !*existing || (*existing)->id != *expected))
    return fail(msg(kExpectedMismatch));

  if (*existing) {
    const ContainerInfo& c = **existing;
    if (c.running) {
      // docker stop gives the container 20 seconds before killing it.
      auto cmd = owned_command(*docker, c, {"stop", "--time", "20"});
      if (!cmd) return fail(cmd.error());
      auto stopped = mutations_.execute(*cmd, options_.stop_timeout, false, kStopFailed, false);
      if (!stopped) return fail(stopped.error());
    }
    // The data volume stays: only the container goes.
    if (auto removed = remove(*docker, c); !removed) return fail(removed.error());
  }
  return derive(*docker);
}

// While another operation holds the lock, this returns the stored snapshot without querying
// Docker. Otherwise it derives a fresh status, stores it and returns it.
Result<LocalApplicationStatus> LocalApplicationState::status() {
  auto guard = try_lock();
  // A start or stop is running: the page sees its phase, and Docker is left alone.
  if (!guard) return snapshot();
  auto docker = docker::Docker::local(options_.docker);
  // r starts as a failure carrying Docker::local's error. When local succeeded, derive's result
  // replaces it, so one error path handles both cases.
  Result<LocalApplicationStatus> r = fail(docker ? std::string() : docker.error());
  if (docker) r = derive(*docker);
  if (!r) {
    phase("error", r.error());
    return r;
  }
  return store(std::move(*r));
}

// The OperationGuard parameter is never read. Taking it by reference means a caller must already
// hold the operation lock. The build uses --pull and leaves any existing container untouched.
Status LocalApplicationState::update_image(const OperationGuard& held, const docker::Docker& docker,
                                           const std::optional<fs::path>& resource_dir) {
  (void)held;
  if (mutations_.blocked()) return fail(std::string(docker::kBlockedMessage));
  auto context = build_context(resource_dir);
  if (!context) return fail(context.error());
  auto built =
      mutations_.execute(build_command(docker, *context, true), options_.build_timeout, false, kUpdateFailed, true);
  if (!built) return fail(built.error());
  return {};
}

}  // namespace norva::local_apps
