#pragma once
// The data the stand-in starts from: the built-in seed (default_seed.json,
// compiled in), whose top-level members a seed file given with --seed replaces
// one by one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace norva::devcp {

struct SeedAccount {
  std::string email;
  std::string password;  // empty: no password sign-in (Google-only or bootstrap)
  std::string display_name;
  bool verified = true;
  double wallet_usd = 0;
  std::optional<std::string> api_key;  // a fixed key, for tests that skip the sign-in
  std::string org;
  std::string role = "owner";
};

struct FeePolicy {
  double margin_pct = 0.15;
  double activation_fee_usd = 1.0;
  double min_hours = 1;
  double safety_factor = 1.5;
};

struct AuthSettings {
  bool allow_bootstrap = true;
  std::string google_oauth = "simulated";  // or "disabled"
  bool registration_requires_verification = true;
  Json servers;  // null: the stand-in's own address
  std::string bootstrap_email = "demo-key@norva.local";
  std::string bootstrap_name = "Demo (chiave bootstrap)";
  double new_account_wallet_usd = 25;
  std::string google_email = "ospite.google@example.org";
  double google_state_ttl_s = 600;
};

struct PhaseDurations {
  double creating_s = 1, provisioning_s = 2, probing_s = 2, ready_s = 1;
};

struct Lifecycle {
  PhaseDurations dry;
  PhaseDurations real{3, 8, 4, 2};
};

// A start that fails on purpose: every session of the recipe (or offer) fails
// halfway through `phase`.
struct Failure {
  std::string recipe_id;
  std::string offer_id;
  std::string phase = "provisioning";  // creating, provisioning or probing
  std::string error;
};

struct Sku {
  std::string sku_id, provider, gpu_name;
  int num_gpus = 1;
  double vram_gb = 0, ram_gb = 0, vcpu = 0, disk_gb = 0, usd_h = 0;
  std::vector<std::string> regions;
};

struct Offer {
  std::string offer_id, provider, sku_id, gpu_name, geo;
  int num_gpus = 1;
  double vram_gb = 0;  // per GPU, in GB; Vast rows are answered in MiB
  double ram_gb = 0, vcpu = 0, disk_gb = 0, pcie_gbs = 0, usd_h = 0;
  bool launchable = true;
  double reliability = 0.99;
};

struct Country {
  std::string code, name;
  double usd_h = 0;
  bool available = true;
};

struct SeedSession {
  std::string owner;  // an account's e-mail
  std::string recipe_id, offer_id;
  bool dry_run = true;
  double age_s = 3600;                    // created this long before the start
  std::optional<double> stopped_s_ago;    // stopped this long before the start
  bool archived = false;
  std::vector<std::string> tags;
};

struct StoreEntrySeed {
  std::string repo;  // "org/name" on the public hub
  std::string model_id;
  std::string revision = "main";
  double size_gb = 0;
  bool verified = true;
  bool local_copy = false;
};

struct ModelStoreSeed {
  std::string owner;                // an account's e-mail; empty: every account's store starts absent
  std::string status = "absent";   // "absent" or "running"
  std::string country = "IT";
  double disk_gb = 500;
  std::vector<StoreEntrySeed> entries;
  double create_s = 4, destroy_s = 3, verify_s = 3;
  double copy_gb_per_s = 4;          // how fast copies into the store progress
  double download_mb_per_s = 60;     // the estimate given with a download link
};

struct ModelServerSeed {
  double tokens_per_second = 60;  // streaming pace; 0 streams without pauses
  int answer_tokens = 0;          // content tokens per answer; 0: the natural length
  std::string video_file;         // served by videos/generations; empty: a clear error
};

struct UpdateSeed {
  std::string version;   // empty: the product's next minor version
  std::string notes;
  std::string pub_date;  // RFC 3339; empty: the stand-in's start
  std::string package;   // a package made by scripts/package; empty: none (the install fails cleanly)
  std::string platform;  // the package's "<os>-<arch>"; empty: this machine's
};

struct CatalogSeed {
  Json recipes;      // null: from the catalog files
  Json gpu_classes;  // null: from the catalog files
  std::string version;
  std::string tamper;
};

struct Seed {
  std::vector<SeedAccount> accounts;
  FeePolicy fee_policy;
  AuthSettings auth;
  CatalogSeed catalog;
  std::vector<Sku> skus;
  std::vector<Offer> offers;
  std::vector<Country> countries;
  Lifecycle lifecycle;
  std::vector<Failure> failures;
  std::vector<SeedSession> sessions;
  ModelStoreSeed model_store;
  ModelServerSeed model_server;
  UpdateSeed update;
};

// The built-in seed's text.
std::string_view default_seed_text();

// The built-in seed with the top-level members of `override_text` (a JSON
// object) put in place of its own. Unknown members, wrong types and values
// out of range are refused with a message naming them.
Result<Seed> load_seed(std::optional<std::string_view> override_text);

}  // namespace norva::devcp
