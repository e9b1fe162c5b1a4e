// The router (paths, methods, keys, bodies), the catalog, cloud and update
// endpoints, and the state's shared pieces. Sign-in and the user's data are
// in accounts.cpp, sessions in sessions.cpp, model endpoints in model.cpp,
// the model store in store.cpp.
#include "service.hpp"

#include <algorithm>
#include <fstream>
#include <set>

#include "crypto/base64.hpp"
#include "crypto/sha256.hpp"
#include "state.hpp"

namespace norva::devcp {

namespace {

// One message for a missing key, an unknown key and a key whose account is gone, so the 401
// answers look alike.
constexpr const char* kBadKey = "chiave API mancante o non valida";
// Sent with 403 when an agent key reaches a route whose auth is not `Auth::Agent`.
constexpr const char* kAgentKeyOnly = "questa chiave per agenti vale solo per la guida (/v1/manual)";
// 512 MiB, i.e. 536870912 bytes, the largest update package `Service::create` accepts.
constexpr size_t kMaxPackageBytes = 512u << 20;
// Per account: the 51st sign-in key revokes the oldest one.
constexpr size_t kMaxSignInKeys = 50;

// Empty pieces are kept: "/v1/catalog/gpus" gives ["", "v1", "catalog", "gpus"], and a trailing
// slash adds an empty last piece, so "/v1/catalog/gpus/" has five pieces and matches no four-piece
// pattern.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// --- versions of the release document ------------------------------------

struct SemVer {
  // The numeric major, minor and patch parts; `parse_semver` only returns a value with exactly
  // three.
  std::vector<uint64_t> core;
  // The pre-release identifiers, split on dots; empty for a plain release.
  std::vector<std::string> pre;
};

// Accepts a leading 'v' and drops build metadata after '+': "v1.4.0-rc.2+abc" gives core [1, 4, 0]
// and pre ["rc", "2"]. An empty pre-release or an empty identifier is refused.
std::optional<SemVer> parse_semver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  SemVer v;
  std::string_view core = text;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    std::string_view pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    size_t start = 0;
    while (true) {
      size_t dot = pre.find('.', start);
      std::string_view id = pre.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (id.empty()) return std::nullopt;
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  size_t start = 0;
  while (true) {
    size_t dot = core.find('.', start);
    std::string_view part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Each core part has 1 to 9 digits, so `stoull` cannot overflow; leading zeros are accepted.
    if (part.empty() || part.size() > 9 || !std::all_of(part.begin(), part.end(), ::isdigit)) return std::nullopt;
    v.core.push_back(std::stoull(std::string(part)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (v.core.size() != 3) return std::nullopt;
  return v;
}

// Both values must come from `parse_semver`, since the loop reads three core parts. A plain
// release ranks above its pre-releases (1.0.0 > 1.0.0-rc.1).
int compare_semver(const SemVer& a, const SemVer& b) {
  for (size_t i = 0; i < 3; ++i) {
    if (a.core[i] != b.core[i]) return a.core[i] < b.core[i] ? -1 : 1;
  }
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const bool na = std::all_of(a.pre[i].begin(), a.pre[i].end(), ::isdigit);
    const bool nb = std::all_of(b.pre[i].begin(), b.pre[i].end(), ::isdigit);
    // Numeric identifiers compare by length first, so "10" > "9"; a numeric identifier ranks below
    // an alphanumeric one, and others compare byte by byte.
    if (na && nb) {
      if (a.pre[i].size() != b.pre[i].size()) return a.pre[i].size() < b.pre[i].size() ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;
    }
    if (a.pre[i] != b.pre[i]) return a.pre[i] < b.pre[i] ? -1 : 1;
  }
  // With equal shared identifiers the longer list wins: rc.1 < rc.1.1.
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

// --- catalog ---------------------------------------------------------------

bool visible(const Json& r, bool advanced) {
  // Only a boolean `advanced_only` set to true hides a recipe; a missing or non-boolean flag
  // leaves it visible.
  return advanced || !(r.contains("advanced_only") && r["advanced_only"].is_boolean() && r["advanced_only"].get<bool>());
}

// Any query parameter other than `include_advanced` ends in a 400 through `only_query`; `count`
// counts the filtered list.
HttpResponse catalog_recipes(Ctx& c) {
  only_query(c.req.query, {"include_advanced"});
  const bool advanced = bool_query(c.req.query, "include_advanced");
  Json recipes = Json::array();
  for (const Json& r : c.s.catalog.recipes) {
    if (visible(r, advanced)) recipes.push_back(r);
  }
  Json j = Json::object();
  j["recipes"] = recipes;
  j["engines"] = c.s.catalog.engines;
  j["model_types"] = c.s.catalog.model_types;
  j["count"] = recipes.size();
  return json_response(j);
}

// Groups the visible recipes by `model_id`, falling back to the recipe's `id`; `index` maps each
// id to its slot in `models`. The first recipe of a group sets `display_name` and `alias`, and
// types are merged without duplicates in first-seen order, e.g. ["chat"] then ["chat", "vision"]
// gives ["chat", "vision"].
HttpResponse catalog_models(Ctx& c) {
  only_query(c.req.query, {"include_advanced"});
  const bool advanced = bool_query(c.req.query, "include_advanced");
  Json models = Json::array();
  std::map<std::string, size_t> index;
  for (const Json& r : c.s.catalog.recipes) {
    if (!visible(r, advanced)) continue;
    const std::string model_id = r.contains("model_id") && r["model_id"].is_string() ? r["model_id"].get<std::string>()
                                                                                     : r["id"].get<std::string>();
    auto [it, fresh] = index.emplace(model_id, models.size());
    if (fresh) {
      Json m = Json::object();
      m["model_id"] = model_id;
      std::string display = model_id;
      // The application's display name wins over the recipe's own, which wins over the model id.
      if (r.contains("application") && r["application"].is_object() && r["application"].contains("display_name") &&
          r["application"]["display_name"].is_string()) {
        display = r["application"]["display_name"].get<std::string>();
      } else if (r.contains("display_name") && r["display_name"].is_string()) {
        display = r["display_name"].get<std::string>();
      }
      m["display_name"] = display;
      m["alias"] = r.contains("alias") && r["alias"].is_string() ? r["alias"] : Json(model_id);
      m["model_types"] = Json::array();
      m["recipes"] = Json::array();
      models.push_back(m);
    }
    // The entry is reached through its stored index, which stays valid as `models` grows.
    Json& m = models[it->second];
    m["recipes"].push_back(r);
    std::vector<std::string> types;
    if (r.contains("model_types") && r["model_types"].is_array()) {
      for (const Json& t : r["model_types"]) {
        if (t.is_string()) types.push_back(t.get<std::string>());
      }
    } else if (r.contains("model_type") && r["model_type"].is_string()) {
      types.push_back(r["model_type"].get<std::string>());
    }
    for (const auto& t : types) {
      if (std::find(m["model_types"].begin(), m["model_types"].end(), Json(t)) == m["model_types"].end())
        m["model_types"].push_back(t);
    }
  }
  Json j = Json::object();
  j["models"] = models;
  j["model_types"] = c.s.catalog.model_types;
  j["engines"] = c.s.catalog.engines;
  return json_response(j);
}

HttpResponse catalog_gpus(Ctx& c) {
  only_query(c.req.query, {});
  return json_response({{"gpu_classes", c.s.catalog.gpu_classes}, {"gpus", c.s.catalog.gpus}});
}

// `size_bytes` is the length of the bytes that `bundle` serves on the sibling route.
HttpResponse bundle_meta(Ctx& c) {
  Json j = Json::object();
  j["source"] = "remote";
  j["schema"] = 1;
  j["version"] = c.s.bundle.version;
  j["sha256"] = c.s.bundle.sha256;
  j["signature"] = c.s.bundle.signature;
  j["size_bytes"] = c.s.bundle.bundle.size();
  j["created_at"] = iso8601(c.s.bundle.created_at);
  return json_response(j);
}

HttpResponse bundle(Ctx& c) {
  HttpResponse r;
  r.body = c.s.bundle.bundle;
  return r;
}

// --- cloud -----------------------------------------------------------------

HttpResponse skus(Ctx& c) {
  // A provider filter, when given, goes through `known_provider` before filtering.
  only_query(c.req.query, {"provider"});
  const std::string provider = query_value(c.req.query, "provider");
  if (!provider.empty()) known_provider(provider);
  Json list = Json::array();
  for (const Sku& s : c.s.seed.skus) {
    if (!provider.empty() && s.provider != provider) continue;
    Json j = {{"sku_id", s.sku_id}, {"provider", s.provider}, {"gpu_name", s.gpu_name}, {"num_gpus", s.num_gpus},
              {"vram_gb", s.vram_gb}, {"ram_gb", s.ram_gb},     {"vcpu", s.vcpu},         {"disk_gb", s.disk_gb},
              {"usd_h", money(s.usd_h)}, {"regions", s.regions}};
    // Only vast and digitalocean SKUs count as live; `stub` is always its negation.
    const bool live = s.provider == "vast" || s.provider == "digitalocean";
    j["live"] = live;
    j["stub"] = !live;
    list.push_back(j);
  }
  return json_response({{"skus", list}});
}

// A named recipe must exist (404 otherwise) before `search_offers` runs; the pointer refers into
// the catalog's recipes.
HttpResponse offers(Ctx& c) {
  auto q = parse_offer_query(c.req.query);
  if (!q) reject(q.error().status, q.error().detail);
  const Json* recipe = nullptr;
  if (q->recipe_id) {
    recipe = c.s.recipe(*q->recipe_id);
    if (!recipe) reject(404, "recipe sconosciuta: " + *q->recipe_id);
  }
  auto answer = search_offers(c.s.seed.offers, *q, recipe, c.s.catalog.gpu_classes);
  if (!answer) reject(answer.error().status, answer.error().detail);
  return json_response(*answer);
}

// An empty `sku_id` means all SKUs; an unknown one is a 404 before any statistics are computed.
HttpResponse prices(Ctx& c) {
  only_query(c.req.query, {"sku_id"});
  std::optional<std::string> sku;
  if (auto v = query_value(c.req.query, "sku_id"); !v.empty()) {
    sku = v;
    if (std::none_of(c.s.seed.skus.begin(), c.s.seed.skus.end(), [&](const Sku& s) { return s.sku_id == v; }))
      reject(404, "SKU sconosciuto: " + v);
  }
  return json_response(price_stats(c.s.seed.skus, c.s.seed.offers, c.now, sku));
}

// --- updates ---------------------------------------------------------------

bool simple_word(const std::string& s) {
  // 1 to 16 characters of lowercase letters, digits and '_': "linux" and "x86_64" pass, "Linux" or
  // "aarch64-apple" do not.
  return !s.empty() && s.size() <= 16 &&
         std::all_of(s.begin(), s.end(), [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_'; });
}

// The parameters follow the route pattern's order: target, architecture, current version.
HttpResponse release(Ctx& c) {
  const std::string& target = c.params[0];
  const std::string& arch = c.params[1];
  const std::string& current = c.params[2];
  if (!simple_word(target) || !simple_word(arch)) reject(400, "sistema o architettura non validi");
  auto running = parse_semver(current);
  if (!running) reject(400, "versione corrente non valida: " + current.substr(0, 40));
  const Release& r = c.s.release;
  const std::string platform = target + "-" + arch;
  HttpResponse none;
  none.status = 204;
  none.content_type.clear();
  // Safe to dereference: `Service::create` refuses a release version that does not parse. Nothing
  // newer than the running version gives 204 with no content type.
  if (compare_semver(*parse_semver(r.version), *running) <= 0) return none;
  // With a package, only its own platform is offered an update; without one, every platform is,
  // and the later download ends in 404.
  if (!r.package.empty() && r.platform != platform) return none;
  Json j = Json::object();
  j["version"] = r.version;
  j["notes"] = r.notes;
  j["pub_date"] = r.pub_date;
  // The URL is built from `base_url`, as set through `set_base_url`.
  j["platforms"] = {{platform, {{"url", c.s.base_url + "/v1/app/update/package/" + r.file_name}, {"signature", r.signature}}}};
  return json_response(j);
}

HttpResponse package(Ctx& c) {
  const Release& r = c.s.release;
  // The name must equal `file_name` exactly.
  if (c.params[0] != r.file_name) reject(404, "pacchetto sconosciuto");
  if (r.package.empty())
    reject(404, "nessun pacchetto di aggiornamento in questo control plane di sviluppo (seed: update.package)");
  HttpResponse res;
  res.content_type = "application/gzip";
  res.body = r.package;
  return res;
}

// Catalog, cloud and update routes all need a user key and take the state lock (`lock` defaults to
// true).
std::vector<Route> make_routes() {
  std::vector<Route> r;
  auto add = [&](std::string method, std::string pattern, Auth auth, HttpResponse (*h)(Ctx&), bool lock = true) {
    r.push_back(Route{std::move(method), std::move(pattern), auth, lock, h});
  };


  add("GET", "/v1/catalog/recipes", Auth::User, catalog_recipes);
  add("GET", "/v1/catalog/models", Auth::User, catalog_models);
  add("GET", "/v1/catalog/gpus", Auth::User, catalog_gpus);
  add("GET", "/v1/catalog/bundle/meta", Auth::User, bundle_meta);
  add("GET", "/v1/catalog/bundle", Auth::User, bundle);
  add("GET", "/v1/cloud/skus", Auth::User, skus);
  add("GET", "/v1/cloud/offers", Auth::User, offers);
  add("GET", "/v1/stats/prices", Auth::User, prices);
  add("GET", "/v1/app/update/{target}/{arch}/{current_version}", Auth::User, release);
  add("GET", "/v1/app/update/package/{name}", Auth::User, package);

  // `handle` takes the first route whose pattern and method match, so an earlier route wins over a
  // later one with the same shape.
  add_account_routes(r);
  add_session_routes(r);
  add_model_routes(r);
  add_store_routes(r);
  return r;
}

const std::vector<Route>& routes() {
  // Built once, on first use; the initialization of a function-local static is thread-safe.
  static const std::vector<Route> table = make_routes();
  return table;
}

// Pieces starting with '{' capture any non-empty path piece; `params` is written only on a full
// match.
bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& path, std::vector<std::string>* params) {
  if (pattern.size() != path.size()) return false;
  std::vector<std::string> found;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i].starts_with('{')) {
      if (path[i].empty()) return false;
      found.push_back(path[i]);
    } else if (pattern[i] != path[i]) {
      return false;
    }
  }
  if (params) *params = std::move(found);
  return true;
}

// Looks the header up under the lowercase name "authorization". The scheme is matched
// case-insensitively and the key trimmed, so "Bearer   " yields no key.
std::optional<std::string> bearer(const HttpRequest& req) {
  auto it = req.headers.find("authorization");
  if (it == req.headers.end()) return std::nullopt;
  const std::string& v = it->second;
  if (v.size() < 7 || lower(v.substr(0, 7)) != "bearer ") return std::nullopt;
  std::string key = trim(v.substr(7));
  if (key.empty()) return std::nullopt;
  return key;
}

HttpResponse error_response(int status, const std::string& detail) {
  HttpResponse r = json_response({{"detail", detail}}, status);
  // 401 answers carry `WWW-Authenticate: Bearer`.
  if (status == 401) r.headers.emplace_back("WWW-Authenticate", "Bearer");
  return r;
}

}  // namespace

// `handle` catches `Rejected` and turns it into a JSON error answer.
[[noreturn]] void reject(int status, std::string detail) { throw Rejected{ApiError{status, std::move(detail)}}; }

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::string query_value(const Query& q, const std::string& name) {
  auto it = q.find(name);
  // An absent parameter and an empty one both give "".
  return it == q.end() ? "" : it->second;
}

// Every parameter name must be in `allowed`; repeated names pass as long as they are allowed.
void only_query(const Query& q, std::initializer_list<const char*> allowed) {
  for (const auto& [name, value] : q) {
    bool ok = false;
    for (const char* a : allowed) ok = ok || name == a;
    if (!ok) reject(400, "parametro sconosciuto: " + name);
  }
}

// Absent, empty, "false" or "0" mean false; "true" or "1" mean true; anything else, "TRUE"
// included, is a 400.
bool bool_query(const Query& q, const char* name) {
  const std::string v = query_value(q, name);
  if (v.empty() || v == "false" || v == "0") return false;
  if (v == "true" || v == "1") return true;
  reject(400, std::string(name) + " deve essere true o false");
}

bool equal_secret(std::string_view a, std::string_view b) {
  // Lengths are compared first; equal-length values then go through libsodium's constant-time
  // `sodium_memcmp`.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The content type is left at the `HttpResponse` default.
HttpResponse json_response(const Json& body, int status) {
  HttpResponse r;
  r.status = status;
  r.body = body.dump();
  return r;
}

HttpResponse html_response(const std::string& html, int status) {
  HttpResponse r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  // `html` is inserted as is; callers escape text with `html_escape`.
  r.body = "<!doctype html><html lang=\"it\"><head><meta charset=\"utf-8\"><title>NorvaAI · control plane di sviluppo</title>"
           "<style>body{font-family:sans-serif;max-width:40rem;margin:3rem auto;padding:0 1rem}</style></head><body>" +
           html + "</body></html>";
  return r;
}

std::string html_escape(std::string_view text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

// At most 15 digits, so `stoll` cannot overflow; a bad id is a 404 echoing at most 40 of its
// characters.
int64_t id_param(const Ctx& ctx, size_t index, const char* what) {
  const std::string& s = ctx.params.at(index);
  if (s.empty() || s.size() > 15 || !std::all_of(s.begin(), s.end(), ::isdigit))
    reject(404, std::string(what) + ": identificativo non valido: " + s.substr(0, 40));
  return std::stoll(s);
}

// --- State ---------------------------------------------------------------

const Json* Service::State::recipe(const std::string& id) const {
  // Linear search by `id`; the pointer stays valid while `catalog.recipes` is not changed.
  for (const Json& r : catalog.recipes) {
    if (r["id"] == id) return &r;
  }
  return nullptr;
}

Account* Service::State::account_by_email(const std::string& email) {
  // Lowercases the argument only, so stored e-mails must already be lowercase, as `create` ensures
  // with `lower`.
  const std::string key = lower(email);
  for (auto& [id, a] : accounts) {
    if (a.email == key) return &a;
  }
  return nullptr;
}

std::string Service::State::issue_key(int64_t account_id, std::optional<int64_t> agent_key_id) {
  // Agent keys start with "ncpa_", others with "ncp_"; only the SHA-256 of the key is stored, and
  // the key itself is returned once.
  const std::string key = (agent_key_id ? "ncpa_" : "ncp_") + random_hex(32);
  const std::string hash = crypto::sha256_hex(key);
  keys[hash] = KeyRef{account_id, agent_key_id};
  // Only sign-in keys are capped; agent keys and a seed's fixed `api_key` are not tracked here and
  // never evicted.
  if (!agent_key_id) {
    // Every sign-in makes a key; the oldest stop working after a while.
    auto& recent = sign_in_keys[account_id];
    recent.push_back(hash);
    if (recent.size() > kMaxSignInKeys) {
      keys.erase(recent.front());
      recent.pop_front();
    }
  }
  return key;
}

void Service::State::add_transaction(Account& a, std::string kind, double amount, std::string note,
                                     std::optional<int64_t> session_id) {
  Transaction t;
  t.id = new_id();
  t.at = now();
  t.kind = std::move(kind);
  t.amount_usd = money(amount);
  t.note = std::move(note);
  t.session_id = session_id;
  // "hold" raises `reserved_usd`, "release" lowers it but never below zero (reserved 2.00, release
  // 3.00 gives 0), and any other kind adds the signed amount to the balance.
  if (t.kind == "hold") {
    a.reserved_usd = money(a.reserved_usd + amount);
  } else if (t.kind == "release") {
    a.reserved_usd = money(std::max(0.0, a.reserved_usd - amount));
  } else {
    a.balance_usd = money(a.balance_usd + amount);
  }
  a.transactions.push_back(std::move(t));
  // Only the latest 1000 transactions are kept; the oldest is dropped.
  if (a.transactions.size() > 1000) a.transactions.erase(a.transactions.begin());
}

Json Service::State::wallet_json(const Account& a) const {
  Json j = Json::object();
  j["balance_usd"] = money(a.balance_usd);
  j["reserved_usd"] = money(a.reserved_usd);
  // Computed as balance minus reserved each time rather than stored.
  j["available_usd"] = money(a.balance_usd - a.reserved_usd);
  j["currency"] = "USD";
  return j;
}

Json Service::State::fee_policy_json() const {
  const FeePolicy& f = seed.fee_policy;
  return {{"margin_pct", f.margin_pct}, {"activation_fee_usd", f.activation_fee_usd}, {"min_hours", f.min_hours},
          {"safety_factor", f.safety_factor}};
}

Json Service::State::ops_agent_json(const Account& a) const {
  Json j = {{"enabled", a.ops.enabled}, {"base_url", a.ops.base_url}, {"model", a.ops.model}};
  // null when the settings were never updated.
  j["updated_at"] = a.ops.updated_at ? Json(iso8601(*a.ops.updated_at)) : Json();
  return j;
}

// --- Service ---------------------------------------------------------------

Service::Service(std::unique_ptr<State> state) : state_(std::move(state)) {}
Service::~Service() = default;

void Service::set_base_url(std::string url) {
  // Written under the state mutex; `base_url()` reads it without the lock.
  std::lock_guard lock(state_->mutex);
  state_->base_url = std::move(url);
}

const std::string& Service::base_url() const { return state_->base_url; }

Result<std::unique_ptr<Service>> Service::create(Seed seed, CatalogData catalog, SecretKey key, ServiceOptions options) {
  auto st = std::make_unique<State>();
  State& s = *st;
  s.options = std::move(options);
  s.started_at = s.now();
  // The seed's recipes and GPU classes replace the catalog files' only when they are arrays, and
  // before the catalog is moved into the state, so the bundle below is built from the final
  // catalog.
  if (seed.catalog.recipes.is_array()) set_recipes(catalog, seed.catalog.recipes);
  if (seed.catalog.gpu_classes.is_array()) set_gpu_classes(catalog, seed.catalog.gpu_classes);
  s.catalog = std::move(catalog);
  s.seed = std::move(seed);

  auto tamper = parse_tamper(s.seed.catalog.tamper);
  if (!tamper) return fail(tamper.error());
  // With no version in the seed, the bundle version comes from the start time.
  const std::string version = s.seed.catalog.version.empty() ? bundle_version_for(s.started_at) : s.seed.catalog.version;
  auto bundle = make_bundle(s.catalog, version, key, s.started_at, *tamper);
  if (!bundle) return fail(bundle.error());
  s.bundle = std::move(*bundle);

  // The release the updater is offered.
  Release& rel = s.release;
  rel.version = s.seed.update.version;
  if (rel.version.empty()) {
    auto v = parse_semver(s.options.product_version);
    if (!v) return fail("versione del prodotto non valida: " + s.options.product_version);
    // Default release version: the product's next minor, e.g. product "1.4.2" gives "1.5.0"; any
    // pre-release part is dropped.
    rel.version = std::to_string(v->core[0]) + "." + std::to_string(v->core[1] + 1) + ".0";
  }
  // Checked here so that `release` can dereference `parse_semver` without a check.
  if (!parse_semver(rel.version)) return fail("seed: update.version non è una versione semantica");
  rel.notes = s.seed.update.notes.empty()
                  ? "Versione di prova annunciata dal control plane di sviluppo." +
                        std::string(s.seed.update.package.empty() ? " Nessun pacchetto: l'installazione non parte." : "")
                  : s.seed.update.notes;
  rel.pub_date = s.seed.update.pub_date.empty() ? iso8601(s.started_at) : s.seed.update.pub_date;
  rel.platform = s.seed.update.platform.empty() ? s.options.platform : s.seed.update.platform;
  // Seconds since the epoch at start, passed to the signature.
  const long long ts = std::chrono::duration_cast<std::chrono::seconds>(s.started_at.time_since_epoch()).count();
  if (!s.seed.update.package.empty()) {
    std::ifstream in(s.seed.update.package, std::ios::binary);
    if (!in) return fail("seed: pacchetto di aggiornamento illeggibile: " + s.seed.update.package);
    std::string bytes;
    // Reads at most one byte past the limit, so an oversized file is detected without reading it
    // whole: a 600 MiB file yields 512 MiB + 1 bytes and is refused.
    bytes.resize(kMaxPackageBytes + 1);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    if (bytes.size() > kMaxPackageBytes || bytes.empty()) return fail("seed: pacchetto di aggiornamento vuoto o oltre 512 MiB");
    rel.package = std::move(bytes);
    // The download name is the package file's own name.
    rel.file_name = std::filesystem::path(s.seed.update.package).filename().string();
  } else {
    // Without a package the name is built, e.g. "norva-desktop_1.5.0_linux-x86_64.tar.gz", and
    // `package` still answers 404.
    rel.file_name = "norva-desktop_" + rel.version + "_" + rel.platform + ".tar.gz";
  }
  // Signs the package bytes (empty when there is none) together with the file name and the start
  // time.
  rel.signature = crypto::base64_encode(sign_prehashed(key, rel.package, rel.file_name, ts));

  // Accounts, sessions and the model store of the seed.
  for (const SeedAccount& sa : s.seed.accounts) {
    // Repeats are found case-insensitively through `account_by_email`.
    if (s.account_by_email(sa.email)) return fail("seed: account ripetuto: " + sa.email);
    std::string hash;
    if (!sa.password.empty()) {
      char out[crypto_pwhash_STRBYTES];
      // libsodium's `crypto_pwhash_str` returns non-zero when hashing could not complete; this is
      // reported as lack of memory.
      if (crypto_pwhash_str(out, sa.password.data(), sa.password.size(), s.options.pwhash_opslimit,
                            s.options.pwhash_memlimit) != 0)
        return fail("memoria insufficiente per l'hash delle password");
      hash = out;
    }
    Account& a = create_account(s, lower(sa.email), sa.display_name, hash, sa.verified, "password", sa.wallet_usd);
    a.org = sa.org;
    // The role is kept only for accounts in an org.
    a.role = sa.org.empty() ? "" : sa.role;
    // The fixed key is stored hashed, like issued keys.
    if (sa.api_key) s.keys[crypto::sha256_hex(*sa.api_key)] = KeyRef{a.id, std::nullopt};
  }
  // After the accounts, since seed sessions name their owners by e-mail.
  auto created = create_seed_sessions(s);
  if (!created) return fail(created.error());
  if (!s.seed.model_store.owner.empty()) {
    Account* owner = s.account_by_email(s.seed.model_store.owner);
    if (!owner) return fail("seed: model_store.owner sconosciuto: " + s.seed.model_store.owner);
    ModelStore& store = s.store_of(owner->id);
    const ModelStoreSeed& ms = s.seed.model_store;
    // Only a "running" store is filled in, entries included; "absent" leaves the store as
    // `store_of` made it.
    if (ms.status == "running") {
      store.status = "running";
      store.country = ms.country;
      store.disk_gb = ms.disk_gb;
      store.instance_id = "nas-" + random_hex(4);
      store.since = s.started_at;
      for (const StoreEntrySeed& e : ms.entries) {
        StoreEntry entry;
        entry.id = s.new_id();
        entry.repo = e.repo;
        entry.model_id = e.model_id;
        entry.revision = e.revision;
        entry.size_gb = e.size_gb;
        entry.source = "seed";
        entry.added_at = s.started_at;
        if (e.verified) entry.verified_at = s.started_at;
        entry.local_copy = e.local_copy;
        store.entries.push_back(entry);
      }
    }
  }
  return std::unique_ptr<Service>(new Service(std::move(st)));
}

// Routes are tried in order; the first whose pattern and method both match wins. Routes whose
// pattern matches but whose method differs are collected, so POST to "/v1/catalog/gpus" gives 405
// with `Allow: GET`, while a path no pattern matches gives 404.
HttpResponse Service::handle(const HttpRequest& req) {
  State& s = *state_;
  const auto path = split_path(req.path);
  const Route* route = nullptr;
  std::vector<std::string> params;
  std::vector<std::string> allowed;
  for (const Route& r : routes()) {
    std::vector<std::string> p;
    if (!matches(split_path(r.pattern), path, &p)) continue;
    if (r.method == req.method) {
      route = &r;
      params = std::move(p);
      break;
    }
    allowed.push_back(r.method);
  }
  if (!route) {
    if (allowed.empty()) return error_response(404, "percorso sconosciuto: " + req.path.substr(0, 200));
    std::string list;
    for (const auto& m : allowed) list += (list.empty() ? "" : ", ") + m;
    HttpResponse r = error_response(405, "metodo " + req.method + " non consentito su questo percorso");
    r.headers.emplace_back("Allow", list);
    return r;
  }

  Ctx ctx{s, req, std::move(params), nullptr, std::nullopt, std::nullopt, Json::object(), TimePoint{}};
  const bool form = req.path == "/dev/google/authorize";
  // Only POST and PUT bodies that are not blank are parsed; other bodies are ignored and
  // `ctx.body` stays an empty object. The Google authorize form is exempt.
  if ((req.method == "POST" || req.method == "PUT") && !form && !trim(req.body).empty()) {
    auto ct = req.headers.find("content-type");
    if (ct == req.headers.end() || !lower(ct->second).starts_with("application/json"))
      return error_response(415, "il corpo deve essere JSON (Content-Type: application/json)");
    auto parsed = parse_json(req.body);
    if (!parsed) return error_response(400, parsed.error());
    if (!parsed->is_object()) return error_response(400, "il corpo deve essere un oggetto JSON");
    ctx.body = std::move(*parsed);
  }

  std::unique_lock lock(s.mutex, std::defer_lock);
  // The lock is also taken for routes needing a key, since key lookup reads the shared maps; it is
  // released before the handler when the route does not want it.
  if (route->lock || route->auth != Auth::None) lock.lock();
  // Read after locking, so handlers holding the lock see a time not earlier than the last one
  // handled under it.
  ctx.now = s.now();
  try {
    if (route->auth != Auth::None) {
      auto key = bearer(req);
      const KeyRef* ref = nullptr;
      if (key) {
        auto it = s.keys.find(crypto::sha256_hex(*key));
        if (it != s.keys.end()) ref = &it->second;
      }
      // Model routes take the session id from the first path parameter; an unknown session is a
      // 404 before any key check. The owner's non-agent key or the session's tunnel token both let
      // the request in, and `ctx.user` is the session owner either way.
      if (route->auth == Auth::Model) {
        const int64_t id = id_param(ctx, 0, "sessione");
        auto sit = s.sessions.find(id);
        if (sit == s.sessions.end()) reject(404, "sessione sconosciuta");
        const bool owner = ref && !ref->agent_key_id && ref->account_id == sit->second.owner;
        const bool tunnel = key && equal_secret(*key, sit->second.tunnel_token);
        if (!owner && !tunnel) reject(401, kBadKey);
        ctx.user = &s.accounts.at(sit->second.owner);
        ctx.model_session = id;
      } else {
        if (!ref) reject(401, kBadKey);
        // Agent keys work only on `Auth::Agent` routes; a key whose account no longer exists
        // counts as a bad key.
        if (ref->agent_key_id && route->auth != Auth::Agent) reject(403, kAgentKeyOnly);
        auto acc = s.accounts.find(ref->account_id);
        if (acc == s.accounts.end()) reject(401, kBadKey);
        ctx.user = &acc->second;
        ctx.agent_key_id = ref->agent_key_id;
      }
    }
    if (!route->lock && lock.owns_lock()) lock.unlock();
    HttpResponse res = route->handler(ctx);
    return res;
  } catch (const Rejected& t) {
    return error_response(t.error.status, t.error.detail);
  }
}

std::string Service::log_line(const HttpRequest& request, int status) {
  // Only the method, the path cut to 200 characters and the status are logged, never the query or
  // the body.
  std::string path = request.path.substr(0, 200);
  // Download links carry their secret in the path.
  constexpr std::string_view kDownload = "/dev/model-cache/download/";
  // The secret part of a download path is replaced by an ellipsis.
  if (path.starts_with(kDownload)) path = std::string(kDownload) + "…";
  return request.method + " " + path + " " + std::to_string(status);
}

}  // namespace norva::devcp
