/*
 * Finds a Docker daemon that is reachable only through a local socket or named pipe, then runs
 * docker CLI commands against it with deadlines. Docker::local reads DOCKER_HOST and
 * DOCKER_CONTEXT and asks the CLI for the context's endpoint, which must be local. It then pins
 * the chosen host with --host and checks that the daemon answers. Each command starts from
 * docker_cli, which lists redirecting variables for removal, and execute_inner turns exits,
 * timeouts and bad output into errors. DockerMutations lets shared runs overlap but keeps an
 * exclusive run alone, while the image helpers inspect images by full id and judge whether they
 * are managed.
 */
#include "docker/docker.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <set>

#include "core/text.hpp"

namespace norva::docker {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDockerHostInvalid = "DOCKER_HOST non valido; richiesto un socket locale.";
constexpr std::string_view kDockerHostRemote =
    "DOCKER_HOST remoto/non locale rifiutato. Selezionare il socket Docker locale.";
constexpr std::string_view kDockerContextInvalid = "DOCKER_CONTEXT non valido.";
constexpr std::string_view kContextShowFailed = "Impossibile leggere il context Docker locale.";
constexpr std::string_view kContextInspectFailed = "Impossibile verificare l'endpoint del context Docker.";
constexpr std::string_view kContextEndpointInvalid = "Endpoint del context Docker non valido.";
constexpr std::string_view kContextRemote =
    "Context Docker remoto/non locale rifiutato. Usare default o Docker Desktop con socket locale.";
constexpr std::string_view kDaemonUnavailable =
    "Daemon Docker locale non disponibile. Avviare Docker Desktop/Engine e verificare i permessi del socket.";
constexpr std::string_view kBackendNotAllowed = "Backend non consentito: video-sales-agent, piper o qwen3_tts.";
constexpr std::string_view kImageIdRequired = "Richiesto ID immutabile completo sha256 dell'immagine.";
constexpr std::string_view kImageInspectFailed = "Ispezione immagine Docker fallita; nessuna modifica eseguita.";
constexpr std::string_view kImageMetadataInvalid = "Formato metadati immagine Docker non valido.";
constexpr std::string_view kImageIdChanged = "Identita immagine Docker cambiata durante l'ispezione.";

// The timeout message is the caller's message, then this prefix, the whole seconds, and the
// suffix.
constexpr std::string_view kTimeoutBefore = " Timeout di ";
constexpr std::string_view kTimeoutAfter =
    " secondi: client Docker interrotto; verificare lo stato prima di riprovare (il daemon potrebbe completare "
    "l'operazione).";

// Variables that would point the client somewhere else than the host we verified.
constexpr const char* kScrubbed[] = {"DOCKER_HOST", "DOCKER_CONTEXT", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH",
                                     "DOCKER_TLS",  "BUILDX_BUILDER", "BUILDKIT_HOST"};

// Pairs each allowed backend name with the single local image reference it may use. Lookups in
// both directions go through kBackends, so image_ref refuses any name outside it.
struct Backend {
  std::string_view name;
  std::string_view reference;
};
constexpr Backend kBackends[] = {
    {kBackendVideoSalesAgent, "norva-video-sales-agent:local"},
    {kBackendPiper, "norva-speech:local"},
    {kBackendQwen3Tts, "norva-qwen-tts:local"},
};

std::optional<std::string_view> reference_of(std::string_view backend) {
  for (const auto& b : kBackends)
    if (b.name == backend) return b.reference;
  return std::nullopt;
}

std::optional<std::string_view> backend_of_reference(std::string_view reference) {
  for (const auto& b : kBackends)
    if (b.reference == reference) return b.name;
  return std::nullopt;
}

// Decodes one UTF-8 sequence at `i`; false on malformed input.
bool next_code_point(std::string_view s, size_t& i, uint32_t& cp) {
  // The caller must ensure i < s.size(). Only bytes from i onward are read, and i stays put on
  // failure.
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is 4.
  // A continuation byte, or 0xF8 and above, gives 0 and fails.
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  // The bounds check comes before any continuation byte is read, so a sequence cut off at the end
  // fails instead of reading past s.
  if (len == 0 || i + len > s.size()) return false;
  cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    // For C3 A9, cp starts at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3Fu);
  }
  i += len;
  return true;
}

std::optional<std::string> env_text(const char* name, bool& invalid) {
  // Reset first, so a true left from an earlier call never carries over. The value is still
  // returned when it is not valid UTF-8; callers must check invalid.
  invalid = false;
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!text::valid_utf8(s)) invalid = true;
  return s;
}

std::string timeout_message(const std::string& message, std::chrono::milliseconds timeout) {
  // Truncates to whole seconds, so a timeout of 1500 ms reads as 1.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  std::string m = message;
  m += kTimeoutBefore;
  m += std::to_string(seconds);
  m += kTimeoutAfter;
  return m;
}

// A JSON member that must be text or null (absent reads as null).
bool optional_text(const Json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  // An absent or null member leaves out untouched and counts as success; any type other than
  // string fails.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Only id is required; tags, size_bytes and the three labels may be absent or null. A member of
// the wrong type fails the whole parse rather than being skipped.
Result<ImageMetadata> parse_image_metadata(std::string_view output) {
  Json j = parse_json(text::trim(output));
  if (j.is_discarded() || !j.is_object()) return fail(std::string(kImageMetadataInvalid));
  ImageMetadata m;
  auto id = j.find("id");
  if (id == j.end() || !id->is_string()) return fail(std::string(kImageMetadataInvalid));
  m.id = id->get<std::string>();
  if (auto tags = j.find("tags"); tags != j.end() && !tags->is_null()) {
    if (!tags->is_array()) return fail(std::string(kImageMetadataInvalid));
    for (const auto& t : *tags) {
      if (!t.is_string()) return fail(std::string(kImageMetadataInvalid));
      m.tags.push_back(t.get<std::string>());
    }
  }
  if (auto size = j.find("size_bytes"); size != j.end() && !size->is_null()) {
    // Accepts unsigned numbers and non-negative signed integers, so the get<uint64_t> below never
    // sees a negative value or a float.
    if (!size->is_number_unsigned() && !(size->is_number_integer() && size->get<int64_t>() >= 0))
      return fail(std::string(kImageMetadataInvalid));
    m.size_bytes = size->get<uint64_t>();
  }
  if (!optional_text(j, "owner", m.owner) || !optional_text(j, "app", m.app) ||
      !optional_text(j, "speech", m.speech))
    return fail(std::string(kImageMetadataInvalid));
  return m;
}

}  // namespace

// --- the client ---------------------------------------------------------------------

Invocation docker_cli() {
  Invocation inv;
  inv.program = "docker";
  inv.env = process::Environment::inherited();
  // Each command built from here carries these names in env.remove, so the child cannot be pointed
  // at another daemon by the caller's environment.
  for (const char* name : kScrubbed) inv.env.remove.emplace_back(name);
  return inv;
}

bool local_docker_endpoint(std::string_view e) {
  constexpr std::string_view kUnix = "unix://";
  constexpr std::string_view kPipe = "npipe:////./pipe/";
  if (e.starts_with(kUnix)) {
    if (e.size() < 9 || e[kUnix.size()] != '/') return false;
    // A '#' or '?' anywhere in the endpoint fails.
    if (e.find('#') != std::string_view::npos || e.find('?') != std::string_view::npos) return false;
    const std::string_view path = e.substr(kUnix.size());
    size_t i = 0;
    while (i < path.size()) {
      uint32_t cp = 0;
      if (!next_code_point(path, i, cp)) return false;
      // Rejects C0 controls, DEL and code points 128 to 159, so a path holding a newline or an
      // escape fails; malformed UTF-8 fails as well.
      if (cp < 32 || (cp >= 127 && cp <= 159)) return false;
    }
    return true;
  }
  if (e.starts_with(kPipe)) {
    // kPipe is 17 characters long, so at least one name character must follow it. The name may
    // hold only ASCII letters, digits, '_' and '-'.
    if (e.size() < 18) return false;
    return std::all_of(e.begin() + static_cast<std::ptrdiff_t>(kPipe.size()), e.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
  }
  return false;
}

Result<Docker> Docker::local(const Options& options) {
  bool invalid = false;
  std::optional<std::string> docker_host = env_text("DOCKER_HOST", invalid);
  // Invalid UTF-8 fails before the value is judged as an endpoint.
  if (invalid) return fail(std::string(kDockerHostInvalid));
  if (docker_host && !docker_host->empty() && !local_docker_endpoint(*docker_host))
    return fail(std::string(kDockerHostRemote));
  // An empty DOCKER_HOST is then treated as unset rather than refused.
  if (docker_host && docker_host->empty()) docker_host.reset();

  const std::optional<std::string> docker_context = env_text("DOCKER_CONTEXT", invalid);
  if (invalid) return fail(std::string(kDockerContextInvalid));

  std::string context;
  // A non-empty DOCKER_CONTEXT names the context directly; otherwise the CLI is asked which
  // context is current, with DOCKER_HOST and DOCKER_CONTEXT listed for removal by docker_cli.
  if (docker_context && !docker_context->empty()) {
    context = *docker_context;
  } else {
    RunRequest show{docker_cli(), options.query_timeout, true, std::string(kContextShowFailed), nullptr};
    show.command.args = {"context", "show"};
    auto shown = execute_inner(show);
    if (!shown) return fail(shown.error());
    context = std::string(text::trim(*shown));
  }

  RunRequest inspect{docker_cli(), options.query_timeout, true, std::string(kContextInspectFailed), nullptr};
  // The "--" keeps a context name that starts with '-' from being read as an option.
  inspect.command.args = {"context", "inspect", "--format", "{{json .Endpoints.docker.Host}}", "--", context};
  auto inspected = execute_inner(inspect);
  if (!inspected) return fail(inspected.error());
  Json endpoint = parse_json(text::trim(*inspected));
  // The template prints the host as JSON, so any result other than one JSON string fails; a null
  // endpoint is one such result.
  if (endpoint.is_discarded() || !endpoint.is_string()) return fail(std::string(kContextEndpointInvalid));
  const std::string context_host = endpoint.get<std::string>();
  // The current context must be local even when DOCKER_HOST overrides it.
  if (!local_docker_endpoint(context_host)) return fail(std::string(kContextRemote));

  // An empty DOCKER_CONTEXT still counts as set: then the context's endpoint wins.
  std::string host = (!docker_context && docker_host) ? *docker_host : context_host;

  Docker docker(std::move(host), options);
  // The info query already goes through --host, so construction fails when the pinned daemon does
  // not answer.
  auto version = docker.query({"info", "--format", "{{.ServerVersion}}"}, kDaemonUnavailable);
  if (!version) return fail(version.error());
  return docker;
}

Invocation Docker::command() const {
  Invocation inv = docker_cli();
  // Every query starts with the verified host; query appends the caller's arguments after these
  // two.
  inv.args = {"--host", host_};
  return inv;
}

Result<std::string> Docker::query(const std::vector<std::string>& args, std::string_view message) const {
  RunRequest r{command(), options_.query_timeout, true, std::string(message), nullptr};
  r.command.args.insert(r.command.args.end(), args.begin(), args.end());
  return execute_inner(r);
}

// --- run with a deadline -------------------------------------------------------------

Result<std::string> execute_inner(const RunRequest& request) {
  process::RunOptions o;
  o.program = request.command.program;
  o.args = request.command.args;
  o.env = request.command.env;
  o.capture = request.capture;
  // Output is capped at kOutputLimit. Going past the cap sets output_exceeded, which the capture
  // check below turns into a failure.
  o.capture_limit = kOutputLimit;
  o.timeout = request.timeout;
  o.poll_interval = 50ms;
  if (std::atomic<bool>* flag = request.uncertain) {
    // Published before the kill: nobody may see the build gone yet not uncertain.
    o.before_kill = [flag] { flag->store(true, std::memory_order_release); };
  }

  std::expected<process::RunResult, process::SpawnError> run;
  try {
    run = process::run(o);
  } catch (...) {
    // The runner gave up with the child killed: an exclusive run's outcome is unknown.
    if (request.uncertain != nullptr) request.uncertain->store(true, std::memory_order_release);
    // The exception is rethrown after the flag is set, so a caller unwinding through a Hold still
    // sees the run as uncertain.
    throw;
  }
  // not_found separates a missing docker program from other spawn failures.
  if (!run) return fail(std::string(run.error().not_found ? kCliNotFound : kCliStartFailed));

  // Any end other than a normal exit, such as a timeout or kill, on an exclusive run marks the
  // outcome uncertain and reports the blocked message, because the daemon may still finish the
  // work. Other runs get the timeout text or the caller's message.
  if (run->end != process::RunEnd::Exited) {
    if (request.uncertain != nullptr) {
      request.uncertain->store(true, std::memory_order_release);
      return fail(std::string(kBlockedMessage));
    }
    if (run->end == process::RunEnd::TimedOut) return fail(timeout_message(request.message, request.timeout));
    return fail(request.message);
  }
  if (!run->status.success()) return fail(request.message);
  // Without capture, success returns an empty string.
  if (!request.capture) return std::string();
  // Captured output must be complete, free of read errors, within the limit and valid UTF-8;
  // otherwise the caller's message is returned instead of partial text.
  if (!run->output_complete || run->output_error || run->output_exceeded || !text::valid_utf8(run->output))
    return fail(request.message);
  return std::move(run->output);
}

// --- the mutation guard ------------------------------------------------------------

// Holds one mode of the guard; leaving by an exception poisons it.
class DockerMutations::Hold {
 public:
  // Records the number of in-flight exceptions. A higher count in the destructor means the scope
  // is being left by a throw, and that poisons the guard. Comparing counts keeps a Hold made
  // inside a catch block from poisoning on a normal exit.
  Hold(DockerMutations& m, bool exclusive) : m_(m), exclusive_(exclusive), exceptions_(std::uncaught_exceptions()) {}
  ~Hold() { m_.release(exclusive_, std::uncaught_exceptions() > exceptions_); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  DockerMutations& m_;
  bool exclusive_;
  int exceptions_;
};

bool DockerMutations::try_take(bool exclusive) {
  std::lock_guard lock(mutex_);
  // Never waits. A poisoned guard or an existing exclusive holder refuses every request at once,
  // and an exclusive request also needs zero shared holders.
  if (poisoned_ || exclusive_) return false;
  if (exclusive) {
    if (shared_ > 0) return false;
    exclusive_ = true;
  } else {
    ++shared_;
  }
  return true;
}

void DockerMutations::release(bool exclusive, bool poison) {
  std::lock_guard lock(mutex_);
  if (exclusive) {
    exclusive_ = false;
  } else {
    --shared_;
  }
  // poisoned_ is set only here and never cleared in this file, so after one exception every later
  // try_take fails.
  if (poison) poisoned_ = true;
}

Result<std::string> DockerMutations::execute(const Invocation& command, std::chrono::milliseconds timeout,
                                             bool capture, std::string_view message, bool exclusive) {
  // blocked() is checked before taking the guard and again after it, so a block raised between the
  // first check and try_take still stops this run.
  if (blocked()) return fail(std::string(kBlockedMessage));
  if (!try_take(exclusive)) return fail(std::string(kMutationBusy));
  Hold hold(*this, exclusive);
  if (blocked()) return fail(std::string(kBlockedMessage));
  // Only exclusive runs pass uncertain_, so only they can mark the outcome unknown on a timeout,
  // kill or throw.
  return execute_inner(RunRequest{command, timeout, capture, std::string(message), exclusive ? &uncertain_ : nullptr});
}

Status DockerMutations::ensure_mutations_allowed() const {
  if (blocked()) return fail(std::string(kBlockedMessage));
  return {};
}

DockerMutations& docker_mutations() {
  // A function-local static, so the whole process shares one guard, constructed on first use.
  static DockerMutations guard;
  return guard;
}

Status ensure_mutations_allowed() { return docker_mutations().ensure_mutations_allowed(); }

// --- environment and ownership ---------------------------------------------------

bool env_matches(const std::vector<std::string>& container_env, const EnvPairs& expected,
                 const std::vector<std::string>& controlled_prefixes) {
  std::vector<std::pair<std::string_view, std::string_view>> actual;
  std::set<std::string_view> names;
  for (const std::string& entry : container_env) {
    const size_t eq = entry.find('=');
    // An entry without '=' makes the whole environment fail to match.
    if (eq == std::string::npos) return false;
    std::string_view name(entry.data(), eq);
    // A repeated name also fails, so a later duplicate cannot hide behind the first one.
    if (!names.insert(name).second) return false;
    actual.emplace_back(name, std::string_view(entry).substr(eq + 1));
  }
  for (const auto& [name, value] : expected) {
    auto it = std::find_if(actual.begin(), actual.end(), [&](const auto& a) { return a.first == name; });
    // Each expected pair must be present with exactly the same value.
    if (it == actual.end() || it->second != value) return false;
  }
  // Every variable under a controlled prefix must be expected. With prefix "NORVA_" and expected
  // {NORVA_A=1}, the list [NORVA_A=1, NORVA_B=2] fails, while [NORVA_A=1, PATH=x] passes.
  for (const auto& [name, value] : actual) {
    const bool controlled = std::any_of(controlled_prefixes.begin(), controlled_prefixes.end(),
                                        [&](const std::string& p) { return name.starts_with(p); });
    if (!controlled) continue;
    const bool wanted =
        std::any_of(expected.begin(), expected.end(), [&](const auto& e) { return e.first == name; });
    if (!wanted) return false;
  }
  return true;
}

Result<std::string> image_ref(std::string_view backend) {
  if (auto ref = reference_of(backend)) return std::string(*ref);
  return fail(std::string(kBackendNotAllowed));
}

bool immutable_image_id(std::string_view id) {
  // 71 characters are "sha256:" (7) plus 64 hex digits, checked with full_hex_id's default
  // upper_allowed.
  return id.size() == 71 && id.starts_with("sha256:") && full_hex_id(id.substr(7));
}

std::string label_expression(std::string_view key) {
  // Prints the label as JSON, or null when Config, Labels or the key is missing. The key is placed
  // inside a template string literal, so it must not contain a double quote.
  return "{{with index . \"Config\"}}{{with index . \"Labels\"}}{{json (index . \"" + std::string(key) +
         "\")}}{{else}}null{{end}}{{else}}null{{end}}";
}

Json to_json(const ImageEntry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["tags"] = e.tags;
  j["size_bytes"] = e.size_bytes ? Json(*e.size_bytes) : Json(nullptr);
  j["in_use"] = e.in_use;
  j["managed"] = e.managed;
  j["backend"] = e.backend ? Json(*e.backend) : Json(nullptr);
  return j;
}

ImageEntry ImageMetadata::entry(bool in_use) const {
  ImageEntry e;
  e.id = id;
  e.tags = tags;
  e.size_bytes = size_bytes;
  e.in_use = in_use;

  // The owner label names the backend; failing that, the first canonical tag does.
  std::optional<std::string_view> backend;
  // The owner label counts only when it names an allowed backend. Otherwise the first tag that is
  // a canonical reference decides, and with neither the entry is returned without a backend.
  if (owner && reference_of(*owner)) backend = std::string_view(*owner);
  if (!backend) {
    for (const auto& t : tags) {
      if (auto b = backend_of_reference(t)) {
        backend = b;
        break;
      }
    }
  }
  if (!backend) return e;
  e.backend = std::string(*backend);

  const std::string_view canonical = *reference_of(*backend);
  // Every tag must equal the canonical reference; an image with no tags passes this test.
  const bool tags_ok = std::all_of(tags.begin(), tags.end(), [&](const std::string& t) { return t == canonical; });
  const std::optional<std::string_view> app_label =
      app && !app->empty() ? std::optional<std::string_view>(*app) : std::nullopt;
  const std::optional<std::string_view> speech_label =
      speech && !speech->empty() ? std::optional<std::string_view>(*speech) : std::nullopt;
  bool labels_ok = true;
  // Empty labels count as absent. An app label is valid only when it and the backend both equal
  // kBackendVideoSalesAgent and no speech label is set. A speech label alone must equal the
  // backend, which must be one of the two speech backends. No labels is fine.
  if (app_label) {
    labels_ok = *backend == kBackendVideoSalesAgent && *app_label == kBackendVideoSalesAgent && !speech_label;
  } else if (speech_label) {
    labels_ok = (*backend == kBackendPiper || *backend == kBackendQwen3Tts) && *speech_label == *backend;
  }
  e.managed = tags_ok && labels_ok;
  return e;
}

Result<ImageMetadata> inspect_image(const Docker& docker, std::string_view id) {
  // The id is checked before any CLI call, so a tag or a short id never reaches docker.
  if (!immutable_image_id(id)) return fail(std::string(kImageIdRequired));
  const std::string format = "{\"id\":{{json .Id}},\"tags\":{{json .RepoTags}},\"size_bytes\":{{json .Size}},\"owner\":" +
                             label_expression(kLabelImageBackend) + ",\"app\":" +
                             label_expression(kLabelLocalApplication) + ",\"speech\":" +
                             label_expression(kLabelLocalSpeech) + "}";
  auto out = docker.query({"image", "inspect", "--format", format, std::string(id)}, kImageInspectFailed);
  if (!out) return fail(out.error());
  auto meta = parse_image_metadata(*out);
  if (!meta) return meta;
  // The daemon must report the same id that was asked for; a mismatch fails rather than describing
  // another image.
  if (meta->id != id) return fail(std::string(kImageIdChanged));
  return meta;
}

Result<std::optional<std::string>> image_id(const Docker& docker, std::string_view reference) {
  auto out = docker.query({"image", "ls", "--no-trunc", "--quiet", "--filter", "reference=" + std::string(reference)},
                          kMetadataUnverifiable);
  if (!out) return fail(out.error());
  std::vector<std::string> ids;
  std::string_view rest(*out);
  // Splits the output into lines, strips one trailing CR, skips blank lines and drops repeated
  // ids.
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (std::find(ids.begin(), ids.end(), line) == ids.end()) ids.emplace_back(line);
  }
  // No matching image is a success with an empty optional.
  if (ids.empty()) return std::optional<std::string>{};
  // More than one distinct id, or an id that is not a full sha256 id, fails.
  if (ids.size() > 1 || !immutable_image_id(ids.front())) return fail(std::string(kMetadataUnverifiable));

  auto meta = inspect_image(docker, ids.front());
  if (!meta) return fail(meta.error());
  const ImageEntry e = meta->entry(false);
  const bool tagged = std::find(e.tags.begin(), e.tags.end(), reference) != e.tags.end();
  // The image must be managed and carry this exact reference among its tags; otherwise it is
  // reported as read-only.
  if (!e.managed || !tagged) return fail(std::string(kReadOnlyImage));
  return std::optional<std::string>{ids.front()};
}

bool full_hex_id(std::string_view s, bool upper_allowed) {
  // Exactly 64 characters, all 0-9 or a-f, plus A-F when upper_allowed is true.
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [&](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upper_allowed && c >= 'A' && c <= 'F');
         });
}

}  // namespace norva::docker
