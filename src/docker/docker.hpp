#pragma once
// The product's only way to Docker: the `docker` client on our own PATH, run
// with a scrubbed environment against a verified local endpoint, under a
// deadline with bounded output; the process-wide guard that serialises
// mutations and blocks them after an unconfirmed build; and the labels that
// prove an image or container is ours.
//
// Everything here blocks and is meant for worker threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"

namespace norva::docker {

// --- messages other subsystems compare against or pass on --------------------

// Every mutation after an unconfirmed build, until the process ends (233 bytes).
inline constexpr std::string_view kBlockedMessage =
    "esito_incerto: build Docker non confermata. Mutazioni locali bloccate in questo processo. "
    "Verificare manualmente Docker/Buildx e riavviare Norva solo dopo aver risolto le operazioni pendenti; "
    "nessun rollback o annullamento garantito.";
// A mutation refused because the guard is held in the other mode (or poisoned).
inline constexpr std::string_view kMutationBusy = "Operazione Docker locale in corso; riprovare al completamento.";
// Start failures of every program run through execute_inner.
inline constexpr std::string_view kCliNotFound =
    "Docker CLI non trovato. Installare/avviare Docker Desktop e rendere docker disponibile nel PATH.";
inline constexpr std::string_view kCliStartFailed =
    "Impossibile eseguire Docker CLI; verificare installazione e permessi.";
// image_id: the reference is held by an image we cannot prove is ours.
inline constexpr std::string_view kReadOnlyImage =
    "Immagine in sola lettura: ownership Norva non verificata o tag estranei; avvio/build rifiutato.";
inline constexpr std::string_view kMetadataUnverifiable = "Metadati Docker non verificabili; nessuna modifica eseguita.";

// --- ownership labels and image backends ----------------------------------------

inline constexpr std::string_view kLabelLocalApplication = "ai.norva.local-application";
inline constexpr std::string_view kLabelImageBackend = "ai.norva.image-backend";
inline constexpr std::string_view kLabelLocalSpeech = "ai.norva.local-speech";
inline constexpr std::string_view kLabelSpeechModel = "ai.norva.speech-model";
inline constexpr std::string_view kLabelSpeechRuntime = "ai.norva.speech-runtime";
inline constexpr std::string_view kLabelAgentId = "ai.norva.agent-id";
inline constexpr std::string_view kLabelVersion = "ai.norva.version";
inline constexpr std::string_view kLabelRevision = "ai.norva.revision";

inline constexpr std::string_view kBackendVideoSalesAgent = "video-sales-agent";
inline constexpr std::string_view kBackendPiper = "piper";
inline constexpr std::string_view kBackendQwen3Tts = "qwen3_tts";

// Name/value pairs in order (expected environments, variables added to a child).
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// --- the client ---------------------------------------------------------------------

// A prepared client run: program, arguments and the child's environment.
// Callers append arguments and, where a Part says so, environment variables.
struct Invocation {
  std::string program;
  std::vector<std::string> args;
  process::Environment env;
};

// "docker", looked up on our PATH only, with our environment minus DOCKER_HOST,
// DOCKER_CONTEXT, DOCKER_TLS_VERIFY, DOCKER_CERT_PATH, DOCKER_TLS, BUILDX_BUILDER
// and BUILDKIT_HOST, and no arguments yet.
Invocation docker_cli();

// True only for a unix socket path ("unix:///...") or a Windows named pipe
// ("npipe:////./pipe/<name>"); TCP, SSH, HTTP and relative paths are not local.
bool local_docker_endpoint(std::string_view endpoint);

// Deadlines that tests shorten; the defaults are the product's.
struct Options {
  std::chrono::milliseconds query_timeout{std::chrono::seconds(20)};
};

// The verified local endpoint. Made afresh by every command; never cached.
class Docker {
 public:
  // Endpoint selection (DOCKER_HOST, DOCKER_CONTEXT, the current context, its
  // endpoint, which must be local even when DOCKER_HOST is set) and a daemon
  // check. Takes no lock.
  static Result<Docker> local(const Options& options = {});

  const std::string& host() const { return host_; }
  const Options& options() const { return options_; }

  // `docker --host <host>` for a mutation: append arguments and pass it to
  // DockerMutations::execute.
  Invocation command() const;

  // A read-only call: `docker --host <host> <args>`, output captured, query
  // deadline, outside the mutation guard. The output comes back untrimmed.
  Result<std::string> query(const std::vector<std::string>& args, std::string_view message) const;

 private:
  Docker(std::string host, Options options) : host_(std::move(host)), options_(options) {}
  std::string host_;
  Options options_;
};

// --- run with a deadline -------------------------------------------------------------

inline constexpr size_t kOutputLimit = 65536;

struct RunRequest {
  Invocation command;
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};  // whole seconds in production
  bool capture = false;
  std::string message;  // the one failure message of this run
  // Given for exclusive runs only: set before the child is killed at the
  // deadline (or after a failed wait), and then the result is kBlockedMessage.
  std::atomic<bool>* uncertain = nullptr;
};

// Standard input from the null device, standard error discarded, standard
// output captured up to kOutputLimit bytes (one more means failure) and valid
// UTF-8, or sent to the null device. Used for non-docker probes too.
Result<std::string> execute_inner(const RunRequest& request);

// --- the mutation guard ------------------------------------------------------------

// Ordinary mutations run side by side; a build runs alone. Attempts never wait.
// After an exclusive run that timed out or could not be watched every further
// mutation is refused for the rest of the process.
class DockerMutations {
 public:
  DockerMutations() = default;
  DockerMutations(const DockerMutations&) = delete;
  DockerMutations& operator=(const DockerMutations&) = delete;

  // Runs one mutation: shared, or exclusive for builds.
  Result<std::string> execute(const Invocation& command, std::chrono::milliseconds timeout, bool capture,
                              std::string_view message, bool exclusive);

  // kBlockedMessage once blocked; for callers that mutate by other means.
  Status ensure_mutations_allowed() const;
  bool blocked() const { return uncertain_.load(std::memory_order_acquire); }

 private:
  class Hold;
  bool try_take(bool exclusive);
  void release(bool exclusive, bool poison);

  std::mutex mutex_;  // guards the three members below, held only for a moment
  size_t shared_ = 0;
  bool exclusive_ = false;
  bool poisoned_ = false;
  std::atomic<bool> uncertain_{false};
};

// The one guard of the process (DOCKER_MUTATIONS).
DockerMutations& docker_mutations();

// The gate of the process-wide guard.
Status ensure_mutations_allowed();

// --- environment and ownership ---------------------------------------------------

// True when the container environment (NAME=value entries) has no malformed or
// duplicate entry, holds every expected pair exactly, and has no variable under
// a controlled prefix beyond the expected names.
bool env_matches(const std::vector<std::string>& container_env, const EnvPairs& expected,
                 const std::vector<std::string>& controlled_prefixes);

// The canonical image of an image backend.
Result<std::string> image_ref(std::string_view backend);

// A full identifier's digits: exactly 64 hexadecimal digits, lower case unless
// `upper_allowed` (abbreviations are never full identifiers).
bool full_hex_id(std::string_view s, bool upper_allowed = false);

// "sha256:" followed by 64 lower-case hexadecimal digits.
bool immutable_image_id(std::string_view id);

// Go template giving the JSON value of one label of an inspected object, or
// null when it has no configuration, no labels or not that label.
std::string label_expression(std::string_view key);

struct ImageEntry {
  std::string id;
  std::vector<std::string> tags;
  std::optional<uint64_t> size_bytes;
  bool in_use = false;
  bool managed = false;
  std::optional<std::string> backend;
};

// { id, tags, size_bytes, in_use, managed, backend } in that order.
Json to_json(const ImageEntry& entry);

struct ImageMetadata {
  std::string id;
  std::vector<std::string> tags;  // null reads as empty
  std::optional<uint64_t> size_bytes;
  std::optional<std::string> owner;   // ai.norva.image-backend
  std::optional<std::string> app;     // ai.norva.local-application
  std::optional<std::string> speech;  // ai.norva.local-speech

  // Which backend the image belongs to and whether it is provably ours.
  ImageEntry entry(bool in_use) const;
};

// Inspects the image with this full id; fails unless Docker answers for exactly it.
Result<ImageMetadata> inspect_image(const Docker& docker, std::string_view id);

// The id of our image under `reference`, nullopt when no image has it; a
// foreign or ambiguous image fails.
Result<std::optional<std::string>> image_id(const Docker& docker, std::string_view reference);

}  // namespace norva::docker
