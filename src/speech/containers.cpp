/*
 * Reads and changes the Docker objects of the two speech backends: the service and management
 * containers, their image and their data volume. container() looks a container up by exact name,
 * inspects it through one JSON template and accepts only a record whose ownership label names the
 * backend; matches, remove and stop all work from that Container record. run_args assembles the
 * docker run arguments for both service and management runs, and manage and verify_gpu add the
 * management tool or the GPU script on top of them, running through site.mutations after
 * ensure_mutations_allowed. refresh ties these together into a BackendStatus: image, service
 * container, then, when asked to verify, the GPU check and the management tool's own status
 * answers.
 */
#include "speech/containers.hpp"

#include <algorithm>
#include <cstdio>

#include "core/text.hpp"
#include "crypto/siphash.hpp"

namespace norva::speech {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kListFailed = "Impossibile verificare il container speech.";
constexpr std::string_view kBadContainerId = "Identita container speech non valida.";
constexpr std::string_view kInspectFailed = "Impossibile ispezionare il container speech.";
constexpr std::string_view kInspectUnreadable = "Metadati container speech non validi.";
constexpr std::string_view kNotOwned =
    "Container senza identita/ownership Norva speech valida; nessuna modifica eseguita.";
constexpr std::string_view kIdChanged = "Identita container speech cambiata.";
constexpr std::string_view kUnsafeBinding = "Binding speech non sicuro: atteso solo loopback verso 8789/tcp.";
constexpr std::string_view kNoDockerfile = "Bundle speech/Dockerfile assente; installare una release desktop completa.";
constexpr std::string_view kVolumeListFailed = "Impossibile verificare i volumi speech.";
constexpr std::string_view kVolumeLabelFailed = "Impossibile verificare ownership volume speech.";
constexpr std::string_view kVolumeLabelInvalid = "Label volume speech non valida.";
constexpr std::string_view kVolumeForeign =
    "Volume speech esistente senza ownership Norva; nessuna modifica eseguita.";
constexpr std::string_view kVolumeCreateFailed = "Creazione volume speech fallita.";
constexpr std::string_view kRunFailed =
    "Container speech fallito: verificare bundle, runtime, spazio, licenza e rete per il solo download esplicito.";
constexpr std::string_view kRemoveFailed = "Rimozione container speech fallita; volume preservato.";
constexpr std::string_view kStopFailed = "Arresto container speech fallito.";
constexpr std::string_view kExpectedMismatch =
    "Container assente o diverso dallo snapshot confermato; nessuna modifica eseguita. Aggiornare l'inventario.";
constexpr std::string_view kChangedDuringStop = "Identita container speech cambiata durante stop.";
constexpr std::string_view kManageNoImage = "Immagine speech locale assente; gestione rifiutata.";
constexpr std::string_view kManageLeftover =
    "Container di gestione speech ancora presente; usare speech_stop prima di riprovare.";
constexpr std::string_view kModelRequired = "modelId richiesto.";
constexpr std::string_view kVoiceRequired = "voiceId richiesto.";
constexpr std::string_view kManageNotJson = "Risposta JSON della CLI speech non valida.";
constexpr std::string_view kGpuNoImage = "Immagine Qwen locale assente; verifica GPU rifiutata.";
constexpr std::string_view kGpuLeftover = "Container di gestione Qwen presente; usare speech_stop prima di riprovare.";
constexpr std::string_view kQwenCliModel = "Modello CLI Qwen inatteso.";
constexpr std::string_view kQwenCliState = "Stato modello CLI non valido.";
constexpr std::string_view kPiperCliModel = "Modello CLI Piper inatteso.";
constexpr std::string_view kPiperCliVoices = "Catalogo voci CLI non valido.";

constexpr std::string_view kContainerPort = "8789/tcp";
// Prints GPU 0's total memory in bytes, or 0 when CUDA is unavailable, so a missing GPU falls
// below either threshold in verify_gpu.
constexpr std::string_view kGpuScript =
    "import torch; print(torch.cuda.get_device_properties(0).total_memory if torch.cuda.is_available() else 0)";
constexpr uint64_t kGpuLargeBytes = 12884901888ULL;  // 12 GiB
constexpr uint64_t kGpuSmallBytes = 8589934592ULL;   // 8 GiB

// A Go template that makes docker inspect print one JSON object with the keys parse_container
// reads; every value goes through {{json}}, so labels, status and env arrive as JSON values rather
// than raw text.
constexpr std::string_view kInspectTemplate =
    "{\"id\":{{json .Id}},\"owner\":{{json (index .Config.Labels \"ai.norva.local-speech\")}},"
    "\"other_owner\":{{json (index .Config.Labels \"ai.norva.local-application\")}},"
    "\"model\":{{json (index .Config.Labels \"ai.norva.speech-model\")}},\"running\":{{json .State.Running}},"
    "\"status\":{{json .State.Status}},\"ports\":{{json .HostConfig.PortBindings}},\"image_id\":{{json .Image}},"
    "\"runtime_hash\":{{json (index .Config.Labels \"ai.norva.speech-runtime\")}},\"env\":{{json .Config.Env}}}";

std::string msg(std::string_view m) { return std::string(m); }

// A label: text or null; empty text counts as absent (Docker's template gives
// "" for a label that is not there).
bool label(const Json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  if (!it->get_ref<const std::string&>().empty()) out = it->get<std::string>();
  return true;
}

// Requires a string member; a missing key, null or any other type all fail, unlike label, which
// accepts absence.
bool text_member(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Splits on newlines and drops one trailing carriage return per line; a final newline adds no
// empty entry, but blank lines in the middle do. Example: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
  }
  return out;
}

std::string labelled(std::string_view key, std::string_view value) {
  return std::string(key) + "=" + std::string(value);
}

// Starts from the Docker client's base invocation and appends the arguments after whatever
// command() already put there.
docker::Invocation with_args(const docker::Docker& d, const std::vector<std::string>& args) {
  docker::Invocation inv = d.command();
  inv.args.insert(inv.args.end(), args.begin(), args.end());
  return inv;
}

// Strict unsigned decimal: digits only, one to 20 of them, no sign or spaces. The check before
// each step refuses overflow: "18446744073709551615" is accepted, while "18446744073709551616"
// stops at its last digit because 1844674407370955161 exceeds (UINT64_MAX - 6) / 10.
std::optional<uint64_t> read_u64(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Piper's voice catalogue as the management tool reports it.
std::optional<std::vector<VoiceStatus>> read_voice_catalogue(const Json& voices) {
  // One malformed entry rejects the whole catalogue instead of being skipped; an empty array gives
  // an empty list.
  if (!voices.is_array()) return std::nullopt;
  std::vector<VoiceStatus> out;
  for (const auto& v : voices) {
    if (!v.is_object()) return std::nullopt;
    VoiceStatus s;
    if (!text_member(v, "id", s.id) || !text_member(v, "name", s.name) || !text_member(v, "language", s.language))
      return std::nullopt;
    auto installed = v.find("installed");
    if (installed == v.end() || !installed->is_boolean()) return std::nullopt;
    s.installed = installed->get<bool>();
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// --- the container record ----------------------------------------------------------

std::optional<Container> parse_container(std::string_view output) {
  Json j = parse_json(text::trim(output));
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Container c;
  // Every key of the template must be present: id, status and image_id as strings, the four labels
  // as text or null, running as a boolean and env as an array of strings. ports is kept as raw
  // JSON here and judged later by port().
  if (!text_member(j, "id", c.id) || !label(j, "owner", c.owner) || !label(j, "other_owner", c.other_owner) ||
      !label(j, "model", c.model) || !text_member(j, "status", c.status) || !text_member(j, "image_id", c.image_id) ||
      !label(j, "runtime_hash", c.runtime_hash))
    return std::nullopt;
  auto running = j.find("running");
  if (running == j.end() || !running->is_boolean()) return std::nullopt;
  c.running = running->get<bool>();
  auto ports = j.find("ports");
  if (ports == j.end()) return std::nullopt;
  c.ports = *ports;
  auto env = j.find("env");
  if (env == j.end() || !env->is_array()) return std::nullopt;
  for (const auto& e : *env) {
    if (!e.is_string()) return std::nullopt;
    c.env.push_back(e.get<std::string>());
  }
  return c;
}

// Ownership needs an id accepted by docker::full_hex_id, the local-speech label equal to this
// backend's wire name and no other-application label; label() has already turned an empty label
// into an absent one.
Status Container::owned(Backend backend) const {
  if (!docker::full_hex_id(id, true) || owner != info(backend).wire || (other_owner && !other_owner->empty()))
    return fail(msg(kNotOwned));
  return {};
}

std::optional<uint16_t> Container::port() const {
  if (!ports.is_object() || ports.size() != 1) return std::nullopt;
  auto it = ports.find(std::string(kContainerPort));
  if (it == ports.end() || !it->is_array() || it->size() != 1) return std::nullopt;
  const Json& b = it->front();
  if (!b.is_object()) return std::nullopt;
  auto ip = b.find("HostIp");
  auto hp = b.find("HostPort");
  if (ip == b.end() || !ip->is_string() || ip->get_ref<const std::string&>() != "127.0.0.1") return std::nullopt;
  if (hp == b.end() || !hp->is_string()) return std::nullopt;
  auto port = read_u64(hp->get_ref<const std::string&>());
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

// True only when the container agrees with every wanted setting: owned, same model (nullopt for
// Piper), bound to the wanted port, built from the wanted image id, carrying the runtime label
// recomputed from backend, model and port, and with an environment that env_matches accepts
// against expected_env. No wanted image means no match.
bool Container::matches(Backend backend, const std::optional<std::string>& wanted_model, uint16_t wanted_port,
                        const std::optional<std::string>& wanted_image) const {
  if (!owned(backend)) return false;
  if (model != wanted_model) return false;
  auto bound = port();
  if (!bound || *bound != wanted_port) return false;
  if (!wanted_image || *wanted_image != image_id) return false;
  if (!runtime_hash || *runtime_hash != speech::runtime_hash(backend, wanted_model, wanted_port)) return false;
  return docker::env_matches(env, expected_env(backend, wanted_model), controlled_prefixes());
}

// The name filter is an anchored regex on Docker's slash-prefixed name, so looking up "x" does not
// also match "x-old".
Result<std::optional<Container>> container(const DockerSite& site, Backend backend, std::string_view name) {
  auto listed = site.docker.query({"container", "ls", "--all", "--no-trunc", "--filter",
                                   "name=^/" + std::string(name) + "$", "--format", "{{.ID}}"},
                                  kListFailed);
  if (!listed) return fail(listed.error());
  const std::string_view id = text::trim(*listed);
  // An empty listing means no container has that name, which is a success carrying nullopt, not an
  // error.
  if (id.empty()) return std::optional<Container>{};
  if (!docker::full_hex_id(id, true)) return fail(msg(kBadContainerId));

  auto inspected = site.docker.query({"container", "inspect", "--format", std::string(kInspectTemplate), std::string(id)},
                                     kInspectFailed);
  if (!inspected) return fail(inspected.error());
  auto c = parse_container(*inspected);
  if (!c) return fail(msg(kInspectUnreadable));
  if (auto owned = c->owned(backend); !owned) return fail(owned.error());
  // The inspected id must equal the listed one; anything else is refused as a changed identity
  // rather than returned.
  if (c->id != id) return fail(msg(kIdChanged));
  return std::optional<Container>{std::move(*c)};
}

// --- identities and arguments ------------------------------------------------------

std::string runtime_hash_input(Backend backend, const std::optional<std::string>& model, uint16_t port) {
  std::string bytes;
  bytes.push_back('\x01');
  bytes += info(backend).wire;
  bytes.push_back('\xff');
  const char has_model = model ? 1 : 0;
  bytes.push_back(has_model);
  bytes.append(7, '\0');
  if (model) {
    bytes += *model;
    bytes.push_back('\xff');
  }
  bytes.push_back(static_cast<char>(port & 0xff));
  bytes.push_back(static_cast<char>(port >> 8));
  return bytes;
}

// SipHash-1-3 of runtime_hash_input, printed as 16 lowercase hex digits with leading zeros;
// run_args stores it as the runtime label and matches recomputes it to compare.
std::string runtime_hash(Backend backend, const std::optional<std::string>& model, uint16_t port) {
  const uint64_t h = crypto::siphash13(0, 0, runtime_hash_input(backend, model, port));
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return std::string(out, 16);
}

// The same variables run_args sets with --env for a service run without network: the data
// directory, both offline switches, the model when there is one and, for Qwen, the CUDA device
// order.
docker::EnvPairs expected_env(Backend backend, const std::optional<std::string>& model) {
  docker::EnvPairs env = {{"SPEECH_DATA_DIR", "/data"}, {"HF_HUB_OFFLINE", "1"}, {"TRANSFORMERS_OFFLINE", "1"}};
  if (model) env.emplace_back("SPEECH_MODEL_ID", *model);
  if (backend == Backend::Qwen3Tts) env.emplace_back("CUDA_DEVICE_ORDER", "PCI_BUS_ID");
  return env;
}

// Passed with expected_env to docker::env_matches in matches; each entry is a prefix of a variable
// expected_env can set.
const std::vector<std::string>& controlled_prefixes() {
  static const std::vector<std::string> prefixes = {"SPEECH_", "HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE",
                                                    "CUDA_DEVICE_ORDER"};
  return prefixes;
}

std::vector<std::string> run_args(const RunParams& p) {
  const BackendInfo& b = info(p.backend);
  std::vector<std::string> a = {"run",
                                "--pull",
                                "never",
                                "--name",
                                std::string(p.service ? b.container : b.manage_container),
                                "--label",
                                labelled(docker::kLabelLocalSpeech, b.wire),
                                "--security-opt",
                                "no-new-privileges:true",
                                "--cap-drop",
                                "ALL",
                                "--log-driver",
                                "none",
                                "--env",
                                "SPEECH_DATA_DIR=/data"};
  if (p.data_volume) {
    std::string mount = "type=volume,src=" + std::string(b.volume) + ",dst=/data";
    // Only an install may write the volume; a status run reads it.
    if (!p.service && !p.network) mount += ",readonly";
    a.insert(a.end(), {"--mount", mount});
  } else {
    // Without a volume the container still gets a /data, as a read-only, non-executable tmpfs of 1
    // MiB.
    a.insert(a.end(), {"--tmpfs", "/data:ro,noexec,nosuid,size=1m"});
  }
  if (p.model) a.insert(a.end(), {"--env", "SPEECH_MODEL_ID=" + *p.model, "--label", labelled(docker::kLabelSpeechModel, *p.model)});
  // GPU access goes only to Qwen service runs and to Qwen management runs with network, which here
  // means installs and verify_gpu.
  if (p.backend == Backend::Qwen3Tts && (p.service || p.network))
    a.insert(a.end(), {"--gpus", "all", "--env", "CUDA_DEVICE_ORDER=PCI_BUS_ID"});
  // Runs without network also set the Hugging Face offline switches; network runs omit both
  // variables.
  if (!p.network) a.insert(a.end(), {"--env", "HF_HUB_OFFLINE=1", "--env", "TRANSFORMERS_OFFLINE=1"});
  if (p.service) {
    a.insert(a.end(), {"--label", labelled(docker::kLabelSpeechRuntime, runtime_hash(p.backend, p.model, p.port)),
                       "--detach", "--publish", "127.0.0.1:" + std::to_string(p.port) + ":8789"});
  } else {
    a.emplace_back("--rm");
    if (!p.network) a.insert(a.end(), {"--network", "none"});
    a.insert(a.end(), {"--entrypoint", "python"});
  }
  a.push_back(p.image_id);
  return a;
}

// --- images and volumes ------------------------------------------------------------

Result<fs::path> build_context(const std::optional<fs::path>& resource_dir, Backend backend) {
  // A missing or empty resource directory and a missing Dockerfile give the same message; the
  // error_code overload turns filesystem errors into absence instead of an exception.
  if (!resource_dir || resource_dir->empty()) return fail(msg(kNoDockerfile));
  fs::path context = *resource_dir / std::string(info(backend).context_dir);
  std::error_code ec;
  if (!fs::is_regular_file(context / "Dockerfile", ec)) return fail(msg(kNoDockerfile));
  return context;
}

// The context path is the last argument; build_image may append --pull after it.
std::vector<std::string> build_args(Backend backend, const fs::path& context) {
  const BackendInfo& b = info(backend);
  return {"build",
          "--builder",
          "default",
          "--tag",
          std::string(b.image_ref),
          "--label",
          labelled(docker::kLabelLocalSpeech, b.wire),
          "--label",
          labelled(docker::kLabelImageBackend, b.wire),
          context.string()};
}

Status build_image(const DockerSite& site, Backend backend, const fs::path& context, bool pull,
                   std::string_view message) {
  docker::Invocation inv = with_args(site.docker, build_args(backend, context));
  if (pull) inv.args.emplace_back("--pull");
  // BuildKit is switched on only in this invocation's environment.
  inv.env.set.emplace_back("DOCKER_BUILDKIT", "1");
  auto built = site.mutations.execute(inv, site.options.build_timeout, false, message, true);
  if (!built) return fail(built.error());
  return {};
}

// Three outcomes: false when no volume has this exact name, true when it exists with this
// backend's ownership label, and an error when it exists without that label, so manage refuses to
// run over a foreign volume.
Result<bool> volume_exists(const DockerSite& site, Backend backend) {
  const std::string_view volume = info(backend).volume;
  auto listed = site.docker.query({"volume", "ls", "--format", "{{.Name}}"}, kVolumeListFailed);
  if (!listed) return fail(listed.error());
  const auto names = lines(*listed);
  // Names are compared as whole lines, so a volume whose name merely contains the wanted one does
  // not count.
  if (std::find(names.begin(), names.end(), volume) == names.end()) return false;

  auto inspected = site.docker.query(
      {"volume", "inspect", "--format", "{{json (index .Labels \"ai.norva.local-speech\")}}", std::string(volume)},
      kVolumeLabelFailed);
  if (!inspected) return fail(inspected.error());
  Json j = parse_json(text::trim(*inspected));
  // Only a JSON string or null is readable; null, or a string other than the wire name, means the
  // volume is not this backend's.
  if (j.is_discarded() || !(j.is_string() || j.is_null())) return fail(msg(kVolumeLabelInvalid));
  if (j.is_null() || j.get_ref<const std::string&>() != info(backend).wire) return fail(msg(kVolumeForeign));
  return true;
}

// Creates the volume with the ownership label that volume_exists checks, so a later check returns
// true for it.
Status create_volume(const DockerSite& site, Backend backend) {
  const BackendInfo& b = info(backend);
  auto created = site.mutations.execute(
      with_args(site.docker, {"volume", "create", "--label", labelled(docker::kLabelLocalSpeech, b.wire),
                              std::string(b.volume)}),
      site.options.mutation_timeout, false, kVolumeCreateFailed, false);
  if (!created) return fail(created.error());
  return {};
}

// --- runs, removal, stop -----------------------------------------------------------

Result<std::string> execute_container(const DockerSite& site, Backend backend, std::string_view name,
                                      const docker::Invocation& command, std::chrono::milliseconds timeout) {
  // A successful run returns its output as is. After a failure the original error is returned once
  // cleanup is done, unless the lookup or the forced removal fails, in which case that error is
  // returned instead.
  auto ran = site.mutations.execute(command, timeout, true, kRunFailed, false);
  if (ran) return ran;
  // Whatever the failed run left under that name goes, so the next run can start.
  auto left = container(site, backend, name);
  if (!left) return fail(left.error());
  if (*left) {
    if (auto removed = remove(site, backend, **left, true); !removed) return fail(removed.error());
  }
  return ran;
}

// Ownership is checked again here, so a record that does not belong to this backend never reaches
// docker rm.
Status remove(const DockerSite& site, Backend backend, const Container& c, bool force) {
  if (auto owned = c.owned(backend); !owned) return owned;
  std::vector<std::string> args = {"container", "rm"};
  if (force) args.emplace_back("--force");
  args.push_back(c.id);
  auto removed = site.mutations.execute(with_args(site.docker, args), site.options.mutation_timeout, false,
                                        kRemoveFailed, false);
  if (!removed) return fail(removed.error());
  return {};
}

// With an expected id only the service container is handled, and only if it exists with exactly
// that id; otherwise both the service and the management container are. Each target is stopped
// when running, looked up again by name and removed without force. The first failure ends the
// loop, leaving later targets as they are.
Status stop(const DockerSite& site, Backend backend, const std::optional<std::string>& expected_id) {
  if (auto allowed = site.mutations.ensure_mutations_allowed(); !allowed) return allowed;
  const BackendInfo& b = info(backend);
  auto service = container(site, backend, b.container);
  if (!service) return fail(service.error());

  struct Target {
    std::string_view name;
    std::optional<Container> found;
  };
  std::vector<Target> targets;
  if (expected_id) {
    // A malformed expected id, a missing service container or a different id all end here, before
    // any change.
    if (!docker::full_hex_id(*expected_id, false) || !*service || (*service)->id != *expected_id) return fail(msg(kExpectedMismatch));
    targets.push_back({b.container, std::move(*service)});
  } else {
    auto manage_c = container(site, backend, b.manage_container);
    if (!manage_c) return fail(manage_c.error());
    targets.push_back({b.container, std::move(*service)});
    targets.push_back({b.manage_container, std::move(*manage_c)});
  }

  for (const Target& t : targets) {
    if (!t.found) continue;
    const Container& c = *t.found;
    // --time 20 gives the process 20 seconds to exit before Docker kills it.
    if (c.running) {
      auto stopped = site.mutations.execute(with_args(site.docker, {"container", "stop", "--time", "20", c.id}),
                                            site.options.mutation_timeout, false, kStopFailed, false);
      if (!stopped) return fail(stopped.error());
    }
    // Looking the name up again shows whether the container removed itself and whether the name
    // still points at the same id before rm.
    auto again = container(site, backend, t.name);
    if (!again) return fail(again.error());
    if (!*again) continue;  // "--rm" took it already
    if ((*again)->id != c.id) return fail(msg(kChangedDuringStop));
    if (auto removed = remove(site, backend, **again, false); !removed) return removed;
  }
  return {};
}

// --- the management tool and the GPU check -----------------------------------------------

Result<std::vector<std::string>> manage_args(Backend backend, const std::optional<std::string>& model,
                                             const std::optional<std::string>& voice, bool install) {
  if (backend == Backend::Qwen3Tts) {
    if (!model) return fail(msg(kModelRequired));
    std::vector<std::string> a = {"-m", "qwen_speech.manage", install ? "download" : "status", "--model", *model};
    if (install) a.emplace_back("--accept-license");
    return a;
  }
  if (!install) return std::vector<std::string>{"-m", "speech.manage", "status"};
  if (!voice) return fail(msg(kVoiceRequired));
  return std::vector<std::string>{"-m", "speech.manage", "install-voice", *voice, "--accept-license"};
}

// Checks in order that mutations are allowed, the image exists, no management container is left
// over and any existing volume is this backend's; only then runs the tool. Status runs mount the
// volume read-only without network, installs get network and a writable volume. The output is only
// checked to be JSON; refresh checks its shape.
Result<Json> manage(const DockerSite& site, Backend backend, const std::optional<std::string>& model,
                    const std::optional<std::string>& voice, bool install) {
  if (auto allowed = site.mutations.ensure_mutations_allowed(); !allowed) return fail(allowed.error());
  const BackendInfo& b = info(backend);
  auto image = docker::image_id(site.docker, b.image_ref);
  if (!image) return fail(image.error());
  if (!*image) return fail(msg(kManageNoImage));
  auto leftover = container(site, backend, b.manage_container);
  if (!leftover) return fail(leftover.error());
  if (*leftover) return fail(msg(kManageLeftover));
  auto volume = volume_exists(site, backend);
  if (!volume) return fail(volume.error());

  RunParams p;
  p.backend = backend;
  p.image_id = **image;
  p.model = model;
  p.service = false;
  p.data_volume = *volume;
  p.network = install;
  auto tool = manage_args(backend, model, voice, install);
  if (!tool) return fail(tool.error());
  docker::Invocation inv = with_args(site.docker, run_args(p));
  inv.args.insert(inv.args.end(), tool->begin(), tool->end());

  auto out = execute_container(site, backend, b.manage_container, inv,
                               install ? site.options.manage_install_timeout : site.options.manage_status_timeout);
  if (!out) return fail(out.error());
  Json j = parse_json(text::trim(*out));
  if (j.is_discarded()) return fail(msg(kManageNotJson));
  return j;
}

// Measures GPU 0 inside the Qwen image with the same preconditions as manage but no data volume.
// The needed size is 8 GiB for the small model and 12 GiB for any other string; below it, or on
// unreadable output, the Qwen gate message is returned. The result is in MiB: 12884901888 bytes
// gives 12288.
Result<uint64_t> verify_gpu(const DockerSite& site, const std::string& model) {
  if (auto allowed = site.mutations.ensure_mutations_allowed(); !allowed) return fail(allowed.error());
  const BackendInfo& b = info(Backend::Qwen3Tts);
  auto image = docker::image_id(site.docker, b.image_ref);
  if (!image) return fail(image.error());
  if (!*image) return fail(msg(kGpuNoImage));
  auto leftover = container(site, Backend::Qwen3Tts, b.manage_container);
  if (!leftover) return fail(leftover.error());
  if (*leftover) return fail(msg(kGpuLeftover));

  RunParams p;
  p.backend = Backend::Qwen3Tts;
  p.image_id = **image;
  p.model = model;
  p.service = false;
  p.data_volume = false;
  p.network = true;  // for the GPU flags; the network itself is cut below
  std::vector<std::string> args = run_args(p);
  // run_args put the image id last; it is removed so --network none can precede it, followed by
  // the script passed to python with -c.
  args.pop_back();
  args.insert(args.end(), {"--network", "none", **image, "-c", std::string(kGpuScript)});

  auto out = execute_container(site, Backend::Qwen3Tts, b.manage_container, with_args(site.docker, args),
                               site.options.gpu_check_timeout);
  if (!out) return fail(out.error());
  const uint64_t needed = model == kQwenModelSmall ? kGpuSmallBytes : kGpuLargeBytes;
  auto bytes = read_u64(text::trim(*out));
  if (!bytes || *bytes < needed) return fail(std::string(kQwenReason));
  return *bytes / 1048576;
}

// --- refresh -------------------------------------------------------------------------

Status refresh(const DockerSite& site, Backend backend, BackendStatus& s, bool verify) {
  // Rebuilds the record in stages that may each end early: the image sets installed and a first
  // status; the service container overrides status, model, the gate and the URL; blocked mutations
  // turn the record uncertain; and only with verify on an installed image are the GPU check and
  // the management tool asked.
  const BackendInfo& b = info(backend);
  auto image = docker::image_id(site.docker, b.image_ref);
  if (!image) return fail(image.error());
  s.installed = image->has_value();
  s.running = false;
  s.url.reset();
  // Verification starts from nothing known: voices and each model's installation state are cleared
  // before being asked again.
  if (verify) {
    s.voices.clear();
    for (auto& m : s.models) m.installed.reset();
  }
  s.status = s.installed ? "stopped" : "not_installed";

  auto service = container(site, backend, b.container);
  if (!service) return fail(service.error());
  if (*service) {
    const Container& c = **service;
    s.running = c.running;
    s.status = c.status;
    // The container's model label goes through model_for, so a Qwen container without one is read
    // as the large model and a Piper container with one fails.
    auto model = model_for(backend, c.model);
    if (!model) return fail(model.error());
    s.model_id = *model;
    support(s);
    if (c.running) {
      auto port = c.port();
      // A running service whose binding is not exactly loopback to 8789 fails the whole refresh
      // rather than publishing a URL.
      if (!port) return fail(msg(kUnsafeBinding));
      s.url = "http://127.0.0.1:" + std::to_string(*port);
    }
  }

  // When further Docker changes are blocked, the record says so, is marked unsupported and skips
  // all verification.
  if (site.mutations.blocked()) {
    s.status = "esito_incerto";
    s.reason = std::string(docker::kBlockedMessage);
    s.message = std::string(docker::kBlockedMessage);
    s.local_supported = false;
    return {};
  }
  if (!verify || !s.installed) return {};

  if (backend == Backend::Qwen3Tts) {
    // The GPU check runs only when the hardware already passes the gate for the small model; its 8
    // GiB threshold is the lower of the two.
    if (!gate_reason(s.hardware, backend, std::string(kQwenModelSmall))) {
      auto mib = verify_gpu(site, std::string(kQwenModelSmall));
      if (mib) {
        s.hardware.gpu0_vram_mib = *mib;
      } else {
        // A failed check clears nvidia_runtime, so the following support(s) applies the gate
        // without a verified runtime.
        s.hardware.nvidia_runtime = false;
      }
      support(s);
    }
    // One status run per listed model; each answer must name that model and the qwen3_tts runtime
    // and carry a boolean installed.
    for (auto& m : s.models) {
      auto answer = manage(site, backend, m.model_id, std::nullopt, false);
      if (!answer) return fail(answer.error());
      const Json& j = *answer;
      if (!j.is_object() || !j.contains("model") || j["model"] != m.model_id || !j.contains("runtime") ||
          j["runtime"] != "qwen3_tts")
        return fail(msg(kQwenCliModel));
      auto installed = j.find("installed");
      if (installed == j.end() || !installed->is_boolean()) return fail(msg(kQwenCliState));
      m.installed = installed->get<bool>();
    }
    return {};
  }

  // Piper needs a single status run; its answer must name piper and carry a voice catalogue, which
  // replaces the record's voices.
  auto answer = manage(site, backend, std::nullopt, std::nullopt, false);
  if (!answer) return fail(answer.error());
  const Json& j = *answer;
  if (!j.is_object() || !j.contains("model") || j["model"] != "piper") return fail(msg(kPiperCliModel));
  auto voices = j.find("voices");
  if (voices == j.end()) return fail(msg(kPiperCliVoices));
  auto catalogue = read_voice_catalogue(*voices);
  if (!catalogue) return fail(msg(kPiperCliVoices));
  s.voices = std::move(*catalogue);
  return {};
}

}  // namespace norva::speech
