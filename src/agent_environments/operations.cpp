/*
 * Answers status and install requests for one agent on one target. request validates the target,
 * the allow-list and the manifest, then Inner::begin admits at most one operation per process;
 * execute connects, checks the engine's platform against the manifest, looks for a verified image,
 * and when installing builds or pulls and verifies again. Inner holds process-wide state under one
 * mutex: the operation in progress, a bounded cache of finished records, and a blocked flag set
 * once a mutation may have left an unknown result. Operation is the guard that publishes progress
 * and either finishes the record or, if destroyed early, clears the slot.
 */
#include "agent_environments/operations.hpp"

#include <algorithm>
#include <set>

#include "agent_environments/messages.hpp"
#include "agent_environments/release.hpp"
#include "core/text.hpp"
#include "docker/docker.hpp"

namespace norva::agent_environments {
namespace fs = std::filesystem;

namespace {

// The engine reports values such as "linux/x86_64", which normalised_platform then maps.
constexpr std::string_view kPlatformFormat = "{{.OSType}}/{{.Architecture}}";
// Emits one JSON object per image; labels and digests can come out as null, which parse_metadata
// accepts.
constexpr std::string_view kInspectFormat =
    R"({"id":{{json .Id}},"os":{{json .Os}},"architecture":{{json .Architecture}},)"
    R"("labels":{{json .Config.Labels}},"digests":{{json .RepoDigests}}})";

// Docker may or may not spell out Docker Hub in front of a repository.
std::string_view without_hub(std::string_view reference) {
  return reference.starts_with(kDockerHubPrefix) ? reference.substr(kDockerHubPrefix.size()) : reference;
}

// Maps the architecture aliases to the manifest's spelling; every other pair, including any
// non-Linux engine, yields nullopt.
std::optional<std::string> normalised_platform(std::string_view reported) {
  if (reported == "linux/amd64" || reported == "linux/x86_64") return "linux/amd64";
  if (reported == "linux/arm64" || reported == "linux/aarch64") return "linux/arm64";
  return std::nullopt;
}

struct ImageRow {
  std::string repository, tag, digest, id;
};

// All four fields must be strings; extra fields are ignored.
std::optional<ImageRow> parse_row(std::string_view line) {
  Json j = parse_json(line);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ImageRow row;
  for (auto [key, out] : {std::pair{"Repository", &row.repository}, std::pair{"Tag", &row.tag},
                          std::pair{"Digest", &row.digest}, std::pair{"ID", &row.id}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  return row;
}

struct ImageMetadata {
  std::string id, os, architecture;
  std::optional<std::vector<std::pair<std::string, std::string>>> labels;
  std::optional<std::vector<std::string>> digests;

  // Linear search returning the first label with this key; nullptr also when the image has no
  // labels at all.
  const std::string* label(std::string_view key) const {
    if (!labels) return nullptr;
    for (const auto& [k, v] : *labels)
      if (k == key) return &v;
    return nullptr;
  }
};

// Output is trimmed first because the client ends it with a newline; a null labels or digests
// member leaves the optional empty, and any non-string entry rejects the whole record.
std::optional<ImageMetadata> parse_metadata(std::string_view text) {
  Json j = parse_json(text::trim(text));
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ImageMetadata m;
  for (auto [key, out] : {std::pair{"id", &m.id}, std::pair{"os", &m.os}, std::pair{"architecture", &m.architecture}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  if (auto it = j.find("labels"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    m.labels.emplace();
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return std::nullopt;
      m.labels->emplace_back(k, v.get<std::string>());
    }
  }
  if (auto it = j.find("digests"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    m.digests.emplace();
    for (const Json& d : *it) {
      if (!d.is_string()) return std::nullopt;
      m.digests->push_back(d.get<std::string>());
    }
  }
  return m;
}

// Requires the listed id and an exact os/architecture join, e.g. "linux" and "amd64" giving
// "linux/amd64". Built images must carry all three labels with this agent's id, version and
// kRevision; pulled images need a repo digest equal to the pinned image once both lose the Docker
// Hub prefix.
bool metadata_matches(const ImageMetadata& m, const Agent& agent, const std::string& id, std::string_view platform) {
  if (m.id != id || m.os + "/" + m.architecture != platform) return false;
  if (agent.install.method == Method::Build) {
    const std::string* owner = m.label(docker::kLabelAgentId);
    const std::string* version = m.label(docker::kLabelVersion);
    const std::string* revision = m.label(docker::kLabelRevision);
    return owner && *owner == agent.id && version && *version == agent.version && revision && *revision == kRevision;
  }
  if (!m.digests) return false;
  const std::string_view expected = without_hub(agent.install.image);
  return std::any_of(m.digests->begin(), m.digests->end(),
                     [&](const std::string& d) { return without_hub(d) == expected; });
}

}  // namespace

// --- the status record -------------------------------------------------------------------

AgentEnvironmentStatus AgentEnvironmentStatus::fresh(std::string agent_id, Target target) {
  // The name falls back to the agent id until request copies it from the manifest.
  AgentEnvironmentStatus s;
  s.name = agent_id;
  s.agent_id = std::move(agent_id);
  s.target = std::move(target);
  return s;
}

// Returns a copy marked as an uninstalled error, with no image id and not busy, whatever the
// original record said.
AgentEnvironmentStatus AgentEnvironmentStatus::failure(std::string_view why) const {
  AgentEnvironmentStatus s = *this;
  s.installed = false;
  s.image_id.reset();
  s.busy = false;
  s.status = "error";
  s.error = std::string(why);
  return s;
}

Json to_json(const AgentEnvironmentStatus& s) {
  Json j = Json::object();
  j["agent_id"] = s.agent_id;
  j["name"] = s.name;
  j["version"] = s.version;
  j["target"] = to_json(s.target);
  j["installed"] = s.installed;
  j["image_id"] = s.image_id ? Json(*s.image_id) : Json(nullptr);
  j["status"] = s.status;
  j["busy"] = s.busy;
  j["configuration_required"] = s.configuration_required;
  // The environment never starts an agent, so this field is always null.
  j["agent_running"] = nullptr;
  j["error"] = s.error ? Json(*s.error) : Json(nullptr);
  j["message"] = s.message ? Json(*s.message) : Json(nullptr);
  return j;
}

// --- shared bookkeeping ---------------------------------------------------------------------

std::shared_ptr<Inner> Inner::process() {
  // One function-local static shared by every caller in the process.
  static const std::shared_ptr<Inner> inner = std::make_shared<Inner>();
  return inner;
}

// Linear scan without locking; begin and cached call it with mutex_ already held.
const AgentEnvironmentStatus* Inner::find_cached(const std::string& agent_id, const Target& target) const {
  for (const auto& [key, status] : statuses_)
    if (key.first == agent_id && key.second == target) return &status;
  return nullptr;
}

// Started takes the free slot; Blocked refuses a mutating request after an uncertain mutation,
// while status requests still run. When the slot is taken, the answer is Busy and comes from the
// running record for the same pair, else the cached one, else the request itself.
std::pair<Inner::Begin, AgentEnvironmentStatus> Inner::begin(AgentEnvironmentStatus status, Mode mode) {
  std::lock_guard lock(mutex_);
  if (!current_) {
    if (mode != Mode::Status && blocked_) return {Begin::Blocked, std::move(status)};
    status.busy = true;
    current_ = status;
    return {Begin::Started, std::move(status)};
  }
  const bool same = current_->agent_id == status.agent_id && current_->target == status.target;
  AgentEnvironmentStatus answer = status;
  if (same) {
    answer = *current_;
  } else if (const AgentEnvironmentStatus* cached = find_cached(status.agent_id, status.target)) {
    answer = *cached;
  }
  answer.busy = true;
  answer.error.reset();
  // A status request for the pair in progress sees its live progress.
  if (!(mode == Mode::Status && same)) {
    answer.status = "busy";
    answer.message = std::string(kBusy);
  }
  return {Begin::Busy, std::move(answer)};
}

// Returns a copy so the caller never holds a reference into locked state.
std::optional<AgentEnvironmentStatus> Inner::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::optional<AgentEnvironmentStatus> Inner::cached(const std::string& agent_id, const Target& target) const {
  std::lock_guard lock(mutex_);
  const AgentEnvironmentStatus* s = find_cached(agent_id, target);
  return s ? std::optional(*s) : std::nullopt;
}

size_t Inner::cached_count() const {
  std::lock_guard lock(mutex_);
  return statuses_.size();
}

bool Inner::blocked() const {
  std::lock_guard lock(mutex_);
  return blocked_;
}

// Runs only when finish was not called: the slot is freed, and if the engine may already have
// changed the process is blocked because the result is unknown.
Operation::~Operation() {
  if (finished_) return;
  std::lock_guard lock(inner_->mutex_);
  if (mutated_) inner_->blocked_ = true;
  inner_->current_.reset();
}

void Operation::publish(const AgentEnvironmentStatus& status) {
  std::lock_guard lock(inner_->mutex_);
  inner_->current_ = status;
}

// Clears busy, blocks further mutations when a mutated operation ends in error, stores the record
// under its pair, frees the slot and marks the guard finished so the destructor does nothing.
AgentEnvironmentStatus Operation::finish(AgentEnvironmentStatus status) {
  status.busy = false;
  std::lock_guard lock(inner_->mutex_);
  if (mutated_ && status.status == "error") inner_->blocked_ = true;
  auto& cache = inner_->statuses_;
  // When full, every entry is dropped before inserting, so the cache never exceeds
  // kStatusCacheLimit entries.
  if (cache.size() >= kStatusCacheLimit) cache.clear();
  auto it = std::find_if(cache.begin(), cache.end(), [&](const auto& entry) {
    return entry.first.first == status.agent_id && entry.first.second == status.target;
  });
  if (it != cache.end()) {
    it->second = status;
  } else {
    cache.emplace_back(Inner::Key{status.agent_id, status.target}, status);
  }
  inner_->current_.reset();
  finished_ = true;
  return status;
}

// --- the request ------------------------------------------------------------------------------

Result<std::string> query(Cli& cli, const std::vector<std::string>& args, std::string_view message,
                          const Options& options) {
  // Output is always captured, and any failure is replaced by the caller's message.
  auto out = cli.docker(args, options.query_timeout, std::nullopt, true);
  if (!out) return fail(std::string(message));
  return out;
}

Result<std::optional<std::string>> installed(Cli& cli, const Agent& agent, std::string_view platform,
                                             std::string_view unavailable, const Options& options) {
  // --no-trunc keeps full ids, and the format prints one JSON object per line.
  auto listing = query(cli, {"image", "ls", "--no-trunc", "--digests", "--format", "{{json .}}"}, unavailable, options);
  if (!listing) return fail(listing.error());
  const bool pull = agent.install.method == Method::Pull;
  const std::string_view expected = without_hub(agent.install.image);
  std::set<std::string> ids;
  std::string_view rest = *listing;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = text::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto row = parse_row(line);
    if (!row) return fail(std::string(kImageRowsInvalid));
    // Pulled images compare repository@digest with the pinned reference, built ones
    // repository:tag, e.g. repository "a" and tag "1" give "a:1".
    const std::string reference = pull ? row->repository + "@" + row->digest : row->repository + ":" + row->tag;
    if (without_hub(reference) != expected) continue;
    // Only rows matching the expected reference are checked, so other images never fail the
    // lookup.
    if (!docker::immutable_image_id(row->id)) return fail(std::string(kImageIdMutable));
    ids.insert(row->id);
  }
  if (ids.empty()) return std::optional<std::string>();
  // Two distinct ids under the expected reference leave no single image to trust.
  if (ids.size() > 1) return fail(std::string(kImageMismatch));
  const std::string id = *ids.begin();

  // By reference and by id: both must name this very image, ours, for this platform.
  for (const std::string& subject : {agent.install.image, id}) {
    // Inspecting by reference and by id catches a reference that now resolves to another image.
    auto text = query(cli, {"image", "inspect", "--format", std::string(kInspectFormat), subject}, unavailable, options);
    if (!text) return fail(text.error());
    auto meta = parse_metadata(*text);
    if (!meta) return fail(std::string(kImageMetadataInvalid));
    if (!metadata_matches(*meta, agent, id, platform)) return fail(std::string(kImageMismatch));
  }
  return std::optional<std::string>(id);
}

// Connects, then queries the platform, then looks up the image; any failure returns at once and
// leaves status unchanged for request to turn into a failure record.
Status execute(Cli& cli, const fs::path& root, const Agent& agent, AgentEnvironmentStatus& status,
               Operation& operation, bool install, const Options& options) {
  if (auto connected = cli.connect(status.target); !connected) return fail(connected.error());
  const std::string_view unavailable =
      status.target.kind == TargetKind::Local ? kLocalUnavailable : kSshUnavailable;

  auto reported = query(cli, {"info", "--format", std::string(kPlatformFormat)}, unavailable, options);
  if (!reported) return fail(reported.error());
  auto platform = normalised_platform(text::trim(*reported));
  if (!platform) return fail(std::string(kEngineUnsupported));
  if (std::find(agent.platforms.begin(), agent.platforms.end(), *platform) == agent.platforms.end())
    return fail(std::string(kPlatformNotInManifest));

  auto found = installed(cli, agent, *platform, unavailable, options);
  if (!found) return fail(found.error());

  // A present, verified image is left as it is.
  if (install && !found->has_value()) {
    std::vector<std::string> args;
    std::optional<std::string> input;
    if (agent.install.method == Method::Pull) {
      args = {"pull", "--platform", *platform, agent.install.image};
    } else {
      auto context = cli.archive(root, agent.install.context);
      if (!context) return fail(context.error());
      // The archive goes in as standard input, matching the trailing "-" context argument.
      input = std::move(*context);
      args = {"build",
              "--builder",
              "default",
              "--load",
              "--platform",
              *platform,
              "--label",
              std::string(docker::kLabelAgentId) + "=" + agent.id,
              "--label",
              std::string(docker::kLabelVersion) + "=" + agent.version,
              "--label",
              std::string(docker::kLabelRevision) + "=" + std::string(kRevision),
              "--tag",
              agent.install.image,
              "-"};
    }
    if (status.target.kind == TargetKind::Local) {
      // Only local targets pass this gate before any change.
      if (auto gate = docker::ensure_mutations_allowed(); !gate) return fail(gate.error());
    }
    status.status = "installing";
    status.message = std::string(kInstallingMessage);
    // Progress is published and the operation marked as mutated before the run, so a failure or an
    // early end blocks further mutations.
    operation.publish(status);
    operation.mark_mutated();
    if (!cli.docker(args, options.install_timeout, input, false)) return fail(std::string(kOutcomeUncertain));
    // A successful run still counts only once the same lookup finds the image.
    found = installed(cli, agent, *platform, unavailable, options);
    if (!found) return fail(found.error());
    if (!found->has_value()) return fail(std::string(kNotVerified));
  }

  status.installed = found->has_value();
  status.image_id = *found;
  if (status.installed) {
    status.status = "installed";
    status.message = std::string(kInstalledMessage);
  } else {
    status.status = "not_installed";
    status.message = std::string(kNotInstalledMessage);
  }
  return {};
}

AgentEnvironmentStatus request(Cli& cli, const fs::path& root, const std::shared_ptr<Inner>& inner,
                               AgentEnvironmentStatus status, Mode mode, const Options& options) {
  // Every check that can fail on its own input runs before begin, so rejected requests never take
  // the operation slot.
  if (auto valid = status.target.validate(); !valid) return status.failure(valid.error());
  if (!allowed_method(status.agent_id)) return status.failure(kAgentNotAllowed);
  auto agent = load_agent(root, status.agent_id);
  if (!agent) return status.failure(agent.error());
  status.name = agent->name;
  status.version = agent->version;
  if (mode == Mode::InstallWithoutConsent) return status.failure(kConsentRequired);

  auto [outcome, answer] = inner->begin(status, mode);
  switch (outcome) {
    case Inner::Begin::Busy:
      // The busy answer is returned as built, and the running operation is not touched.
      return answer;
    case Inner::Begin::Blocked:
      return status.failure(kOutcomeUncertain);
    case Inner::Begin::Started:
      break;
  }
  // Created only after Started, so its destructor or finish releases the slot this request took.
  Operation operation(inner);
  operation.publish(answer);
  AgentEnvironmentStatus running = answer;
  if (auto done = execute(cli, root, *agent, running, operation, mode == Mode::Install, options); !done)
    running = running.failure(done.error());
  return operation.finish(std::move(running));
}

// --- the state ----------------------------------------------------------------------------------

std::shared_ptr<AgentEnvironmentsState> AgentEnvironmentsState::shared() {
  static const std::shared_ptr<AgentEnvironmentsState> state = std::make_shared<AgentEnvironmentsState>();
  return state;
}

// Builds a fresh record, fails early when there is no bundle root, and uses the make_cli hook when
// set or a NativeCli otherwise.
AgentEnvironmentStatus AgentEnvironmentsState::dispatch(const std::optional<fs::path>& resource_dir,
                                                        std::string agent_id, Target target, Mode mode) const {
  const AgentEnvironmentStatus status = AgentEnvironmentStatus::fresh(std::move(agent_id), std::move(target));
  auto root = bundle_root(resource_dir);
  if (!root) return status.failure(root.error());
  // We already run on a blocking worker; whatever escapes the request is the
  // abnormal end, reported inside the record like every other outcome.
  try {
    std::unique_ptr<Cli> cli =
        options_.make_cli ? options_.make_cli(options_.cli) : std::make_unique<NativeCli>(options_.cli);
    return request(*cli, *root, inner_, status, mode, options_);
  } catch (...) {
    return status.failure(kInterrupted);
  }
}

}  // namespace norva::agent_environments
