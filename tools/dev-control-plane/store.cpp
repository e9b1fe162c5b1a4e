// The private model store ("NAS modelli"): one store machine per account,
// created and destroyed on the clock, and copy and verify jobs that progress
// the same way. No weights exist here: sizes are nominal and a download link
// hands out a manifest of the files instead of the files.
#include <algorithm>
#include <cmath>
#include <set>

#include "media.hpp"
#include "state.hpp"

namespace norva::devcp {

namespace {

// Sizes are held as GB in doubles and jobs carry bytes, so every GB↔byte conversion in this file
// goes through this factor (1 GB = 1073741824 bytes).
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
// Checked only in start_copy: once an account holds this many entries, new copies are refused, but
// verifies and deletions still work.
constexpr size_t kMaxEntries = 500;
// Trimming is done only in start_copy, and only finished jobs are ever dropped, so running jobs
// are never lost.
constexpr size_t kMaxJobs = 200;
// Serves as both the stored expiry of a download token and the expires_at shown to the client, so
// the two always agree.
constexpr double kLinkSeconds = 3600;

// Reserves space for copies still in flight, so two concurrent copies cannot overbook the disk.
// Verify jobs are skipped because they only read an existing entry. Example: entries of 10 and 20
// GB plus one running 5 GB copy gives 35.
double used_gb(const ModelStore& st) {
  double used = 0;
  for (const auto& e : st.entries) used += e.size_gb;
  for (const auto& j : st.jobs) {
    if (j.status == "running" && j.kind != "verify") used += j.bytes_total / kGiB;
  }
  return used;
}

// Linear scan of the seed list; an empty or unknown code yields nullptr, which callers treat as
// unknown or free.
const Country* country(const Service::State& s, const std::string& code) {
  for (const Country& c : s.seed.countries) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

// An empty country, an empty instance id and an unset since are reported as JSON null rather than
// empty values.
Json store_json(const Service::State& s, const ModelStore& st) {
  Json j = Json::object();
  j["status"] = st.status;
  j["country"] = st.country.empty() ? Json() : Json(st.country);
  j["disk_gb"] = st.disk_gb;
  const double used = used_gb(st);
  // Rounded to one decimal, e.g. 12.34 → 12.3; free space is clamped at zero so it never shows
  // negative.
  j["used_gb"] = std::round(used * 10) / 10;
  j["free_gb"] = std::round(std::max(0.0, st.disk_gb - used) * 10) / 10;
  j["instance_id"] = st.instance_id.empty() ? Json() : Json(st.instance_id);
  j["since"] = st.since ? Json(iso8601(*st.since)) : Json();
  const Country* c = country(s, st.country);
  // A store that is absent, or whose country is missing from the seed, is billed at 0.
  j["usd_h"] = st.status == "absent" || !c ? 0.0 : c->usd_h;
  return j;
}

// Three fixed small files come first, then one shard per started 5 GB (at least one): 12.3 GB
// gives ceil(2.46) = 3 shards. Callers pass files.size() - 3 as the shard count, so they rely on
// that fixed prefix.
std::vector<std::string> files_of(const StoreEntry& e) {
  std::vector<std::string> files = {"README.md", "config.json", "tokenizer.json"};
  const int shards = std::max(1, static_cast<int>(std::ceil(e.size_gb / 5.0)));
  for (int i = 1; i <= shards; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "model-%05d-of-%05d.safetensors", i, shards);
    files.emplace_back(name);
  }
  return files;
}

// Bytes of one file: the shards share the size, the small files are small.
double file_bytes(const StoreEntry& e, const std::string& name, size_t shards) {
  // Small files get 4096 to 204095 bytes from a hash of repo and name, so a listing is stable
  // across calls. Shards split the entry size evenly: 12.3 GB over 3 gives about 4.1 GB each.
  if (!name.ends_with(".safetensors")) return static_cast<double>(4096 + fnv1a(e.repo + name) % 200000);
  return e.size_gb * kGiB / static_cast<double>(shards);
}

Json entry_json(const StoreEntry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["model_id"] = e.model_id;
  j["repo"] = e.repo;
  j["revision"] = e.revision;
  j["source"] = e.source;
  j["size_gb"] = e.size_gb;
  j["size_bytes"] = static_cast<int64_t>(e.size_gb * kGiB);
  j["path"] = "/" + e.repo;
  j["added_at"] = iso8601(e.added_at);
  j["verified_at"] = e.verified_at ? Json(iso8601(*e.verified_at)) : Json();
  // There is no separate status field; an entry counts as verified exactly when verified_at is
  // set.
  j["status"] = e.verified_at ? "verified" : "unverified";
  j["local_copy"] = e.local_copy;
  j["locations"] = e.local_copy ? Json::array({"store", "local"}) : Json::array({"store"});
  return j;
}

// Progress is derived from the clock, not stored. A running job reports elapsed/duration clamped
// to 0..1, a zero or negative duration counts as complete, done reports 1, and any other status
// reports 0. Example: duration 100 s, 25 s elapsed → progress 0.25, bytes_done a quarter, eta 75.
Json job_json(const StoreJob& j, TimePoint now) {
  const double frac =
      j.status == "running" ? std::clamp(j.duration_s <= 0 ? 1.0 : seconds_between(j.started_at, now) / j.duration_s, 0.0, 1.0)
                            : (j.status == "done" ? 1.0 : 0.0);
  Json o = Json::object();
  o["id"] = j.id;
  o["kind"] = j.kind;
  o["status"] = j.status;
  o["progress"] = std::round(frac * 1000) / 1000;
  o["bytes_total"] = static_cast<int64_t>(j.bytes_total);
  o["bytes_done"] = static_cast<int64_t>(j.bytes_total * frac);
  o["started_at"] = iso8601(j.started_at);
  o["eta_s"] = j.status == "running" ? std::max(0.0, j.duration_s - seconds_between(j.started_at, now)) : 0.0;
  o["repo"] = j.repo;
  o["model_id"] = j.model_id;
  o["revision"] = j.revision;
  o["session_id"] = j.session_id ? Json(*j.session_id) : Json();
  o["entry_id"] = j.entry_id ? Json(*j.entry_id) : Json();
  o["error"] = j.error.empty() ? Json() : Json(j.error);
  return o;
}

// Advances first so that a store whose creation time has elapsed already counts as running. Any
// other status becomes a 409, which names the current status.
ModelStore& running_store(Ctx& c) {
  ModelStore& st = c.s.store_of(c.user->id);
  c.s.advance(st, c.user->id);
  if (st.status != "running")
    reject(409, "lo store dei modelli non è attivo (" + st.status + "): crealo con POST /v1/model-cache/instance");
  return st;
}

// An unknown id ends in a 404 through reject; since nothing is returned after it, the function
// relies on reject never returning.
StoreEntry& entry_of(ModelStore& st, int64_t id) {
  for (auto& e : st.entries) {
    if (e.id == id) return e;
  }
  reject(404, "modello sconosciuto nello store: " + std::to_string(id));
}

// Requires exactly one slash that is neither first nor last, at most 200 characters, and only
// alphanumerics and - _ . /. "..", and a leading dot, are refused. Example: "org/model-7b" passes,
// while "org/a/b" and ".org/x" fail.
bool valid_repo(const std::string& repo) {
  const size_t slash = repo.find('/');
  if (repo.size() > 200 || slash == std::string::npos || slash == 0 || slash + 1 == repo.size() ||
      repo.find('/', slash + 1) != std::string::npos)
    return false;
  for (char ch : repo) {
    const bool ok = std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_' || ch == '.' || ch == '/';
    if (!ok) return false;
  }
  return repo.find("..") == std::string::npos && repo.front() != '.';
}

// The nominal size of a repository's weights: from a catalog recipe that names
// it, else a stable figure between 2 and 60 GB.
double nominal_size(const Service::State& s, const std::string& repo) {
  // The first recipe that names the repo (by checkpoint or model_id) and has a positive size wins.
  // Fields are tried in order weights_gb, size_gb, min_disk_gb. The hash fallback is an integer
  // from 2 to 59.
  for (const Json& r : s.catalog.recipes) {
    const bool named = (r.contains("checkpoint") && r["checkpoint"] == repo) || (r.contains("model_id") && r["model_id"] == repo);
    if (!named) continue;
    const Json hw = r.contains("hardware") && r["hardware"].is_object() ? r["hardware"] : Json::object();
    for (const char* m : {"weights_gb", "size_gb", "min_disk_gb"}) {
      // A top-level field takes precedence over the same field inside the hardware object, which
      // is used only as the default.
      if (auto v = as_number(r.value(m, hw.value(m, Json()))); v && *v > 0) return *v;
    }
  }
  return 2.0 + static_cast<double>(fnv1a(repo) % 58);
}

// Refuses a repo@revision already stored or already being copied, a full entry list, and a copy
// that would not fit beside the entries and running copies. Duration is size / copy_gb_per_s: 30
// GB at 0.5 GB/s gives 60 s.
StoreJob& start_copy(Ctx& c, ModelStore& st, const std::string& repo, const std::string& model_id, const std::string& revision,
                     std::string kind, std::optional<int64_t> session_id) {
  for (const auto& e : st.entries) {
    if (e.repo == repo && e.revision == revision) reject(409, repo + "@" + revision + " è già nello store");
  }
  for (const auto& j : st.jobs) {
    if (j.status == "running" && j.kind != "verify" && j.repo == repo && j.revision == revision)
      reject(409, "copia di " + repo + " già in corso (job " + std::to_string(j.id) + ")");
  }
  if (st.entries.size() >= kMaxEntries) reject(409, "troppi modelli nello store");
  const double size = nominal_size(c.s, repo);
  if (used_gb(st) + size > st.disk_gb)
    reject(409, "spazio insufficiente nello store: servono " + std::to_string(static_cast<int>(std::ceil(size))) + " GB");
  StoreJob j;
  j.id = c.s.new_id();
  j.kind = std::move(kind);
  j.started_at = c.now;
  j.bytes_total = size * kGiB;
  j.duration_s = size / c.s.seed.model_store.copy_gb_per_s;
  j.repo = repo;
  j.model_id = model_id;
  j.revision = revision;
  j.session_id = session_id;
  st.jobs.push_back(j);
  // The oldest finished job is dropped only after the push, and back() is taken after the erase,
  // so the returned reference is the new job. It stays valid only until the vector changes again.
  if (st.jobs.size() > kMaxJobs) {
    auto done = std::find_if(st.jobs.begin(), st.jobs.end(), [](const StoreJob& x) { return x.status != "running"; });
    if (done != st.jobs.end()) st.jobs.erase(done);
  }
  return st.jobs.back();
}

// Unlike most routes this works in any status, including absent, after advancing so that finished
// jobs show up as entries.
HttpResponse get_store(Ctx& c) {
  ModelStore& st = c.s.store_of(c.user->id);
  c.s.advance(st, c.user->id);
  Json entries = Json::array();
  for (const auto& e : st.entries) entries.push_back(entry_json(e));
  Json jobs = Json::array();
  for (const auto& j : st.jobs) jobs.push_back(job_json(j, c.now));
  return json_response({{"store", store_json(c.s, st)}, {"entries", entries}, {"jobs", jobs}});
}

HttpResponse countries(Ctx& c) {
  Json list = Json::array();
  for (const Country& k : c.s.seed.countries) {
    list.push_back({{"code", k.code}, {"name", k.name}, {"usd_h", k.usd_h}, {"available", k.available}});
  }
  return json_response({{"countries", list}});
}

// Allowed only from absent. The country code is at most 8 characters and disk must be 50..10000,
// else the seed default applies. Calling advance straight away lets a zero create_s go to running
// within this request.
HttpResponse create_store(Ctx& c) {
  ModelStore& st = c.s.store_of(c.user->id);
  c.s.advance(st, c.user->id);
  if (st.status != "absent") reject(409, "lo store esiste già (" + st.status + ")");
  const std::string code = need(req_string(c.body, "country", 8));
  const auto disk = need(opt_number(c.body, "disk_gb", 50, 10000));
  const Country* k = country(c.s, code);
  if (!k) reject(400, "paese sconosciuto: " + code);
  // An unknown code is a 400, while a known but unavailable country is a 409.
  if (!k->available) reject(409, "nessuna macchina disponibile in " + k->name + " ora");
  st.status = "creating";
  st.country = code;
  st.disk_gb = disk.value_or(c.s.seed.model_store.disk_gb);
  st.instance_id = "nas-" + random_hex(4);
  st.since = c.now;
  c.s.advance(st, c.user->id);
  return json_response({{"store", store_json(c.s, st)}}, 202);
}

// Destroying is allowed only from running with no job in progress. After destroy_s, advance
// replaces the whole store, entries included. entries_removed is counted before that reset
// happens.
HttpResponse destroy_store(Ctx& c) {
  ModelStore& st = c.s.store_of(c.user->id);
  c.s.advance(st, c.user->id);
  if (st.status == "absent") reject(404, "nessuno store da distruggere");
  if (st.status != "running") reject(409, "lo store è in transizione (" + st.status + "): attendi");
  for (const auto& j : st.jobs) {
    if (j.status == "running") reject(409, "job " + std::to_string(j.id) + " in corso: attendi che finisca");
  }
  st.status = "destroying";
  st.since = c.now;
  c.s.advance(st, c.user->id);
  return json_response({{"store", store_json(c.s, st)}, {"entries_removed", st.entries.size()}}, 202);
}

// Every query name other than path is a 400. Syntax is checked before the store must be running,
// so a malformed path is a 400 even when the store is down.
HttpResponse browse(Ctx& c) {
  for (const auto& [name, value] : c.req.query) {
    if (name != "path") reject(400, "parametro sconosciuto: " + name);
  }
  auto it = c.req.query.find("path");
  // A missing or empty path is treated as the root.
  std::string path = it == c.req.query.end() || it->second.empty() ? "/" : it->second;
  if (path.size() > 512 || path.front() != '/') reject(400, "`path` deve iniziare con /");
  for (unsigned char ch : path) {
    if (ch < 0x20 || ch == 0x7f || ch == '\\') reject(400, "`path` contiene caratteri non ammessi");
  }
  // One trailing slash is dropped before the normalization checks, so "/a/" is handled as "/a".
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.find("//") != std::string::npos || path.find("/./") != std::string::npos || path.ends_with("/.") ||
      path.find("/..") != std::string::npos)
    reject(400, "`path` non normalizzato");
  ModelStore& st = running_store(c);
  Json items = Json::array();
  // The std::set removes duplicate folders and sorts them; folders are emitted before files.
  std::set<std::string> dirs;
  // The tree has three levels: "/" lists orgs, "/org" lists repo names, and "/org/name" lists
  // files. With entries a/x, a/y, b/z, "/" gives a and b, and "/a" gives x and y. Only the root
  // exists with no entries.
  bool found = path == "/";
  for (const auto& e : st.entries) {
    const std::string org = "/" + e.repo.substr(0, e.repo.find('/'));
    const std::string full = "/" + e.repo;
    if (path == "/") {
      dirs.insert(org.substr(1));
    } else if (path == org) {
      found = true;
      dirs.insert(e.repo.substr(e.repo.find('/') + 1));
    } else if (path == full) {
      found = true;
      const auto files = files_of(e);
      for (const auto& f : files) {
        items.push_back({{"name", f}, {"kind", "file"}, {"size_bytes", static_cast<int64_t>(file_bytes(e, f, files.size() - 3))},
                         {"modified_at", iso8601(e.added_at)}});
      }
    }
  }
  if (!found) reject(404, "percorso inesistente nello store: " + path);
  Json dir_items = Json::array();
  for (const auto& d : dirs) dir_items.push_back({{"name", d}, {"kind", "dir"}, {"size_bytes", nullptr}, {"modified_at", nullptr}});
  for (auto& i : items) dir_items.push_back(i);
  return json_response({{"path", path}, {"entries", dir_items}});
}

// entry_id is required and must be ≥ 1. One running job per entry is allowed. Duration is the
// fixed verify_s whatever the size; bytes_total only feeds progress. advance sets verified_at when
// the job finishes.
HttpResponse verify(Ctx& c) {
  ModelStore& st = running_store(c);
  const auto id = need(opt_integer(c.body, "entry_id", 1, INT64_MAX));
  if (!id) reject(400, "`entry_id` mancante");
  StoreEntry& e = entry_of(st, *id);
  for (const auto& j : st.jobs) {
    if (j.status == "running" && j.entry_id == e.id) reject(409, "verifica già in corso (job " + std::to_string(j.id) + ")");
  }
  StoreJob j;
  j.id = c.s.new_id();
  j.kind = "verify";
  j.started_at = c.now;
  j.duration_s = c.s.seed.model_store.verify_s;
  j.bytes_total = e.size_gb * kGiB;
  j.repo = e.repo;
  j.model_id = e.model_id;
  j.revision = e.revision;
  j.entry_id = e.id;
  st.jobs.push_back(j);
  c.s.advance(st, c.user->id);
  return json_response({{"job", job_json(st.jobs.back(), c.now)}}, 202);
}

// Two sources are accepted. A hub copy takes a validated repo and a revision that defaults to
// "main". A session copy takes the caller's own running session, and its revision "session-<id>"
// keeps copies from different sessions distinct.
HttpResponse copy(Ctx& c) {
  ModelStore& st = running_store(c);
  const std::string source = need(req_string(c.body, "source", 20));
  if (source == "hub") {
    const std::string repo = need(req_string(c.body, "repo", 200));
    if (!valid_repo(repo)) reject(400, "`repo` deve essere organizzazione/nome (lettere, cifre, - _ .)");
    std::string revision = need(opt_string(c.body, "revision", 64)).value_or("main");
    if (revision.empty() || !std::all_of(revision.begin(), revision.end(), [](char ch) {
          return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_' || ch == '.';
        }))
      reject(400, "`revision` non valida");
    StoreJob& j = start_copy(c, st, repo, repo, revision, "copy_hub", std::nullopt);
    return json_response({{"job", job_json(j, c.now)}}, 202);
  }
  if (source == "session") {
    const auto id = need(opt_integer(c.body, "session_id", 1, INT64_MAX));
    if (!id) reject(400, "`session_id` mancante");
    Session& s = own_session(c, *id);
    if (s.status != "running") reject(409, "la sessione #" + std::to_string(s.id) + " non è in esecuzione");
    // A checkpoint that is missing or not a string becomes "", which fails valid_repo and falls
    // back to sessions/<recipe_id>.
    std::string repo = s.recipe.value("checkpoint", Json("")).is_string() ? s.recipe.value("checkpoint", "") : "";
    if (!valid_repo(repo)) repo = "sessions/" + s.recipe_id;
    if (!valid_repo(repo)) reject(400, "la recipe della sessione non indica pesi copiabili");
    // A model_id present but not a string falls back to the repo, as does a missing one.
    const std::string model_id = s.recipe.value("model_id", Json("")).is_string() ? s.recipe.value("model_id", repo) : repo;
    StoreJob& j = start_copy(c, st, repo, model_id, "session-" + std::to_string(s.id), "copy_session", s.id);
    return json_response({{"job", job_json(j, c.now)}}, 202);
  }
  reject(400, "`source` deve essere hub o session");
}

// Any request body is discarded and replaced, so only the session id from the path counts.
HttpResponse save_weights(Ctx& c) {
  // The same copy as {"source": "session"}, reached from the session.
  c.body = Json::object({{"source", "session"}, {"session_id", id_param(c, 0, "sessione")}});
  return copy(c);
}

// Needs no running store; advancing first lets a job whose time has passed report done.
HttpResponse job(Ctx& c) {
  ModelStore& st = c.s.store_of(c.user->id);
  c.s.advance(st, c.user->id);
  const int64_t id = id_param(c, 0, "job");
  for (const auto& j : st.jobs) {
    if (j.id == id) return json_response({{"job", job_json(j, c.now)}});
  }
  reject(404, "job sconosciuto: " + std::to_string(id));
}

HttpResponse delete_entry(Ctx& c) {
  ModelStore& st = running_store(c);
  StoreEntry& e = entry_of(st, id_param(c, 0, "modello"));
  // Running copy jobs get an entry_id only when they finish, so in practice this blocks only on an
  // active verification.
  for (const auto& j : st.jobs) {
    if (j.status == "running" && j.entry_id == e.id) reject(409, "job " + std::to_string(j.id) + " in corso su questo modello");
  }
  // The id is copied first because erasing invalidates the reference e.
  const int64_t id = e.id;
  st.entries.erase(std::find_if(st.entries.begin(), st.entries.end(), [&](const StoreEntry& x) { return x.id == id; }));
  return json_response({{"id", id}, {"deleted", true}});
}

// Expired links of every account are pruned, then at most 1000 links may be active in total.
// Estimated time is bytes / (MB/s × 1 MiB), rounded up: 10 GB at 100 MB/s gives 102.4 → 103 s.
HttpResponse download_link(Ctx& c) {
  ModelStore& st = running_store(c);
  StoreEntry& e = entry_of(st, id_param(c, 0, "modello"));
  for (auto it = c.s.downloads.begin(); it != c.s.downloads.end();) {
    it = it->second.expires_at < c.now ? c.s.downloads.erase(it) : std::next(it);
  }
  if (c.s.downloads.size() >= 1000) reject(429, "troppi link di download attivi");
  const std::string token = random_hex(24);
  c.s.downloads[token] = DownloadLink{c.user->id, e.id, plus_seconds(c.now, kLinkSeconds)};
  const double bytes = e.size_gb * kGiB;
  const auto files = files_of(e);
  Json list = Json::array();
  for (const auto& f : files) list.push_back({{"name", f}, {"size_bytes", static_cast<int64_t>(file_bytes(e, f, files.size() - 3))}});
  Json j = Json::object();
  j["url"] = c.s.base_url + "/dev/model-cache/download/" + token;
  j["expires_at"] = iso8601(plus_seconds(c.now, kLinkSeconds));
  j["size_bytes"] = static_cast<int64_t>(bytes);
  j["estimated_seconds"] = std::ceil(bytes / (c.s.seed.model_store.download_mb_per_s * 1024 * 1024));
  j["files"] = list;
  j["note"] = "Control plane di sviluppo: il link consegna l'elenco dei file, non i pesi.";
  return json_response(j, 201);
}

// No user auth: the token alone grants access. It is not consumed, so it works until expiry, and
// an expired link is refused even if it has not been pruned yet. The owner's store is advanced and
// must still be running and hold the entry.
HttpResponse download(Ctx& c) {
  auto it = c.s.downloads.find(c.params.at(0));
  if (it == c.s.downloads.end() || it->second.expires_at < c.now) reject(404, "link di download sconosciuto o scaduto");
  ModelStore& st = c.s.store_of(it->second.account_id);
  c.s.advance(st, it->second.account_id);
  StoreEntry* e = nullptr;
  for (auto& x : st.entries) {
    if (x.id == it->second.entry_id) e = &x;
  }
  if (!e || st.status != "running") reject(404, "il modello non è più nello store");
  // Fetching the manifest flags the entry as copied locally, which entry_json then reports as a
  // second location.
  e->local_copy = true;
  Json files = Json::array();
  const auto names = files_of(*e);
  for (const auto& f : names) files.push_back({{"name", f}, {"size_bytes", static_cast<int64_t>(file_bytes(*e, f, names.size() - 3))}});
  Json manifest = {{"repo", e->repo}, {"revision", e->revision}, {"model_id", e->model_id}, {"files", files},
                   {"note", "Control plane di sviluppo: nessun peso reale."}};
  HttpResponse res = json_response(manifest);
  std::string name = e->repo;
  // Slashes become underscores so the filename is one path segment: "org/model" →
  // "org_model.manifest.json".
  std::replace(name.begin(), name.end(), '/', '_');
  res.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + ".manifest.json\"");
  return res;
}

}  // namespace

// operator[] default-constructs a store on first access, so every account id resolves to some
// record.
ModelStore& Service::State::store_of(int64_t account_id) { return stores[account_id]; }

// Time is applied lazily on each call, and stamps are set to the computed moment rather than to
// now, so results do not depend on when anyone polls. Example: create_s 120, created at t0, polled
// at t0+300 → running, with since = t0+120. A finished copy becomes a pre-verified entry linked
// back through the job's entry_id.
void Service::State::advance(ModelStore& st, int64_t) {
  const TimePoint t = now();
  const ModelStoreSeed& cfg = seed.model_store;
  if (st.status == "creating" && st.since && seconds_between(*st.since, t) >= cfg.create_s) {
    st.since = plus_seconds(*st.since, cfg.create_s);
    st.status = "running";
  }
  if (st.status == "destroying" && st.since && seconds_between(*st.since, t) >= cfg.destroy_s) {
    // Returns at once because the jobs were wiped along with the rest of the store.
    st = ModelStore{};
    return;
  }
  for (auto& j : st.jobs) {
    if (j.status != "running" || seconds_between(j.started_at, t) < j.duration_s) continue;
    const TimePoint done = plus_seconds(j.started_at, j.duration_s);
    j.status = "done";
    if (j.kind == "verify") {
      for (auto& e : st.entries) {
        if (j.entry_id == e.id) e.verified_at = done;
      }
    } else {
      StoreEntry e;
      e.id = new_id();
      e.repo = j.repo;
      e.model_id = j.model_id;
      e.revision = j.revision;
      // The entry size comes back from the job's bytes, so it equals the nominal size chosen in
      // start_copy.
      e.size_gb = j.bytes_total / kGiB;
      e.source = j.kind == "copy_hub" ? "hub" : "session";
      e.added_at = done;
      e.verified_at = done;  // a copy is checked as it lands
      j.entry_id = e.id;
      st.entries.push_back(e);
    }
  }
}

// Every route requires a user except the token download, which is open and relies on the token
// alone.
void add_store_routes(std::vector<Route>& r) {
  auto add = [&](std::string method, std::string pattern, HttpResponse (*h)(Ctx&), Auth auth = Auth::User) {
    r.push_back(Route{std::move(method), std::move(pattern), auth, true, h});
  };
  add("GET", "/v1/model-cache", get_store);
  add("GET", "/v1/model-cache/instance/countries", countries);
  add("POST", "/v1/model-cache/instance", create_store);
  add("DELETE", "/v1/model-cache/instance", destroy_store);
  add("GET", "/v1/model-cache/browse", browse);
  add("POST", "/v1/model-cache/verify", verify);
  add("POST", "/v1/model-cache/copy", copy);
  add("GET", "/v1/model-cache/jobs/{id}", job);
  add("DELETE", "/v1/model-cache/entries/{id}", delete_entry);
  add("POST", "/v1/model-cache/entries/{id}/download-link", download_link);
  add("POST", "/v1/sessions/{id}/save-weights", save_weights);
  add("GET", "/dev/model-cache/download/{token}", download, Auth::None);
}

}  // namespace norva::devcp
