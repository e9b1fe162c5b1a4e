#pragma once
// The stand-in's memory and the pieces its endpoint files share. Private to
// the tool: service.hpp is the interface.
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog_data.hpp"
#include "common.hpp"
#include "seed.hpp"
#include "service.hpp"

namespace norva::devcp {

struct Transaction {
  int64_t id = 0;
  TimePoint at;
  std::string kind;  // "seed", "topup", "hold", "release", "charge"
  double amount_usd = 0;
  std::string note;
  std::optional<int64_t> session_id;
};

struct TopUp {
  int64_t id = 0;
  TimePoint at;
  double amount_usd = 0;
  std::string status;  // "credited"
  std::string note;
};

struct ProviderKey {
  std::string provider;
  std::string masked;       // "…" + the last four characters; the key itself is not kept
  std::string fingerprint;  // first 16 hex digits of its SHA-256, to tell two keys apart
  TimePoint updated_at;
};

struct AgentKey {
  int64_t id = 0;
  std::string name;
  std::string hash;    // SHA-256 of the key
  std::string prefix;  // the first characters, for the list
  TimePoint created_at;
  std::optional<TimePoint> last_used_at;
};

struct OpsAgent {
  bool enabled = false;
  std::string base_url, model;
  std::optional<TimePoint> updated_at;
};

struct Account {
  int64_t id = 0;
  std::string email, display_name;
  std::string password_hash;  // crypto_pwhash_str; empty: no password sign-in
  bool verified = true;
  std::string auth_provider;  // "password", "google", "bootstrap"
  TimePoint created_at;
  double balance_usd = 0, reserved_usd = 0;
  std::vector<Transaction> transactions;
  std::vector<TopUp> topups;
  OpsAgent ops;
  std::map<std::string, ProviderKey> provider_keys;
  std::vector<AgentKey> agent_keys;
  std::string org, role;
};

struct Invitation {
  int64_t id = 0;
  std::string org, email, role, invited_by;
  TimePoint at;
};

// What a bearer key opens.
struct KeyRef {
  int64_t account_id = 0;
  std::optional<int64_t> agent_key_id;  // a key for agents: the manual only
};

struct SessionEvent {
  TimePoint at;
  std::string level;  // "info", "warning", "error"
  std::string message;
};

struct Session {
  int64_t id = 0;
  int64_t owner = 0;
  Json recipe;
  std::string recipe_id, offer_id, provider, gpu_name, geo, kind;
  int num_gpus = 1;
  bool dry_run = true;
  std::string alias, tunnel_token, instance_id, access_token;
  double provider_usd_h = 0, customer_usd_h = 0, hold_usd = 0;
  int local_port = 8788;
  std::string machine, weight_source;
  bool speech_license_accepted = false;
  TimePoint created_at;
  std::optional<TimePoint> t_start, ready_confirmed_at, t_end;
  std::string status = "creating", phase, status_message, error, destroy_reason;
  bool publish_ready = false;
  int probe_ok_streak = 0;
  std::string last_probe_detail;
  std::optional<Failure> failure;
  PhaseDurations durations;
  int stage = -1;  // the last lifecycle stage whose event was written
  bool settled = false;
  bool watched = false;
  int bench_n = 0;
  double prompt_tok_s_sum = 0, decode_tok_s_sum = 0, ttft_s_sum = 0;
  int64_t prompt_tokens = 0, completion_tokens = 0, usage_requests = 0;
  std::map<std::string, std::pair<int64_t, int64_t>> usage_by_source;
  bool archived = false;
  std::vector<std::string> tags;
  std::vector<SessionEvent> events;
};

struct GoogleFlow {
  std::string state;
  std::string approval_nonce;  // only the stand-in's own approval page knows it
  TimePoint created_at;
  std::string status = "pending";  // pending, needs_profile, needs_verification, ok, error
  std::string email, suggested_name, pending_token, message;
  std::string api_key;  // handed to every poll once the flow is ok, until it expires
};

struct Mail {
  TimePoint at;
  std::string to, subject, body, link;
};

struct StoreEntry {
  int64_t id = 0;
  std::string model_id, repo, revision, source;
  double size_gb = 0;
  TimePoint added_at;
  std::optional<TimePoint> verified_at;
  bool local_copy = false;
};

struct StoreJob {
  int64_t id = 0;
  std::string kind;  // "copy_hub", "copy_session", "verify"
  TimePoint started_at;
  double duration_s = 0;
  double bytes_total = 0;
  std::string status = "running";  // running, done, failed
  std::string repo, model_id, revision, error;
  std::optional<int64_t> session_id, entry_id;
};

struct ModelStore {
  std::string status = "absent";  // absent, creating, running, destroying
  std::string country;
  double disk_gb = 0;
  std::string instance_id;
  std::optional<TimePoint> since;  // when the current status began
  std::vector<StoreEntry> entries;
  std::vector<StoreJob> jobs;
};

struct DownloadLink {
  int64_t account_id = 0;
  int64_t entry_id = 0;
  TimePoint expires_at;
};

struct Release {
  std::string version, notes, pub_date, platform;
  std::string package;    // bytes; empty when the seed names none
  std::string file_name;  // how the package is served
  std::string signature;  // base64 of its minisign signature file
};

struct Service::State {
  std::mutex mutex;
  ServiceOptions options;
  Seed seed;
  CatalogData catalog;
  SignedBundle bundle;
  Release release;
  std::string base_url = "http://127.0.0.1:8787";
  TimePoint started_at;

  std::map<int64_t, Account> accounts;
  std::map<std::string, KeyRef> keys;  // SHA-256 of the key -> owner
  std::map<int64_t, std::deque<std::string>> sign_in_keys;  // per account, oldest first, bounded
  std::vector<Invitation> invitations;
  std::map<int64_t, Session> sessions;
  std::map<std::string, GoogleFlow> google;
  std::vector<Mail> outbox;
  std::map<std::string, std::pair<int64_t, TimePoint>> verify_tokens;  // token -> account, expiry
  std::map<int64_t, ModelStore> stores;                                // per account
  std::map<std::string, DownloadLink> downloads;                       // token -> link
  int64_t next_id = 1;
  int64_t next_session_id = 1;  // sessions count on their own: their ids pick gateway ports

  int64_t new_id() { return next_id++; }
  TimePoint now() const { return options.clock(); }

  const Json* recipe(const std::string& id) const;
  Account* account_by_email(const std::string& email);
  // A new API key for the account: 256 random bits; only its hash is kept.
  std::string issue_key(int64_t account_id, std::optional<int64_t> agent_key_id = std::nullopt);
  void add_transaction(Account& a, std::string kind, double amount, std::string note,
                       std::optional<int64_t> session_id = std::nullopt);
  Json wallet_json(const Account& a) const;
  Json fee_policy_json() const;
  Json ops_agent_json(const Account& a) const;

  // Sessions (sessions.cpp).
  void advance(Session& s);  // moves the lifecycle on to now, settling the wallet when it ends
  Json session_json(const Session& s) const;
  std::string proxy_upstream(const Session& s) const;

  // Model store (store.cpp).
  ModelStore& store_of(int64_t account_id);
  void advance(ModelStore& store, int64_t account_id);
};

// A wrong request, thrown inside a handler and answered as {"detail": ...}.
struct Rejected {
  ApiError error;
};
[[noreturn]] void reject(int status, std::string detail);

struct Ctx {
  Service::State& s;
  const HttpRequest& req;
  std::vector<std::string> params;  // the {placeholders} of the route, in order
  Account* user = nullptr;          // the key's owner, on routes that need login
  std::optional<int64_t> agent_key_id;
  std::optional<int64_t> model_session;  // on model routes: the session the key opens
  Json body = Json::object();
  TimePoint now;
};

HttpResponse json_response(const Json& body, int status = 200);
HttpResponse html_response(const std::string& html, int status = 200);
std::string html_escape(std::string_view text);

enum class Auth {
  None,   // public
  User,   // a user's key
  Agent,  // a user's key or a key for agents
  Model,  // the session owner's key or the session's tunnel token
};

struct Route {
  std::string method;
  std::string pattern;  // "/v1/sessions/{id}/stop"
  Auth auth = Auth::User;
  bool lock = true;  // false: the handler takes the lock itself (slow password hashing)
  std::function<HttpResponse(Ctx&)> handler;
};

// Small readers shared by the endpoint files (service.cpp).
std::string trim(std::string_view s);
std::string query_value(const Query& q, const std::string& name);
// Refuses any query member outside `allowed`.
void only_query(const Query& q, std::initializer_list<const char*> allowed);
bool bool_query(const Query& q, const char* name);
bool equal_secret(std::string_view a, std::string_view b);

// Accounts (accounts.cpp).
Account& create_account(Service::State& s, const std::string& email, const std::string& name, std::string hash,
                        bool verified, std::string provider, double wallet);
// One of vast, digitalocean, aws, azure, or 404.
const std::string& known_provider(const std::string& p);

// The sessions a seed starts with (sessions.cpp).
Status create_seed_sessions(Service::State& s);

// The endpoint tables of each file.
void add_account_routes(std::vector<Route>& routes);
void add_session_routes(std::vector<Route>& routes);
void add_model_routes(std::vector<Route>& routes);
void add_store_routes(std::vector<Route>& routes);

// Reads a path parameter as a positive id, or refuses with 404.
int64_t id_param(const Ctx& ctx, size_t index, const char* what);
// A session of the caller (404 for others' sessions, as if absent).
Session& own_session(Ctx& ctx, int64_t id);

// Unwraps the member readers of common.hpp into 400s.
template <class T>
T need(Result<T> r) {
  if (!r) reject(400, r.error());
  return std::move(*r);
}

}  // namespace norva::devcp
