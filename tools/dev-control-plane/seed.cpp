/*
 * Turns seed JSON into a `Seed`: `load_seed` parses the compiled-in text, lays an optional
 * override document over it, then hands the merged document to `read_seed`. `read_seed` walks
 * every known member through `Reader`, which type- and range-checks each value, records every
 * member name it is asked for and keeps only the first problem. Nested objects and list elements
 * each get their own `Reader`, whose path (such as "seed.offers[2]") prefixes the message, and
 * whose `done()` also refuses members nobody asked for. A member that is absent or null leaves the
 * struct's default in place.
 */
#include "seed.hpp"

#include <cmath>
#include <set>

#include "common.hpp"

namespace norva::devcp {

extern const char kDefaultSeedJson[];  // generated from default_seed.json

namespace {

// Reads the members of one seed object; the first problem wins, and members
// nobody asked for are a problem too (a typo would otherwise go unnoticed).
class Reader {
 public:
  // A non-object records its error at once; from then on `member` answers null for every name, so
  // the getters do nothing and `done()` reports this error.
  Reader(const Json& obj, std::string where) : obj_(obj), where_(std::move(where)) {
    if (!obj_.is_object()) error_ = where_ + ": deve essere un oggetto";
  }

  void get(const char* name, std::string& out) {
    if (const Json* v = member(name)) {
      if (v->is_string()) out = v->get<std::string>();
      else problem(name, "deve essere un testo");
    }
  }
  // Bounds are inclusive, and NaN or infinity is refused through `isfinite`; an absent or null
  // member keeps `out` unchanged.
  void get(const char* name, double& out, double min = -1e12, double max = 1e12) {
    if (const Json* v = member(name)) {
      if (v->is_number() && std::isfinite(v->get<double>()) && v->get<double>() >= min && v->get<double>() <= max)
        out = v->get<double>();
      else problem(name, "deve essere un numero tra " + number(min) + " e " + number(max));
    }
  }
  // The range test runs on the 64-bit value, so a number beyond `int` is refused before the
  // narrowing cast.
  void get(const char* name, int& out, int min, int max) {
    if (const Json* v = member(name)) {
      if (v->is_number_integer() && v->get<int64_t>() >= min && v->get<int64_t>() <= max)
        out = static_cast<int>(v->get<int64_t>());
      else problem(name, "deve essere un intero tra " + std::to_string(min) + " e " + std::to_string(max));
    }
  }
  void get(const char* name, bool& out) {
    if (const Json* v = member(name)) {
      if (v->is_boolean()) out = v->get<bool>();
      else problem(name, "deve essere true o false");
    }
  }
  // `out` is cleared before the type check, so a wrong value leaves it empty rather than at its
  // default; reading stops at the first non-string element.
  void get(const char* name, std::vector<std::string>& out) {
    if (const Json* v = member(name)) {
      out.clear();
      if (!v->is_array()) return problem(name, "deve essere un array di testi");
      for (const Json& s : *v) {
        if (!s.is_string()) return problem(name, "deve essere un array di testi");
        out.push_back(s.get<std::string>());
      }
    }
  }
  void get(const char* name, std::optional<std::string>& out) {
    if (const Json* v = member(name)) {
      if (v->is_string()) out = v->get<std::string>();
      else problem(name, "deve essere un testo");
    }
  }
  // Sets the optional only for an in-range number; absent or null leaves it empty.
  void get(const char* name, std::optional<double>& out, double min, double max) {
    if (const Json* v = member(name)) {
      if (v->is_number() && v->get<double>() >= min && v->get<double>() <= max) out = v->get<double>();
      else problem(name, "deve essere un numero tra " + number(min) + " e " + number(max));
    }
  }
  // Copies any JSON value unchecked, null included; callers check the type afterwards with
  // `require`.
  void raw(const char* name, Json& out) {
    known_.insert(name);
    auto it = obj_.find(name);
    if (it != obj_.end()) out = *it;
  }
  // An array of objects, each read by `each`.
  template <class T, class F>
  void list(const char* name, std::vector<T>& out, F each) {
    if (const Json* v = member(name)) {
      out.clear();
      if (!v->is_array()) return problem(name, "deve essere un array");
      // The loop stops once an error is recorded, so only the first bad element is reported; the
      // element is still pushed, but the whole seed then fails.
      for (size_t i = 0; i < v->size() && error_.empty(); ++i) {
        Reader r((*v)[i], where_ + "." + name + "[" + std::to_string(i) + "]");
        T item;
        each(r, item);
        // The child's `done()` also catches unknown members inside the element; `error_` is empty
        // here because the loop condition guarantees it.
        if (auto s = r.done(); !s) error_ = s.error();
        out.push_back(std::move(item));
      }
    }
  }
  template <class F>
  void object(const char* name, F each) {
    if (const Json* v = member(name)) {
      Reader r(*v, where_ + "." + name);
      each(r);
      // The child's error is taken only when this reader has none yet, which keeps the
      // first-problem rule.
      if (auto s = r.done(); !s && error_.empty()) error_ = s.error();
    }
  }
  // Runs after the getters, so it checks values already read or still at their default; the
  // message names `name` even when that member was absent.
  void require(bool ok, const char* name, const std::string& what) {
    if (!ok && error_.empty()) error_ = where_ + "." + name + ": " + what;
  }

  // The unknown-member scan runs only when no earlier problem exists, so a type error is reported
  // in preference to a stray name.
  Status done() {
    if (error_.empty() && obj_.is_object()) {
      for (auto it = obj_.begin(); it != obj_.end(); ++it) {
        if (!known_.contains(it.key())) return fail(where_ + ": membro sconosciuto `" + it.key() + "`");
      }
    }
    if (!error_.empty()) return fail(error_);
    return {};
  }

 private:
  // The name counts as known even when the member is absent or null, so `done()` never flags it;
  // null is treated like absence.
  const Json* member(const char* name) {
    known_.insert(name);
    if (!obj_.is_object() || !obj_.contains(name)) return nullptr;
    const Json& v = obj_.at(name);
    return v.is_null() ? nullptr : &v;
  }
  void problem(const char* name, const std::string& what) {
    if (error_.empty()) error_ = where_ + "." + name + ": " + what;
  }
  // `%g` keeps bounds short in messages: 86400 prints as "86400", 1e6 as "1e+06".
  static std::string number(double d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", d);
    return buf;
  }

  // A reference: a `Reader` must not outlive the JSON it reads; child readers read elements of
  // this same value and end before it.
  const Json& obj_;
  std::string where_;
  std::string error_;
  std::set<std::string> known_;
};

// Each phase is 0 to 86400 seconds inclusive; phases left out keep the defaults of
// `PhaseDurations`.
void read_durations(Reader& r, PhaseDurations& d) {
  r.get("creating_s", d.creating_s, 0, 86400);
  r.get("provisioning_s", d.provisioning_s, 0, 86400);
  r.get("probing_s", d.probing_s, 0, 86400);
  r.get("ready_s", d.ready_s, 0, 86400);
}

// The order of the reads only decides which problem is reported first when several exist.
Status read_seed(const Json& doc, Seed& seed) {
  Reader r(doc, "seed");
  r.list("accounts", seed.accounts, [](Reader& a, SeedAccount& x) {
    a.get("email", x.email);
    a.get("password", x.password);
    a.get("display_name", x.display_name);
    a.get("verified", x.verified);
    a.get("wallet_usd", x.wallet_usd, 0, 1e6);
    a.get("api_key", x.api_key);
    a.get("org", x.org);
    a.get("role", x.role);
    // Only an '@' is required of the e-mail; an empty password passes, a non-empty one needs 8 or
    // more characters.
    a.require(x.email.find('@') != std::string::npos, "email", "indirizzo e-mail mancante o non valido");
    a.require(x.password.empty() || x.password.size() >= 8, "password", "almeno 8 caratteri");
    a.require(!x.api_key || x.api_key->size() >= 16, "api_key", "almeno 16 caratteri");
    // The role is checked even without an `org`; `Service::create` then drops it in that case.
    a.require(x.role == "owner" || x.role == "admin" || x.role == "member", "role", "owner, admin o member");
  });
  r.object("fee_policy", [&](Reader& f) {
    f.get("margin_pct", seed.fee_policy.margin_pct, 0, 10);
    f.get("activation_fee_usd", seed.fee_policy.activation_fee_usd, 0, 1e4);
    f.get("min_hours", seed.fee_policy.min_hours, 0, 1e4);
    f.get("safety_factor", seed.fee_policy.safety_factor, 0, 100);
  });
  r.object("auth", [&](Reader& a) {
    AuthSettings& s = seed.auth;
    a.get("allow_bootstrap", s.allow_bootstrap);
    a.get("google_oauth", s.google_oauth);
    a.get("registration_requires_verification", s.registration_requires_verification);
    // Taken raw so any array shape passes; only its array-or-null type is checked below.
    a.raw("servers", s.servers);
    a.get("bootstrap_email", s.bootstrap_email);
    a.get("bootstrap_name", s.bootstrap_name);
    a.get("new_account_wallet_usd", s.new_account_wallet_usd, 0, 1e6);
    a.get("google_email", s.google_email);
    a.get("google_state_ttl_s", s.google_state_ttl_s, 1, 86400);
    a.require(s.google_oauth == "simulated" || s.google_oauth == "disabled", "google_oauth", "simulated o disabled");
    a.require(s.servers.is_null() || s.servers.is_array(), "servers", "deve essere un array o null");
  });
  // `recipes` and `gpu_classes` are taken raw; `Service::create` applies them to the catalog only
  // when they are arrays.
  r.object("catalog", [&](Reader& c) {
    c.raw("recipes", seed.catalog.recipes);
    c.raw("gpu_classes", seed.catalog.gpu_classes);
    c.get("version", seed.catalog.version);
    c.get("tamper", seed.catalog.tamper);
    c.require(seed.catalog.recipes.is_null() || seed.catalog.recipes.is_array(), "recipes", "deve essere un array o null");
    c.require(seed.catalog.gpu_classes.is_null() || seed.catalog.gpu_classes.is_array(), "gpu_classes",
              "deve essere un array o null");
  });
  r.list("skus", seed.skus, [](Reader& s, Sku& x) {
    s.get("sku_id", x.sku_id);
    s.get("provider", x.provider);
    s.get("gpu_name", x.gpu_name);
    s.get("num_gpus", x.num_gpus, 1, 64);
    s.get("vram_gb", x.vram_gb, 0, 4096);
    s.get("ram_gb", x.ram_gb, 0, 65536);
    s.get("vcpu", x.vcpu, 0, 4096);
    s.get("disk_gb", x.disk_gb, 0, 1e6);
    s.get("usd_h", x.usd_h, 0, 1e4);
    s.get("regions", x.regions);
    s.require(!x.sku_id.empty(), "sku_id", "mancante");
    s.require(!x.provider.empty(), "provider", "mancante");
  });
  r.list("offers", seed.offers, [](Reader& o, Offer& x) {
    o.get("offer_id", x.offer_id);
    o.get("provider", x.provider);
    o.get("sku_id", x.sku_id);
    o.get("gpu_name", x.gpu_name);
    o.get("geo", x.geo);
    o.get("num_gpus", x.num_gpus, 1, 64);
    o.get("vram_gb", x.vram_gb, 0, 4096);
    o.get("ram_gb", x.ram_gb, 0, 65536);
    o.get("vcpu", x.vcpu, 0, 4096);
    o.get("disk_gb", x.disk_gb, 0, 1e6);
    o.get("pcie_gbs", x.pcie_gbs, 0, 1000);
    o.get("usd_h", x.usd_h, 0, 1e4);
    o.get("launchable", x.launchable);
    o.get("reliability", x.reliability, 0, 1);
    // Ids beginning with "synth-" are refused, as the message says, besides empty ones.
    o.require(!x.offer_id.empty() && !x.offer_id.starts_with("synth-"), "offer_id", "mancante o riservato (synth-)");
    o.require(x.provider == "vast" || x.provider == "digitalocean", "provider", "vast o digitalocean");
    // Forced after reading, so a DigitalOcean offer stays unlaunchable even when the seed says
    // `"launchable": true`.
    if (x.provider == "digitalocean") x.launchable = false;
  });
  r.list("countries", seed.countries, [](Reader& c, Country& x) {
    c.get("code", x.code);
    c.get("name", x.name);
    c.get("usd_h", x.usd_h, 0, 1e4);
    c.get("available", x.available);
    c.require(!x.code.empty(), "code", "mancante");
  });
  r.object("lifecycle", [&](Reader& l) {
    l.object("dry", [&](Reader& d) { read_durations(d, seed.lifecycle.dry); });
    l.object("real", [&](Reader& d) { read_durations(d, seed.lifecycle.real); });
  });
  r.list("failures", seed.failures, [](Reader& f, Failure& x) {
    f.get("recipe_id", x.recipe_id);
    f.get("offer_id", x.offer_id);
    f.get("phase", x.phase);
    f.get("error", x.error);
    // Either id is enough; the message names `recipe_id` in both cases.
    f.require(!x.recipe_id.empty() || !x.offer_id.empty(), "recipe_id", "serve recipe_id o offer_id");
    f.require(x.phase == "creating" || x.phase == "provisioning" || x.phase == "probing", "phase",
              "creating, provisioning o probing");
    // Runs after the phase check, e.g. phase "probing" with no error gives "errore simulato
    // durante probing".
    if (x.error.empty()) x.error = "errore simulato durante " + x.phase;
  });
  r.list("sessions", seed.sessions, [](Reader& s, SeedSession& x) {
    s.get("owner", x.owner);
    s.get("recipe_id", x.recipe_id);
    s.get("offer_id", x.offer_id);
    s.get("dry_run", x.dry_run);
    s.get("age_s", x.age_s, 0, 1e8);
    s.get("stopped_s_ago", x.stopped_s_ago, 0, 1e8);
    s.get("archived", x.archived);
    s.get("tags", x.tags);
    s.require(!x.owner.empty() && !x.recipe_id.empty(), "owner", "servono owner e recipe_id");
    // Example: `age_s` 3600 with `stopped_s_ago` 4000 is refused; 3600 itself passes.
    s.require(!x.stopped_s_ago || *x.stopped_s_ago <= x.age_s, "stopped_s_ago", "non oltre age_s");
  });
  r.object("model_store", [&](Reader& m) {
    ModelStoreSeed& s = seed.model_store;
    m.get("owner", s.owner);
    m.get("status", s.status);
    m.get("country", s.country);
    m.get("disk_gb", s.disk_gb, 10, 1e6);
    // Element paths here read like "seed.model_store.entries[0]".
    m.list("entries", s.entries, [](Reader& e, StoreEntrySeed& x) {
      e.get("repo", x.repo);
      e.get("model_id", x.model_id);
      e.get("revision", x.revision);
      e.get("size_gb", x.size_gb, 0, 1e5);
      e.get("verified", x.verified);
      e.get("local_copy", x.local_copy);
      e.require(!x.repo.empty(), "repo", "mancante");
      // An entry without `model_id` takes its `repo` as the id.
      if (x.model_id.empty()) x.model_id = x.repo;
    });
    m.get("create_s", s.create_s, 0, 86400);
    m.get("destroy_s", s.destroy_s, 0, 86400);
    m.get("verify_s", s.verify_s, 0, 86400);
    // The lower bound is 0.001 rather than 0, so a zero rate is refused.
    m.get("copy_gb_per_s", s.copy_gb_per_s, 0.001, 1e6);
    m.get("download_mb_per_s", s.download_mb_per_s, 0.001, 1e6);
    m.require(s.status == "absent" || s.status == "running", "status", "absent o running");
  });
  r.object("model_server", [&](Reader& m) {
    m.get("tokens_per_second", seed.model_server.tokens_per_second, 0, 1e6);
    m.get("answer_tokens", seed.model_server.answer_tokens, 0, 100000);
    m.get("video_file", seed.model_server.video_file);
  });
  r.object("update", [&](Reader& u) {
    u.get("version", seed.update.version);
    u.get("notes", seed.update.notes);
    u.get("pub_date", seed.update.pub_date);
    u.get("package", seed.update.package);
    u.get("platform", seed.update.platform);
  });
  // Reports unknown top-level members of the merged document, built-in text included.
  return r.done();
}

}  // namespace

// The view runs up to the first NUL of the compiled-in array.
std::string_view default_seed_text() { return kDefaultSeedJson; }

Result<Seed> load_seed(std::optional<std::string_view> override_text) {
  auto base = parse_json(default_seed_text(), 64);
  // The built-in text must itself be a JSON object, or nothing can be loaded.
  if (!base || !base->is_object()) return fail("seed incorporato non valido");
  Json doc = std::move(*base);
  if (override_text) {
    auto over = parse_json(*override_text, 64);
    if (!over) return fail("seed: " + over.error());
    if (!over->is_object()) return fail("seed: deve essere un oggetto JSON");
    // Arrays and plain values replace the built-in ones; objects (auth,
    // lifecycle, update, ...) are replaced member by member.
    for (auto it = over->begin(); it != over->end(); ++it) {
      // Only members the built-in document already has may be given, so an override cannot add a
      // top-level member even if `read_seed` would read it.
      if (!doc.contains(it.key())) return fail("seed: membro sconosciuto `" + it.key() + "`");
      Json& mine = doc[it.key()];
      // The merge goes one level deep: `{"auth": {"allow_bootstrap": false}}` keeps the other
      // built-in auth members, but `{"lifecycle": {"dry": {...}}}` replaces `dry` as a whole, so
      // its unlisted phases fall back to struct defaults, while `real` keeps the built-in one.
      if (mine.is_object() && it.value().is_object()) {
        for (auto inner = it.value().begin(); inner != it.value().end(); ++inner) mine[inner.key()] = inner.value();
      } else {
        // Arrays, plain values and type mismatches replace the built-in value outright; a wrong
        // type is then reported by `read_seed`.
        mine = it.value();
      }
    }
  }
  Seed seed;
  // Validation runs on the merged document, so messages name members whether they came from the
  // built-in text or the override.
  if (auto s = read_seed(doc, seed); !s) return fail(s.error());
  return seed;
}

}  // namespace norva::devcp
