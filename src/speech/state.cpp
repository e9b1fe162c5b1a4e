/*
 * Runs start, stop and install for the two speech backends, Piper and Qwen3Tts, each kept in a
 * BackendState that pairs a lock nobody waits on with a mutex-guarded status record. A command
 * resolves its backend and inputs; operate then takes that backend's lock, marks the record busy
 * and passes the action to operate_locked. operate_locked stores each phase (checking, building,
 * checking_gpu, downloading or starting, verifying) as it goes, so status readers see progress.
 * operate then writes one final record, refreshed or marked "error". status() and voices take the
 * same locks without waiting, and try_operations holds both for image maintenance.
 */
#include "speech/state.hpp"

#include <exception>

namespace norva::speech {
namespace {

namespace fs = std::filesystem;

// Italian user-facing texts, returned as failure reasons and copied into the record's message:
// kOperationBusy answers a second operation on a busy backend, kVoicesBusy a voice read.
constexpr std::string_view kOperationBusy = "Operazione speech in corso; interrogare speech_status.";
constexpr std::string_view kVoicesBusy = "Operazione speech in corso; riprovare al completamento.";
constexpr std::string_view kPortInvalid = "Porta speech non valida: usare 1..65535.";
constexpr std::string_view kRunningOther =
    "Speech gia avviato con configurazione/immagine diversa o non verificabile; fermarlo prima di start/install.";
constexpr std::string_view kVolumeMissing = "Volume speech assente; riuso rifiutato.";
constexpr std::string_view kRestartFailed = "Riavvio container speech fallito.";
constexpr std::string_view kEndedDuringRestart = "Container speech terminato durante il riavvio.";
constexpr std::string_view kBuildFailed =
    "Build speech fallita (limite 15 minuti); verificare Docker Buildx, bundle e rete per le dipendenze.";
constexpr std::string_view kNoImageAfterBuild = "Immagine speech assente dopo la build; avvio rifiutato.";
constexpr std::string_view kQwenNoModel = "modelId Qwen assente.";
constexpr std::string_view kInstallUnconfirmed = "Installazione speech non confermata dalla CLI.";
constexpr std::string_view kQwenNotInstalled =
    "Modello Qwen non installato: usare speech_install_model con consenso licenza; nessun download automatico.";
constexpr std::string_view kEndedDuringStart =
    "Container speech terminato durante start; verificare runtime locale e dati installati.";
constexpr std::string_view kUpdateFailed =
    "Aggiornamento immagine speech fallito; output omesso, nessun runtime avviato.";

// Copies a message constant into the owned string that fail takes.
std::string msg(std::string_view m) { return std::string(m); }

}  // namespace

// --- one backend ---------------------------------------------------------------------

BackendState::Guard::Guard(BackendState* state) : state_(state), exceptions_(std::uncaught_exceptions()) {}

// A moved-from guard is left with a null state, so only the last owner unlocks. The exception
// count moves with it, because the destructor must compare against the count seen when the lock
// was taken.
BackendState::Guard::Guard(Guard&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), exceptions_(other.exceptions_) {}

BackendState::Guard::~Guard() {
  if (state_ == nullptr) return;
  // More uncaught exceptions than at construction means this guard dies during unwinding. The
  // operation stopped midway and the backend's Docker state is unknown, so the flag makes every
  // later try_operation refuse.
  if (std::uncaught_exceptions() > exceptions_) state_->poisoned_.store(true);
  state_->operation_.unlock();
}

BackendState::BackendState(BackendStatus initial) : record_(std::move(initial)) {}

std::optional<BackendState::Guard> BackendState::try_operation() {
  // try_lock never blocks, so a caller on a busy backend gets nullopt at once instead of queuing
  // behind a long build or download.
  if (!operation_.try_lock()) return std::nullopt;
  Guard guard(this);
  if (poisoned_.load()) return std::nullopt;  // the guard unlocks again
  return guard;
}

// Each step is stored at once, so a status() call that finds the backend busy returns this word as
// the progress.
void BackendState::phase(std::string_view word) {
  std::lock_guard lock(record_mutex_);
  record_.status = std::string(word);
  record_.busy = true;
  record_.message.reset();
}

// Returns a copy of what was stored, so status() can store and collect each record in one step.
BackendStatus BackendState::store(BackendStatus status) {
  std::lock_guard lock(record_mutex_);
  record_ = std::move(status);
  return record_;
}

BackendStatus BackendState::snapshot() const {
  std::lock_guard lock(record_mutex_);
  return record_;
}

// --- the state -----------------------------------------------------------------------

SpeechState::SpeechState() : SpeechState(SpeechOptions{}) {}

SpeechState::SpeechState(SpeechOptions options, docker::DockerMutations& mutations)
    : options_(std::move(options)),
      mutations_(mutations),
      piper_(initial_status(Backend::Piper, options_.host_os)),
      qwen_(initial_status(Backend::Qwen3Tts, options_.host_os)) {}

// The order is piper then qwen, as in status(). The guards are moved into the result, so the
// caller holds both for as long as it keeps the MaintenanceGuards value.
Result<SpeechState::MaintenanceGuards> SpeechState::try_operations() {
  auto piper = piper_.try_operation();
  if (!piper) return fail(msg(kMaintenanceBusy));
  auto qwen = qwen_.try_operation();
  if (!qwen) return fail(msg(kMaintenanceBusy));  // piper's guard goes with this frame
  return MaintenanceGuards{std::move(*piper), std::move(*qwen)};
}

Status SpeechState::update_image(const MaintenanceGuards& held, const std::optional<fs::path>& resource_dir,
                                 const docker::Docker& docker, std::string_view backend_name) {
  (void)held;
  // The mutation gate is checked before the backend name or the resource directory, so a
  // disallowed update fails without touching either.
  if (auto allowed = mutations_.ensure_mutations_allowed(); !allowed) return allowed;
  auto which = backend_of(backend_name);
  if (!which) return fail(which.error());
  auto context = build_context(resource_dir, *which);
  if (!context) return fail(context.error());
  const DockerSite site{docker, options_, mutations_};
  // pull = true selects the update build with kUpdateFailed as its failure text, while a first
  // build in operate_locked passes false and kBuildFailed.
  return build_image(site, *which, *context, true, kUpdateFailed);
}

Result<BackendStatus> SpeechState::start(const std::optional<fs::path>& resource_dir, std::string_view backend_name,
                                         const std::optional<std::string>& model, std::optional<uint16_t> port) {
  auto which = backend_of(backend_name);
  if (!which) return fail(which.error());
  // model_for checks the requested model against the backend, so StartAction carries a model
  // already validated, possibly none.
  auto chosen = model_for(*which, model);
  if (!chosen) return fail(chosen.error());
  // An absent port takes the backend's default and a given 0 is refused. uint16_t already bounds
  // the rest to 1..65535, so a request for 8789 passes unchanged.
  const uint16_t p = port ? *port : info(*which).default_port;
  if (p == 0) return fail(msg(kPortInvalid));
  return operate(resource_dir, StartAction{*chosen, p}, *which);
}

Result<BackendStatus> SpeechState::stop(std::string_view backend_name, const std::optional<std::string>& expected) {
  auto which = backend_of(backend_name);
  if (!which) return fail(which.error());
  return operate(std::nullopt, StopAction{expected}, *which);
}

Result<BackendStatus> SpeechState::install_model(const std::optional<fs::path>& resource_dir,
                                                 const std::string& model_id, bool accept_license) {
  // Validation runs before the lock. A request without consent, or with an id outside the
  // allow-list, fails without marking the backend busy or touching its record.
  if (auto valid = validate_install(true, model_id, accept_license); !valid) return fail(valid.error());
  return operate(resource_dir, InstallAction{model_id}, Backend::Qwen3Tts);
}

Result<BackendStatus> SpeechState::install_voice(const std::optional<fs::path>& resource_dir,
                                                 const std::string& voice_id, bool accept_license) {
  if (auto valid = validate_install(false, voice_id, accept_license); !valid) return fail(valid.error());
  return operate(resource_dir, InstallAction{voice_id}, Backend::Piper);
}

Result<BackendStatus> SpeechState::operate(const std::optional<fs::path>& resource_dir, const Action& action,
                                           Backend backend) {
  BackendState& state = this->backend(backend);
  auto guard = state.try_operation();
  // Refused without touching the record: it shows the running operation.
  if (!guard) return fail(msg(kOperationBusy));
  // From here the record says busy, so status() returns snapshots instead of querying Docker.
  state.phase("checking");
  auto result = operate_locked(resource_dir, action, backend);
  // On failure the last stored record is kept. Whatever operate_locked stored before failing, such
  // as hardware, model or the installed flag, stays next to the error message.
  BackendStatus final_status = result ? std::move(*result) : state.snapshot();
  final_status.busy = false;
  if (result) {
    final_status.message.reset();
  } else {
    final_status.status = "error";
    final_status.message = result.error();
  }
  // Stored while the guard is still held, so the lock is never free while the record still says
  // busy.
  state.store(final_status);
  if (!result) return fail(result.error());
  return final_status;
}

Result<BackendStatus> SpeechState::operate_locked(const std::optional<fs::path>& resource_dir, const Action& action,
                                                  Backend backend) {
  BackendState& state = this->backend(backend);
  const BackendInfo& b = info(backend);
  if (auto allowed = mutations_.ensure_mutations_allowed(); !allowed) return fail(allowed.error());
  auto docker = docker::Docker::local(options_.docker);
  if (!docker) return fail(docker.error());
  const DockerSite site{*docker, options_, mutations_};

  // Stop takes its own short path: stop the container, then refresh without verification. No
  // image, hardware or support check runs before it.
  if (const auto* stop_action = std::get_if<StopAction>(&action)) {
    state.phase("stopping");
    if (auto stopped = speech::stop(site, backend, stop_action->expected_container_id); !stopped)
      return fail(stopped.error());
    BackendStatus s = state.snapshot();
    if (auto refreshed = refresh(site, backend, s, false); !refreshed) return fail(refreshed.error());
    return s;
  }

  const auto* start_action = std::get_if<StartAction>(&action);
  const auto* install_action = std::get_if<InstallAction>(&action);

  // s starts from the record, so fields not set below keep their last values.
  BackendStatus s = state.snapshot();
  // image is an optional id: nullopt means the image is absent and will be built below, not an
  // error.
  auto image = docker::image_id(*docker, b.image_ref);
  if (!image) return fail(image.error());
  auto existing = container(site, backend, b.container);
  if (!existing) return fail(existing.error());

  if (*existing) {
    const Container& c = **existing;
    // Only a start can reuse a container; for an install, any existing container counts as not
    // reusable.
    const bool reusable =
        start_action != nullptr && c.matches(backend, start_action->model, start_action->port, *image);
    if (!reusable) {
      // A running container that does not fit is refused, not replaced. During an install, any
      // running container is refused.
      if (c.running) return fail(msg(kRunningOther));
      // A stopped container that no longer fits is replaced by the start below.
    } else {
      // A stopped but fitting container is restarted as it is, and only while its data volume
      // exists; this path never creates the volume.
      if (!c.running) {
        auto volume = volume_exists(site, backend);
        if (!volume) return fail(volume.error());
        if (!*volume) return fail(msg(kVolumeMissing));
        docker::Invocation restart = site.docker.command();
        restart.args.insert(restart.args.end(), {"container", "start", c.id});
        auto started = mutations_.execute(restart, options_.restart_timeout, false, kRestartFailed, false);
        if (!started) return fail(started.error());
      }
      // A reused container skips build, volume creation, GPU check and management runs. Hardware
      // is read again, and the refresh must show the container still running after the restart.
      auto hw = detect_hardware(*docker, options_);
      if (!hw) return fail(hw.error());
      s.hardware = *hw;
      if (auto refreshed = refresh(site, backend, s, false); !refreshed) return fail(refreshed.error());
      if (!s.running) return fail(msg(kEndedDuringRestart));
      return s;
    }
  }

  // Preparation: the gate, the image, the volume and (Qwen) the GPU.
  auto hw = detect_hardware(*docker, options_);
  if (!hw) return fail(hw.error());
  s.hardware = *hw;
  // The model recorded for the support check is the start's model, the id being installed on Qwen,
  // and none for a Piper install, whose id is a voice.
  if (start_action != nullptr) {
    s.model_id = start_action->model;
  } else if (backend == Backend::Qwen3Tts) {
    s.model_id = install_action->id;
  } else {
    s.model_id.reset();
  }
  // s.reason is read after support and refuses the operation. The record is stored first, so the
  // page shows the hardware and model behind a refusal.
  support(s);
  state.store(s);
  if (s.reason) return fail(*s.reason);

  // Only a missing image is built. An existing one is used as it is; rebuilding it is left to
  // update_image.
  if (!*image) {
    auto context = build_context(resource_dir, backend);
    if (!context) return fail(context.error());
    state.phase("building");
    if (auto built = build_image(site, backend, *context, false, kBuildFailed); !built) return fail(built.error());
    // The id is read again because the run below uses the id, not the tag. A build that succeeds
    // but leaves no image fails explicitly.
    image = docker::image_id(*docker, b.image_ref);
    if (!image) return fail(image.error());
    if (!*image) return fail(msg(kNoImageAfterBuild));
  }

  auto volume = volume_exists(site, backend);
  if (!volume) return fail(volume.error());
  if (!*volume) {
    if (auto created = create_volume(site, backend); !created) return fail(created.error());
    auto again = volume_exists(site, backend);
    if (!again) return fail(again.error());
  }

  {
    // installed is set on a fresh snapshot, not on s, so phases stored since then (building) are
    // not overwritten with the older status in s.
    BackendStatus ready = state.snapshot();
    ready.installed = true;
    state.store(std::move(ready));
  }

  // Every Qwen start and install passes the GPU check. It reads the model from the stored record,
  // which was set during preparation above.
  if (backend == Backend::Qwen3Tts) {
    state.phase("checking_gpu");
    BackendStatus g = state.snapshot();
    if (!g.model_id) return fail(msg(kQwenNoModel));
    auto mib = verify_gpu(site, *g.model_id);
    if (mib) {
      g.hardware.gpu0_vram_mib = *mib;
      support(g);
      state.store(std::move(g));
    } else {
      // The NVIDIA runtime is recorded as unusable and support runs again, so the stored record
      // explains the refusal returned with kQwenReason.
      g.hardware.nvidia_runtime = false;
      support(g);
      state.store(std::move(g));
      return fail(std::string(kQwenReason));
    }
  }

  if (install_action != nullptr) {
    state.phase("downloading");
    // Qwen passes the id as the model and Piper as the voice; install = true asks the tool to
    // install, not just report.
    const bool qwen = backend == Backend::Qwen3Tts;
    auto answer = manage(site, backend, qwen ? std::optional<std::string>(install_action->id) : std::nullopt,
                         qwen ? std::nullopt : std::optional<std::string>(install_action->id), true);
    if (!answer) return fail(answer.error());
    // The answer must be an object whose installed is exactly true. A missing key, false or a
    // non-boolean all fail as unconfirmed.
    auto installed = answer->is_object() ? answer->find("installed") : answer->end();
    if (!answer->is_object() || installed == answer->end() || *installed != Json(true))
      return fail(msg(kInstallUnconfirmed));
  } else {
    state.phase("starting");
    // Before a Qwen start, a report-only management run must name the same model and say it is
    // installed. A start never downloads it.
    if (backend == Backend::Qwen3Tts) {
      auto answer = manage(site, backend, start_action->model, std::nullopt, false);
      if (!answer) return fail(answer.error());
      const Json& j = *answer;
      const bool ok = j.is_object() && j.contains("model") && start_action->model &&
                      j.at("model") == *start_action->model && j.contains("installed") && j.at("installed") == Json(true);
      if (!ok) return fail(msg(kQwenNotInstalled));
    }
    // Looked up again so that a stopped container found unfit above is removed, without force,
    // before the run reuses its name.
    auto stale = container(site, backend, b.container);
    if (!stale) return fail(stale.error());
    if (*stale) {
      if (auto removed = remove(site, backend, **stale, false); !removed) return fail(removed.error());
    }
    // The service run uses the verified image id, mounts the data volume and gets no network, so a
    // started service cannot download.
    RunParams p;
    p.backend = backend;
    p.image_id = **image;
    p.model = start_action->model;
    p.service = true;
    p.port = start_action->port;
    p.data_volume = true;
    p.network = false;
    docker::Invocation run = site.docker.command();
    const auto args = run_args(p);
    run.args.insert(run.args.end(), args.begin(), args.end());
    auto ran = execute_container(site, backend, b.container, run, options_.service_run_timeout);
    if (!ran) return fail(ran.error());
    // A successful run is not enough: the container is read again and must exist and be running,
    // which catches a service that exits right after launch.
    auto now = container(site, backend, b.container);
    if (!now) return fail(now.error());
    if (!*now || !(*now)->running) return fail(msg(kEndedDuringStart));
  }

  // The final refresh runs with verify, so the models and voices the management tool reports are
  // part of what operate stores.
  state.phase("verifying");
  BackendStatus v = state.snapshot();
  if (auto refreshed = refresh(site, backend, v, true); !refreshed) return fail(refreshed.error());
  return v;
}

// Never fails, unlike operate: each Docker problem becomes status "error" with its message. busy
// and any old message are cleared first, so an earlier error does not outlive a good refresh.
BackendStatus SpeechState::refresh_for_status(Backend backend) {
  BackendStatus s = this->backend(backend).snapshot();
  s.busy = false;
  s.message.reset();
  // Hardware is reduced to the host OS before detection, so a failed detection leaves no stale GPU
  // data in the answer.
  s.hardware = Hardware{};
  s.hardware.host_os = options_.host_os;
  support(s);
  auto failed = [&](const std::string& text) {
    s.status = "error";
    s.message = text;
  };
  auto docker = docker::Docker::local(options_.docker);
  if (!docker) {
    failed(docker.error());
    return s;
  }
  auto hw = detect_hardware(*docker, options_);
  if (!hw) {
    failed(hw.error());
    return s;
  }
  s.hardware = *hw;
  support(s);
  const DockerSite site{*docker, options_, mutations_};
  if (auto refreshed = refresh(site, backend, s, true); !refreshed) failed(refreshed.error());
  return s;
}

std::vector<BackendStatus> SpeechState::status() {
  auto piper = piper_.try_operation();
  // Qwen is tried only once Piper is held. A Piper guard taken before a refused Qwen is released
  // on return, leaving both free.
  auto qwen = piper ? qwen_.try_operation() : std::nullopt;
  if (!piper || !qwen) {
    // Someone is at work: the page sees its phase and Docker is left alone.
    return {piper_.snapshot(), qwen_.snapshot()};
  }
  std::vector<BackendStatus> out;
  // Both guards are held across the loop, so no operation starts between the two refreshes. Each
  // result is stored and the stored copy returned.
  for (Backend b : {Backend::Piper, Backend::Qwen3Tts}) out.push_back(backend(b).store(refresh_for_status(b)));
  return out;
}

Result<VoiceList> SpeechState::voices(std::string_view backend_name) {
  auto which = backend_of(backend_name);
  if (!which) return fail(which.error());
  // The guard is kept until the read ends, so no start, stop or install of this backend runs while
  // the exec does.
  auto guard = backend(*which).try_operation();
  if (!guard) return fail(msg(kVoicesBusy));
  auto docker = docker::Docker::local(options_.docker);
  if (!docker) return fail(docker.error());
  return read_voices(DockerSite{*docker, options_, mutations_}, *which);
}

// Keeps the order given; status() gives Piper, then Qwen.
Json to_json(const std::vector<BackendStatus>& statuses) {
  Json j = Json::array();
  for (const auto& s : statuses) j.push_back(to_json(s));
  return j;
}

}  // namespace norva::speech
