/*
 * Builds the Docker half of the local inventory and carries out guarded image removal and rebuild.
 * Every read goes through docker.query with the metadata-unverifiable message; listings are
 * checked id by id and capped at kItemLimit, and the per-item inspections run in parallel through
 * run_ordered yet report the same first failure a one-by-one scan would. A scan deadline is
 * checked before each inspection and once more at the end, and any failure leaves the containers
 * and images lists empty. The mutations take the application and then the speech operation lock,
 * then the mutation guard, and read the image's state again right before removing it.
 */
#include "local_inventory/inventory.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "core/text.hpp"
#include "local_apps/local_app.hpp"
#include "speech/state.hpp"

namespace norva::local_inventory {
namespace fs = std::filesystem;
namespace {

using docker::kMetadataUnverifiable;

std::string msg(std::string_view m) { return std::string(m); }

// Like host.cpp's line splitting but with empty lines dropped, so blank lines and a final line end
// are ignored.
std::vector<std::string_view> nonempty_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A deadline reached exactly already counts as timed out.
Status check_deadline(Clock::time_point deadline) {
  if (Clock::now() < deadline) return {};
  return fail(msg(kInventoryTimeout));
}

// Runs job(i) for every i on up to `width` threads, the results kept in order.
// Once job(k) has failed no job after k is started (their slots stay empty),
// so walking the slots in order gives exactly the first failure a run one
// after another would have met. An exception is rethrown here.
template <class T, class Job>
std::vector<std::optional<Result<T>>> run_ordered(size_t n, size_t width, Job job) {
  std::vector<std::optional<Result<T>>> slots(n);
  std::atomic<size_t> next{0};
  // The value n means no failure yet.
  std::atomic<size_t> first_failure{n};
  std::mutex error_mutex;
  std::exception_ptr error;
  // Lowers first_failure to the smallest failing index; a later, higher index never raises it.
  const auto note_failure = [&](size_t i) {
    size_t current = first_failure.load();
    while (i < current && !first_failure.compare_exchange_weak(current, i)) {
    }
  };
  const auto worker = [&] {
    for (;;) {
      const size_t i = next.fetch_add(1);
      // Indices are claimed in increasing order, so every index below the earliest failure has
      // already been claimed and runs to completion.
      if (i >= n || i > first_failure.load()) return;
      try {
        Result<T> r = job(i);
        if (!r) note_failure(i);
        slots[i] = std::move(r);
      } catch (...) {
        {
          std::lock_guard lock(error_mutex);
          if (!error) error = std::current_exception();
        }
        // An exception drops the mark to 0, so every worker stops at its next claim; the first
        // exception is rethrown once all threads have joined.
        note_failure(0);
        return;
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    // The calling thread is itself a worker, so width w adds w − 1 helpers: width 4 with 10 jobs
    // adds 3, a single job adds none.
    const size_t extra = std::min(width, n) > 1 ? std::min(width, n) - 1 : 0;
    for (size_t w = 0; w < extra; ++w) {
      try {
        helpers.emplace_back(worker);
      } catch (const std::system_error&) {
        // The caller's worker alone still drains every index, so a thread that cannot be created
        // costs only speed.
        break;  // fewer threads, same result
      }
    }
    // The jthreads join at the end of this scope, before the slots or the error are read.
    worker();
  }
  if (error) std::rethrow_exception(error);
  return slots;
}

// The results in order, or the first failure.
template <class T>
Result<std::vector<T>> collect(std::vector<std::optional<Result<T>>>&& slots) {
  // Walking in order returns the earliest failure; a missing slot can only follow a failure.
  std::vector<T> values;
  values.reserve(slots.size());
  for (auto& slot : slots) {
    if (!slot) return fail(msg(kMetadataUnverifiable));  // unreachable: a failure comes first
    if (!*slot) return fail(slot->error());
    values.push_back(std::move(**slot));
  }
  return values;
}

// Built once: a Go template printing one JSON object per container, with both labels read through
// docker::label_expression.
const std::string& container_template() {
  static const std::string t =
      R"({"id":{{json .Id}},"name":{{json .Name}},"image_id":{{json .Image}},"image_ref":{{json .Config.Image}},)"
      R"("status":{{json .State.Status}},"running":{{json .State.Running}},"app":)" +
      docker::label_expression(docker::kLabelLocalApplication) + R"(,"speech":)" +
      docker::label_expression(docker::kLabelLocalSpeech) + "}";
  return t;
}

std::optional<std::string> text_member(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A label: text, or null; anything else is unreadable.
bool label_member(const Json& j, const char* key, std::optional<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end()) return false;
  if (it->is_null()) return true;
  if (!it->is_string()) return false;
  if (!it->get_ref<const std::string&>().empty()) out = it->get<std::string>();
  return true;
}

struct Row {
  std::string id;
  std::string ports;
};

// Any missing or mistyped member, a changed id or an image id that is not prefixed 64-hex fails
// the whole inspection.
Result<ContainerEntry> inspect_container(const docker::Docker& docker, const Row& row) {
  auto out = docker.query({"container", "inspect", "--format", container_template(), row.id}, kMetadataUnverifiable);
  if (!out) return fail(out.error());
  const Json j = parse_json(text::trim(*out));
  if (j.is_discarded() || !j.is_object()) return fail(msg(kMetadataUnverifiable));
  auto id = text_member(j, "id");
  auto name = text_member(j, "name");
  auto image_id = text_member(j, "image_id");
  auto image_ref = text_member(j, "image_ref");
  auto status = text_member(j, "status");
  auto running = j.find("running");
  std::optional<std::string> app;
  std::optional<std::string> speech;
  if (!id || !name || !image_id || !image_ref || !status || running == j.end() || !running->is_boolean() ||
      !label_member(j, "app", app) || !label_member(j, "speech", speech))
    return fail(msg(kMetadataUnverifiable));
  // An id that changed between listing and inspection is not the container we listed.
  if (*id != row.id || !immutable_id(*image_id, true)) return fail(msg(kMetadataUnverifiable));

  ContainerEntry e;
  e.id = std::move(*id);
  // Leading slashes are stripped: "/web" gives "web", and a name of only slashes gives "".
  const size_t first = name->find_first_not_of('/');
  e.name = first == std::string::npos ? std::string() : name->substr(first);
  e.image_id = std::move(*image_id);
  e.image_ref = std::move(*image_ref);
  e.status = std::move(*status);
  e.running = running->get<bool>();
  // A backend is set only for the application label with the video sales agent value and no speech
  // label, or for no application label and a speech label naming one of the two speech backends;
  // both labels mean unmanaged.
  if (app) {
    if (*app == docker::kBackendVideoSalesAgent && !speech) e.backend = *app;
  } else if (speech && (*speech == docker::kBackendPiper || *speech == docker::kBackendQwen3Tts)) {
    e.backend = *speech;
  }
  e.managed = e.backend.has_value();
  e.ports = row.ports;
  return e;
}

// An unmanaged image is refused as read-only before its use is considered.
Status ensure_removable(const docker::ImageEntry& entry) {
  if (!entry.managed) return fail(msg(kImageReadOnly));
  if (entry.in_use) return fail(msg(kImageReferenced));
  return {};
}

// Null or zero means unknown; anything that is not an unsigned integer fails.
Result<std::optional<uint64_t>> memory_total(const docker::Docker& docker) {
  auto out = docker.query({"info", "--format", "{{json .MemTotal}}"}, kMetadataUnverifiable);
  if (!out) return fail(out.error());
  const Json j = parse_json(text::trim(*out));
  if (j.is_null()) return std::optional<uint64_t>{};
  if (!j.is_number_unsigned()) return fail(msg(kMetadataUnverifiable));  // also negatives, fractions, garbage
  const uint64_t total = j.get<uint64_t>();
  return total == 0 ? std::optional<uint64_t>{} : std::optional<uint64_t>{total};
}

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_json(const std::optional<uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json to_json(const ContainerEntry& c) {
  return Json{{"id", c.id},         {"name", c.name},       {"image_id", c.image_id},
              {"image_ref", c.image_ref}, {"status", c.status}, {"running", c.running},
              {"managed", c.managed}, {"backend", optional_json(c.backend)}, {"ports", c.ports}};
}

Json to_json(const DockerInventory& d) {
  Json containers = Json::array();
  for (const auto& c : d.containers) containers.push_back(to_json(c));
  Json images = Json::array();
  for (const auto& i : d.images) images.push_back(docker::to_json(i));
  return Json{{"available", d.available},
              {"error", optional_json(d.error)},
              {"ram_total_bytes", optional_json(d.ram_total_bytes)},
              {"disk_available_bytes", optional_json(d.disk_available_bytes)},
              {"containers", std::move(containers)},
              {"images", std::move(images)}};
}

Json to_json(const LocalInventory& inv) { return Json{{"host", to_json(inv.host)}, {"docker", to_json(inv.docker)}}; }

// Example: "sha256:" followed by 64 lowercase hex characters passes with the prefix; uppercase
// hex, 63 characters or a missing prefix fail. Without the prefix the bare 64 hex characters are
// required.
bool immutable_id(std::string_view text, bool with_prefix) {
  if (with_prefix) {
    if (!text.starts_with("sha256:")) return false;
    text.remove_prefix(7);
  }
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Any line that is not an id fails the whole listing; duplicates are skipped, and more than
// kItemLimit distinct ids fail with the limit message.
Result<std::vector<std::string>> list_ids(const docker::Docker& docker, IdKind kind) {
  const bool images = kind == IdKind::Images;
  auto out = docker.query({images ? "image" : "container", "ls", "--all", "--quiet", "--no-trunc"},
                          kMetadataUnverifiable);
  if (!out) return fail(out.error());
  std::vector<std::string> ids;
  std::unordered_set<std::string_view> seen;
  for (std::string_view line : nonempty_lines(*out)) {
    if (!immutable_id(line, images)) return fail(msg(kMetadataUnverifiable));
    if (!seen.insert(line).second) continue;
    if (seen.size() > kItemLimit) return fail(msg(kInventoryLimit));
    ids.emplace_back(line);
  }
  return ids;
}

Result<std::vector<ContainerEntry>> containers(const docker::Docker& docker, Clock::time_point deadline,
                                               size_t parallelism) {
  auto out = docker.query({"container", "ls", "--all", "--no-trunc", "--format",
                           R"({"id":{{json .ID}},"ports":{{json .Ports}}})"},
                          kMetadataUnverifiable);
  if (!out) return fail(out.error());

  // Rows are read up front so the inspections can overlap; a bad row ends the
  // scan where a one-by-one scan would have stopped.
  std::vector<Row> rows;
  std::optional<std::string> bad_row;
  std::set<std::string> seen;
  for (std::string_view line : nonempty_lines(*out)) {
    const Json j = parse_json(line);
    auto id = j.is_object() ? text_member(j, "id") : std::nullopt;
    auto ports = j.is_object() ? text_member(j, "ports") : std::nullopt;
    if (!id || !ports) {
      bad_row = msg(kMetadataUnverifiable);
      break;
    }
    // Container ids must be bare 64-hex; a repeated id or one past the cap makes the row invalid.
    if (!immutable_id(*id, false) || !seen.insert(*id).second || seen.size() > kItemLimit) {
      bad_row = msg(kContainerInventoryInvalid);
      break;
    }
    rows.push_back(Row{std::move(*id), std::move(*ports)});
  }

  // Only the rows read before a bad row are inspected.
  auto entries = collect(run_ordered<ContainerEntry>(rows.size(), parallelism, [&](size_t i) -> Result<ContainerEntry> {
    if (auto in_time = check_deadline(deadline); !in_time) return fail(in_time.error());
    return inspect_container(docker, rows[i]);
  }));
  // An inspection failure comes first, as it would in a one-by-one scan that reached it before the
  // bad row; a deadline already passed is then reported ahead of the bad row.
  if (!entries) return fail(entries.error());
  if (bad_row) {
    if (auto in_time = check_deadline(deadline); !in_time) return fail(in_time.error());
    return fail(*bad_row);
  }
  // Ids are unique here, so the order by id is total.
  std::stable_sort(entries->begin(), entries->end(),
                   [](const ContainerEntry& a, const ContainerEntry& b) { return a.id < b.id; });
  return entries;
}

// `available` turns true once a client exists, even when every later query fails.
DockerInventory docker_inventory(const InventoryOptions& options) {
  DockerInventory inv;
  auto docker = docker::Docker::local(options.docker);
  if (!docker) {
    inv.error = docker.error();
    return inv;
  }
  inv.available = true;
  const auto deadline = Clock::now() + options.scan_deadline;

  // Memory is read before the deadline-bound scan, and its failure ends the inventory.
  auto memory = memory_total(*docker);
  if (!memory) {
    inv.error = memory.error();
    return inv;
  }
  inv.ram_total_bytes = *memory;

  const auto rest = [&]() -> Status {
    auto scanned = containers(*docker, deadline, options.parallelism);
    if (!scanned) return fail(scanned.error());
    auto ids = list_ids(*docker, IdKind::Images);
    if (!ids) return fail(ids.error());
    std::unordered_set<std::string> used;
    // The listing includes stopped containers, so their images count as in use too.
    for (const auto& c : *scanned) used.insert(c.image_id);
    auto images = collect(
        run_ordered<docker::ImageEntry>(ids->size(), options.parallelism, [&](size_t i) -> Result<docker::ImageEntry> {
          if (auto in_time = check_deadline(deadline); !in_time) return fail(in_time.error());
          auto meta = docker::inspect_image(*docker, (*ids)[i]);
          if (!meta) return fail(meta.error());
          return meta->entry(used.contains((*ids)[i]));
        }));
    if (!images) return fail(images.error());
    // The final check fails the whole scan when the last inspection finished past the deadline.
    if (auto in_time = check_deadline(deadline); !in_time) return in_time;
    inv.containers = std::move(*scanned);
    inv.images = std::move(*images);
    return {};
  };
  // Partial data is never shown.
  if (auto done = rest(); !done) inv.error = done.error();
  return inv;
}

// The host half never fails; the Docker half carries any failure in its error field.
LocalInventory local_inventory(const std::optional<fs::path>& data_dir, const InventoryOptions& options) {
  LocalInventory inv;
  inv.host = host_inventory(inventory_dir(data_dir), options.host);
  inv.docker = docker_inventory(options);
  return inv;
}

// The order is id check, application lock, speech lock, mutation guard, then the client; both
// guards stay held until return.
Status remove_image(local_apps::LocalApplicationState& app, speech::SpeechState& speech, const std::string& image_id,
                    const InventoryOptions& options, docker::DockerMutations& mutations) {
  if (!immutable_id(image_id, true)) return fail(msg(kImageIdRequired));
  auto app_held = app.try_operation();
  if (!app_held) return fail(app_held.error());
  auto speech_held = speech.try_operations();
  if (!speech_held) return fail(speech_held.error());
  if (auto allowed = mutations.ensure_mutations_allowed(); !allowed) return allowed;

  auto docker = docker::Docker::local(options.docker);
  if (!docker) return fail(docker.error());
  const auto removable = [&]() -> Status {
    auto meta = docker::inspect_image(*docker, image_id);
    if (!meta) return fail(meta.error());
    return ensure_removable(meta->entry(false));
  };
  if (auto ok = removable(); !ok) return ok;

  // Every container counts, stopped ones too: Docker would keep their image anyway.
  const auto deadline = Clock::now() + options.scan_deadline;
  auto ids = list_ids(*docker, IdKind::Containers);
  if (!ids) return fail(ids.error());
  auto scanned = collect(run_ordered<bool>(ids->size(), options.parallelism, [&](size_t i) -> Result<bool> {
    if (auto in_time = check_deadline(deadline); !in_time) return fail(in_time.error());
    // Any container whose image is this one fails with the referenced message, ending the scan.
    auto out = docker->query({"container", "inspect", "--format", "{{json .Image}}", (*ids)[i]}, kMetadataUnverifiable);
    if (!out) return fail(out.error());
    const Json j = parse_json(text::trim(*out));
    if (!j.is_string() || !immutable_id(j.get_ref<const std::string&>(), true))
      return fail(msg(kMetadataUnverifiable));
    if (j.get_ref<const std::string&>() == image_id) return fail(msg(kImageReferenced));
    return true;
  }));
  if (!scanned) return fail(scanned.error());
  if (auto in_time = check_deadline(deadline); !in_time) return in_time;
  // Read again after the scan, as the last check before removal.
  if (auto ok = removable(); !ok) return ok;

  // Never forced: Docker itself refuses an image still tagged elsewhere or used.
  docker::Invocation rm = docker->command();
  rm.args.insert(rm.args.end(), {"image", "rm", "--no-prune", image_id});
  auto removed = mutations.execute(rm, options.remove_timeout, false, kRemoveRefused, false);
  if (!removed) return fail(removed.error());
  return {};
}

// Locks and guard are taken as in remove_image. The image id is read before and after the build,
// and the result is the inspected entry of the image now under the backend's reference.
Result<docker::ImageEntry> update_image(local_apps::LocalApplicationState& app, speech::SpeechState& speech,
                                        const std::optional<fs::path>& resource_dir, const std::string& backend,
                                        const InventoryOptions& options, docker::DockerMutations& mutations) {
  auto reference = docker::image_ref(backend);
  if (!reference) return fail(reference.error());
  auto app_held = app.try_operation();
  if (!app_held) return fail(app_held.error());
  auto speech_held = speech.try_operations();
  if (!speech_held) return fail(speech_held.error());
  if (auto allowed = mutations.ensure_mutations_allowed(); !allowed) return fail(allowed.error());
  auto docker = docker::Docker::local(options.docker);
  if (!docker) return fail(docker.error());

  // A foreign image under our reference is never rebuilt over; no image yet is fine.
  if (auto before = docker::image_id(*docker, *reference); !before) return fail(before.error());
  // The video sales agent is rebuilt by the application state; any other backend by the speech
  // state, each given its held guard.
  Status built = backend == docker::kBackendVideoSalesAgent
                     ? app.update_image(*app_held, *docker, resource_dir)
                     : speech.update_image(*speech_held, resource_dir, *docker, backend);
  if (!built) return fail(built.error());

  auto after = docker::image_id(*docker, *reference);
  if (!after) return fail(after.error());
  // A build that reported success yet left no image under the reference still fails.
  if (!*after) return fail(msg(kNoImageAfterBuild));

  const auto deadline = Clock::now() + options.scan_deadline;
  auto scanned = containers(*docker, deadline, options.parallelism);
  if (!scanned) return fail(scanned.error());
  // In use when any container, stopped ones included, runs the new image id.
  const bool in_use = std::any_of(scanned->begin(), scanned->end(),
                                  [&](const ContainerEntry& c) { return c.image_id == **after; });
  auto meta = docker::inspect_image(*docker, **after);
  if (!meta) return fail(meta.error());
  docker::ImageEntry entry = meta->entry(in_use);
  // The rebuilt image must be managed and belong to the requested backend, else it is reported as
  // unverifiable.
  if (!entry.managed || entry.backend != backend) return fail(msg(kMetadataUnverifiable));
  return entry;
}

}  // namespace norva::local_inventory
