#include "service.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>

#include "crypto/base64.hpp"
#include "crypto/sha256.hpp"
#include "media.hpp"
#include "state.hpp"

namespace norva::devcp {

namespace {

constexpr const char* kBadKey = "chiave API mancante o non valida";
constexpr const char* kAgentKeyOnly = "questa chiave per agenti vale solo per la guida (/v1/manual)";
constexpr const char* kBadCredentials = "Email o password non validi";
constexpr const char* kNotVerified =
    "Email non verificata: apri il link di verifica che ti abbiamo inviato, poi accedi di nuovo.";
constexpr size_t kMaxAccounts = 10000;
constexpr size_t kMaxPendingGoogle = 1000;
constexpr size_t kMaxAgentKeys = 20;
constexpr size_t kMaxInvitations = 200;
constexpr size_t kMaxPackageBytes = 512u << 20;

const std::vector<std::string> kProviders = {"vast", "digitalocean", "aws", "azure"};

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

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

bool valid_email(std::string_view e) {
  if (e.size() < 3 || e.size() > 254) return false;
  const size_t at = e.find('@');
  if (at == 0 || at == std::string_view::npos || e.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view domain = e.substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.front() == '.' || domain.back() == '.') return false;
  for (unsigned char c : e) {
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '"' || c == ',') return false;
  }
  return true;
}

std::string query_value(const Query& q, const std::string& name) {
  auto it = q.find(name);
  return it == q.end() ? "" : it->second;
}

void only_query(const Query& q, std::initializer_list<const char*> allowed) {
  for (const auto& [name, value] : q) {
    bool ok = false;
    for (const char* a : allowed) ok = ok || name == a;
    if (!ok) reject(400, "parametro sconosciuto: " + name);
  }
}

bool bool_query(const Query& q, const char* name) {
  const std::string v = query_value(q, name);
  if (v.empty() || v == "false" || v == "0") return false;
  if (v == "true" || v == "1") return true;
  reject(400, std::string(name) + " deve essere true o false");
}

std::string url_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> parse_form(std::string_view body) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= body.size()) {
    size_t amp = body.find('&', start);
    if (amp == std::string_view::npos) amp = body.size();
    const std::string_view pair = body.substr(start, amp - start);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos) out[url_decode(pair.substr(0, eq))] = url_decode(pair.substr(eq + 1));
    start = amp + 1;
  }
  return out;
}

std::string suggested_name(std::string_view email) {
  std::string local(email.substr(0, email.find('@')));
  std::string out;
  bool start = true;
  for (char c : local) {
    if (c == '.' || c == '_' || c == '-' || c == '+') {
      if (!out.empty() && out.back() != ' ') out += ' ';
      start = true;
    } else {
      out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      start = false;
    }
  }
  return trim(out);
}

bool equal_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// --- versions of the release document ------------------------------------

struct SemVer {
  std::vector<uint64_t> core;
  std::vector<std::string> pre;
};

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
    if (part.empty() || part.size() > 9 || !std::all_of(part.begin(), part.end(), ::isdigit)) return std::nullopt;
    v.core.push_back(std::stoull(std::string(part)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (v.core.size() != 3) return std::nullopt;
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  for (size_t i = 0; i < 3; ++i) {
    if (a.core[i] != b.core[i]) return a.core[i] < b.core[i] ? -1 : 1;
  }
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const bool na = std::all_of(a.pre[i].begin(), a.pre[i].end(), ::isdigit);
    const bool nb = std::all_of(b.pre[i].begin(), b.pre[i].end(), ::isdigit);
    if (na && nb) {
      if (a.pre[i].size() != b.pre[i].size()) return a.pre[i].size() < b.pre[i].size() ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;
    }
    if (a.pre[i] != b.pre[i]) return a.pre[i] < b.pre[i] ? -1 : 1;
  }
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

// --- accounts --------------------------------------------------------------

Json account_json(const Service::State& s, const Account& a) {
  Json j = Json::object();
  j["id"] = a.id;
  j["email"] = a.email;
  j["display_name"] = a.display_name;
  j["verified"] = a.verified;
  j["auth_provider"] = a.auth_provider;
  j["created_at"] = iso8601(a.created_at);
  if (a.org.empty()) {
    j["org"] = nullptr;
  } else {
    Json org = Json::object();
    org["name"] = a.org;
    org["role"] = a.role;
    j["org"] = org;
  }
  j["fee_policy"] = s.fee_policy_json();
  j["wallet"] = s.wallet_json(a);
  return j;
}

Json login_answer(const Account& a, const std::string& key) {
  Json j = Json::object();
  j["api_key"] = key;
  j["token_type"] = "bearer";
  j["email"] = a.email;
  j["display_name"] = a.display_name;
  return j;
}

Account& create_account(Service::State& s, const std::string& email, const std::string& name, std::string hash,
                        bool verified, std::string provider, double wallet) {
  if (s.accounts.size() >= kMaxAccounts) reject(429, "troppi account in questo control plane di sviluppo");
  const int64_t id = s.new_id();
  Account& a = s.accounts[id];
  a.id = id;
  a.email = email;
  a.display_name = name.empty() ? suggested_name(email) : name;
  a.password_hash = std::move(hash);
  a.verified = verified;
  a.auth_provider = std::move(provider);
  a.created_at = s.now();
  if (wallet > 0) s.add_transaction(a, "seed", wallet, "credito iniziale");
  return a;
}

std::string hash_password(const Service::State& s, const std::string& password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), s.options.pwhash_opslimit, s.options.pwhash_memlimit) != 0)
    reject(500, "memoria insufficiente per l'hash della password");
  return out;
}

HttpResponse public_config(Ctx& c) {
  Json j = Json::object();
  if (c.s.seed.auth.servers.is_array()) {
    j["servers"] = c.s.seed.auth.servers;
  } else {
    Json server = Json::object();
    server["label"] = "Locale (questo computer)";
    server["url"] = c.s.base_url;
    j["servers"] = Json::array({server});
  }
  j["allow_bootstrap"] = c.s.seed.auth.allow_bootstrap;
  j["google_oauth"] = c.s.seed.auth.google_oauth;
  j["registration"] = {{"requires_verification", c.s.seed.auth.registration_requires_verification}};
  return json_response(j);
}

HttpResponse login(Ctx& c) {
  const std::string email = lower(trim(need(req_string(c.body, "email", 320))));
  const std::string password = need(req_string(c.body, "password", 1024));
  std::string hash;
  {
    std::lock_guard lock(c.s.mutex);
    if (Account* a = c.s.account_by_email(email)) hash = a->password_hash;
  }
  // The slow check runs outside the lock so that polling pages are not held up.
  if (hash.empty() || crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) != 0)
    reject(401, kBadCredentials);
  std::lock_guard lock(c.s.mutex);
  Account* a = c.s.account_by_email(email);
  if (!a) reject(401, kBadCredentials);
  if (!a->verified) reject(403, kNotVerified);
  return json_response(login_answer(*a, c.s.issue_key(a->id)));
}

HttpResponse register_account(Ctx& c) {
  const std::string email = lower(trim(need(req_string(c.body, "email", 320))));
  const std::string password = need(req_string(c.body, "password", 1024));
  const std::string name = trim(need(opt_string(c.body, "display_name", 200)).value_or(""));
  if (!valid_email(email)) reject(400, "indirizzo email non valido");
  if (password.size() < 8) reject(400, "la password deve avere almeno 8 caratteri");
  if (name.size() > 80) reject(400, "nome visualizzato troppo lungo (massimo 80 caratteri)");
  {
    std::lock_guard lock(c.s.mutex);
    if (c.s.account_by_email(email)) reject(409, "esiste già un account con questa email");
  }
  std::string hash = hash_password(c.s, password);
  std::lock_guard lock(c.s.mutex);
  if (c.s.account_by_email(email)) reject(409, "esiste già un account con questa email");
  const bool verify = c.s.seed.auth.registration_requires_verification;
  Account& a = create_account(c.s, email, name, std::move(hash), !verify, "password", c.s.seed.auth.new_account_wallet_usd);
  if (!verify) return json_response(login_answer(a, c.s.issue_key(a.id)), 201);

  const std::string token = random_hex(24);
  c.s.verify_tokens[token] = {a.id, plus_seconds(c.now, 86400)};
  Mail m;
  m.at = c.now;
  m.to = email;
  m.subject = "Conferma il tuo account NorvaAI";
  m.link = c.s.base_url + "/v1/auth/verify?token=" + token;
  m.body = "Apri questo link per confermare l'indirizzo: " + m.link;
  c.s.outbox.push_back(m);
  if (c.s.outbox.size() > 200) c.s.outbox.erase(c.s.outbox.begin());
  Json j = Json::object();
  j["status"] = "verification_required";
  j["email"] = email;
  j["message"] = "Ti abbiamo inviato un'email di verifica a " + email +
                 ": apri il link per attivare l'account, poi accedi. (Control plane di sviluppo: le email sono in " +
                 c.s.base_url + "/dev/outbox)";
  return json_response(j, 201);
}

HttpResponse verify_email(Ctx& c) {
  only_query(c.req.query, {"token"});
  const std::string token = query_value(c.req.query, "token");
  auto it = c.s.verify_tokens.find(token);
  if (token.empty() || it == c.s.verify_tokens.end() || it->second.second < c.now)
    return html_response("<h1>Link di verifica non valido o scaduto</h1>", 400);
  auto acc = c.s.accounts.find(it->second.first);
  if (acc != c.s.accounts.end()) acc->second.verified = true;
  c.s.verify_tokens.erase(it);
  return html_response("<h1>Email verificata</h1><p>Ora puoi accedere dall'app NorvaAI Quorvane.</p>");
}

HttpResponse outbox(Ctx& c) {
  Json list = Json::array();
  for (const Mail& m : c.s.outbox) {
    list.push_back({{"at", iso8601(m.at)}, {"to", m.to}, {"subject", m.subject}, {"body", m.body}, {"link", m.link}});
  }
  return json_response({{"messages", list}});
}

HttpResponse bootstrap(Ctx& c) {
  if (!c.s.seed.auth.allow_bootstrap) reject(403, "il bootstrap della chiave demo è disattivato su questo server");
  const std::string email = lower(c.s.seed.auth.bootstrap_email);
  Account* a = c.s.account_by_email(email);
  if (!a) a = &create_account(c.s, email, c.s.seed.auth.bootstrap_name, "", true, "bootstrap", 100);
  return json_response(login_answer(*a, c.s.issue_key(a->id)));
}

// --- the simulated Google sign-in --------------------------------------

void expire_google(Service::State& s, TimePoint now) {
  for (auto it = s.google.begin(); it != s.google.end();) {
    if (plus_seconds(it->second.created_at, s.seed.auth.google_state_ttl_s) < now) {
      it = s.google.erase(it);
    } else {
      ++it;
    }
  }
}

HttpResponse google_start(Ctx& c) {
  if (c.s.seed.auth.google_oauth != "simulated") reject(403, "l'accesso con Google non è attivo su questo server");
  expire_google(c.s, c.now);
  if (c.s.google.size() >= kMaxPendingGoogle) reject(429, "troppi accessi Google in sospeso: riprova tra qualche minuto");
  GoogleFlow f;
  f.state = random_hex(16);
  f.approval_nonce = random_hex(16);
  f.created_at = c.now;
  const std::string state = f.state;
  c.s.google[state] = f;
  Json j = Json::object();
  j["state"] = state;
  j["auth_url"] = c.s.base_url + "/dev/google/authorize?state=" + state;
  j["expires_in"] = static_cast<int64_t>(c.s.seed.auth.google_state_ttl_s);
  j["poll_interval_s"] = 2;
  return json_response(j);
}

HttpResponse google_poll(Ctx& c) {
  only_query(c.req.query, {"state"});
  const std::string state = query_value(c.req.query, "state");
  if (state.empty()) reject(400, "parametro state mancante");
  Json j = Json::object();
  auto it = c.s.google.find(state);
  if (it == c.s.google.end()) {
    j["status"] = "unknown";
    return json_response(j);
  }
  GoogleFlow& f = it->second;
  if (plus_seconds(f.created_at, c.s.seed.auth.google_state_ttl_s) < c.now) {
    c.s.google.erase(it);
    j["status"] = "expired";
    return json_response(j);
  }
  j["status"] = f.status;
  if (f.status == "needs_profile") {
    j["pending_token"] = f.pending_token;
    j["suggested_name"] = f.suggested_name;
    j["email"] = f.email;
  } else if (f.status == "needs_verification" || f.status == "error") {
    j["message"] = f.message;
  } else if (f.status == "ok") {
    j["api_key"] = f.api_key;
    j["email"] = f.email;
    if (Account* a = c.s.account_by_email(f.email)) j["display_name"] = a->display_name;
  }
  return json_response(j);
}

HttpResponse google_complete(Ctx& c) {
  const std::string state = need(req_string(c.body, "state", 200));
  const std::string token = need(req_string(c.body, "pending_token", 200));
  const std::string name = trim(need(req_string(c.body, "display_name", 200)));
  if (name.empty() || name.size() > 80) reject(400, "il nome visualizzato deve avere da 1 a 80 caratteri");
  auto it = c.s.google.find(state);
  if (it == c.s.google.end() || plus_seconds(it->second.created_at, c.s.seed.auth.google_state_ttl_s) < c.now)
    reject(404, "accesso Google scaduto o sconosciuto: riprova");
  GoogleFlow& f = it->second;
  if (f.status != "needs_profile" || !equal_secret(token, f.pending_token))
    reject(400, "pending_token non valido per questo accesso");
  Account* a = c.s.account_by_email(f.email);
  if (!a) a = &create_account(c.s, f.email, name, "", true, "google", c.s.seed.auth.new_account_wallet_usd);
  f.status = "ok";
  f.api_key = c.s.issue_key(a->id);
  f.pending_token.clear();
  Json j = login_answer(*a, f.api_key);
  j["status"] = "ok";
  return json_response(j);
}

HttpResponse google_page(Ctx& c) {
  only_query(c.req.query, {"state"});
  auto it = c.s.google.find(query_value(c.req.query, "state"));
  if (it == c.s.google.end() || it->second.status != "pending")
    return html_response("<h1>Richiesta di accesso scaduta o già usata</h1><p>Torna all'app e riprova.</p>", 404);
  const GoogleFlow& f = it->second;
  std::string html =
      "<h1>Accesso simulato con Google</h1>"
      "<p>Control plane di sviluppo: nessun account Google viene contattato. Scegli l'indirizzo e l'esito.</p>"
      "<form method=\"post\" action=\"/dev/google/authorize\">"
      "<input type=\"hidden\" name=\"state\" value=\"" + html_escape(f.state) + "\">"
      "<input type=\"hidden\" name=\"nonce\" value=\"" + html_escape(f.approval_nonce) + "\">"
      "<p><label for=\"email\">Email Google</label> "
      "<input id=\"email\" name=\"email\" type=\"email\" value=\"" + html_escape(c.s.seed.auth.google_email) + "\"></p>"
      "<p><button name=\"decision\" value=\"allow\">Consenti</button> "
      "<button name=\"decision\" value=\"verify\">Email non verificata</button> "
      "<button name=\"decision\" value=\"deny\">Nega</button></p></form>";
  return html_response(html);
}

HttpResponse google_decide(Ctx& c) {
  // Only the stand-in's own page may post here.
  auto origin = c.req.headers.find("origin");
  if (origin != c.req.headers.end() && origin->second != c.s.base_url) reject(403, "origine non consentita");
  auto form = parse_form(c.req.body);
  auto it = c.s.google.find(form["state"]);
  if (it == c.s.google.end() || it->second.status != "pending" || !equal_secret(form["nonce"], it->second.approval_nonce))
    return html_response("<h1>Richiesta di accesso scaduta o già usata</h1>", 400);
  GoogleFlow& f = it->second;
  const std::string decision = form["decision"];
  const std::string email = lower(trim(form["email"]));
  if (decision == "deny") {
    f.status = "error";
    f.message = "Accesso con Google annullato dall'utente.";
  } else if (decision == "verify") {
    f.status = "needs_verification";
    f.message = "Conferma prima l'indirizzo email del tuo account Google, poi riprova.";
  } else if (decision == "allow") {
    if (!valid_email(email)) return html_response("<h1>Indirizzo email non valido</h1>", 400);
    f.email = email;
    if (Account* a = c.s.account_by_email(email)) {
      a->verified = true;
      f.status = "ok";
      f.api_key = c.s.issue_key(a->id);
    } else {
      f.status = "needs_profile";
      f.pending_token = random_hex(16);
      f.suggested_name = suggested_name(email);
    }
  } else {
    return html_response("<h1>Scelta non valida</h1>", 400);
  }
  return html_response("<h1>Fatto</h1><p>Torna all'app NorvaAI Quorvane: l'accesso prosegue lì.</p>");
}

// --- the signed-in user --------------------------------------------------

HttpResponse me(Ctx& c) { return json_response(account_json(c.s, *c.user)); }

HttpResponse update_me(Ctx& c) {
  const std::string name = trim(need(req_string(c.body, "display_name", 200)));
  if (name.empty() || name.size() > 80) reject(400, "il nome visualizzato deve avere da 1 a 80 caratteri");
  c.user->display_name = name;
  return json_response(account_json(c.s, *c.user));
}

HttpResponse wallet(Ctx& c) {
  Json j = c.s.wallet_json(*c.user);
  Json tx = Json::array();
  const auto& list = c.user->transactions;
  for (auto it = list.rbegin(); it != list.rend() && tx.size() < 100; ++it) {
    Json t = {{"id", it->id}, {"at", iso8601(it->at)}, {"kind", it->kind}, {"amount_usd", money(it->amount_usd)},
              {"note", it->note}};
    t["session_id"] = it->session_id ? Json(*it->session_id) : Json();
    tx.push_back(t);
  }
  j["transactions"] = tx;
  Json topups = Json::array();
  for (const TopUp& t : c.user->topups) {
    topups.push_back({{"id", t.id}, {"at", iso8601(t.at)}, {"amount_usd", money(t.amount_usd)}, {"status", t.status},
                      {"note", t.note}});
  }
  j["topups"] = topups;
  return json_response(j);
}

HttpResponse topup(Ctx& c) {
  auto amount = need(opt_number(c.body, "amount_usd", 1, 10000));
  if (!amount) reject(400, "`amount_usd` mancante");
  const std::string note = need(opt_string(c.body, "note", 200)).value_or("");
  TopUp t;
  t.id = c.s.new_id();
  t.at = c.now;
  t.amount_usd = money(*amount);
  // No payment provider here: the request is credited at once.
  t.status = "credited";
  t.note = note;
  c.user->topups.push_back(t);
  c.s.add_transaction(*c.user, "topup", t.amount_usd, "ricarica #" + std::to_string(t.id));
  Json j = Json::object();
  j["topup"] = {{"id", t.id}, {"at", iso8601(t.at)}, {"amount_usd", t.amount_usd}, {"status", t.status}, {"note", t.note}};
  j["wallet"] = c.s.wallet_json(*c.user);
  j["message"] = "Ricarica accreditata (control plane di sviluppo: nessun pagamento reale).";
  return json_response(j, 201);
}

Json provider_key_json(const ProviderKey& k) {
  return {{"provider", k.provider}, {"set", true}, {"masked", k.masked}, {"fingerprint", k.fingerprint},
          {"updated_at", iso8601(k.updated_at)}};
}

const std::string& known_provider(const std::string& p) {
  for (const auto& k : kProviders) {
    if (k == p) return k;
  }
  reject(404, "provider sconosciuto: " + p);
}

HttpResponse provider_keys(Ctx& c) {
  Json list = Json::array();
  for (const auto& p : kProviders) {
    auto it = c.user->provider_keys.find(p);
    if (it != c.user->provider_keys.end()) {
      list.push_back(provider_key_json(it->second));
    } else {
      list.push_back({{"provider", p}, {"set", false}, {"masked", nullptr}, {"fingerprint", nullptr}, {"updated_at", nullptr}});
    }
  }
  return json_response({{"keys", list}});
}

HttpResponse put_provider_key(Ctx& c) {
  const std::string& provider = known_provider(c.params[0]);
  const std::string key = need(req_string(c.body, "api_key", 512));
  if (key.size() < 8) reject(400, "chiave troppo corta");
  for (unsigned char ch : key) {
    if (ch <= 0x20 || ch == 0x7f) reject(400, "la chiave non può contenere spazi o caratteri di controllo");
  }
  // Write-only: only a mask and a fingerprint are kept.
  ProviderKey k;
  k.provider = provider;
  k.masked = key.size() >= 12 ? "…" + key.substr(key.size() - 4) : "…";
  k.fingerprint = crypto::sha256_hex(key).substr(0, 16);
  k.updated_at = c.now;
  c.user->provider_keys[provider] = k;
  return json_response(provider_key_json(k));
}

HttpResponse delete_provider_key(Ctx& c) {
  const std::string& provider = known_provider(c.params[0]);
  if (c.user->provider_keys.erase(provider) == 0) reject(404, "nessuna chiave salvata per " + provider);
  return json_response({{"provider", provider}, {"deleted", true}});
}

Json agent_key_json(const AgentKey& k) {
  Json j = {{"id", k.id}, {"name", k.name}, {"prefix", k.prefix}, {"created_at", iso8601(k.created_at)}};
  j["last_used_at"] = k.last_used_at ? Json(iso8601(*k.last_used_at)) : Json();
  return j;
}

HttpResponse agent_keys(Ctx& c) {
  Json list = Json::array();
  for (const auto& k : c.user->agent_keys) list.push_back(agent_key_json(k));
  return json_response({{"keys", list}});
}

HttpResponse create_agent_key(Ctx& c) {
  const std::string name = trim(need(req_string(c.body, "name", 200)));
  if (name.empty() || name.size() > 60) reject(400, "il nome della chiave deve avere da 1 a 60 caratteri");
  if (c.user->agent_keys.size() >= kMaxAgentKeys) reject(409, "troppe chiavi per agenti: revocane una");
  AgentKey k;
  k.id = c.s.new_id();
  k.name = name;
  k.created_at = c.now;
  const std::string key = c.s.issue_key(c.user->id, k.id);
  k.hash = crypto::sha256_hex(key);
  k.prefix = key.substr(0, 10) + "…";
  c.user->agent_keys.push_back(k);
  Json j = agent_key_json(k);
  j["api_key"] = key;  // shown once
  return json_response(j, 201);
}

HttpResponse delete_agent_key(Ctx& c) {
  const int64_t id = id_param(c, 0, "chiave");
  auto& keys = c.user->agent_keys;
  auto it = std::find_if(keys.begin(), keys.end(), [&](const AgentKey& k) { return k.id == id; });
  if (it == keys.end()) reject(404, "chiave per agenti sconosciuta");
  c.s.keys.erase(it->hash);
  keys.erase(it);
  return json_response({{"id", id}, {"deleted", true}});
}

HttpResponse manual(Ctx& c) {
  if (c.agent_key_id) {
    for (auto& k : c.user->agent_keys) {
      if (k.id == *c.agent_key_id) k.last_used_at = c.now;
    }
  }
  Json sections = Json::array();
  sections.push_back({{"id", "sessioni"}, {"title", "Sessioni remote"},
                      {"text", "Una sessione avvia una recipe su un'offerta GPU: creating, provisioning, probing, "
                               "running. Quando è publish_ready il modello risponde tramite il tunnel."}});
  sections.push_back({{"id", "wallet"}, {"title", "Wallet"},
                      {"text", "Un avvio reale trattiene un hold: attivazione + prezzo cliente × ore minime × fattore "
                               "di sicurezza. Allo stop si paga il consumo e l'hold viene rilasciato."}});
  sections.push_back({{"id", "nas"}, {"title", "NAS modelli"},
                      {"text", "Lo store privato tiene i pesi copiati dall'hub pubblico o salvati da una sessione."}});
  return json_response({{"title", "Guida del control plane"}, {"sections", sections}});
}

HttpResponse org(Ctx& c) {
  Json j = Json::object();
  Json members = Json::array();
  Json invitations = Json::array();
  if (c.user->org.empty()) {
    j["org"] = nullptr;
  } else {
    j["org"] = {{"name", c.user->org}, {"role", c.user->role}};
    for (const auto& [id, a] : c.s.accounts) {
      if (a.org == c.user->org) members.push_back({{"email", a.email}, {"display_name", a.display_name}, {"role", a.role}});
    }
    for (const Invitation& inv : c.s.invitations) {
      if (inv.org == c.user->org) {
        invitations.push_back({{"id", inv.id}, {"email", inv.email}, {"role", inv.role}, {"invited_by", inv.invited_by},
                               {"at", iso8601(inv.at)}});
      }
    }
  }
  j["members"] = members;
  j["invitations"] = invitations;
  return json_response(j);
}

void need_org_admin(const Ctx& c) {
  if (c.user->org.empty()) reject(409, "non fai parte di un'organizzazione");
  if (c.user->role != "owner" && c.user->role != "admin")
    reject(403, "solo owner e admin dell'organizzazione possono gestire gli inviti");
}

HttpResponse invite(Ctx& c) {
  need_org_admin(c);
  const std::string email = lower(trim(need(req_string(c.body, "email", 320))));
  const std::string role = need(opt_string(c.body, "role", 20)).value_or("member");
  if (!valid_email(email)) reject(400, "indirizzo email non valido");
  if (role != "member" && role != "admin") reject(400, "`role` deve essere member o admin");
  if (Account* a = c.s.account_by_email(email); a && a->org == c.user->org) reject(409, "già membro dell'organizzazione");
  for (const Invitation& inv : c.s.invitations) {
    if (inv.org == c.user->org && inv.email == email) reject(409, "invito già inviato a " + email);
  }
  if (c.s.invitations.size() >= kMaxInvitations) reject(409, "troppi inviti in sospeso");
  Invitation inv{c.s.new_id(), c.user->org, email, role, c.user->email, c.now};
  c.s.invitations.push_back(inv);
  return json_response({{"id", inv.id}, {"email", email}, {"role", role}, {"invited_by", inv.invited_by},
                        {"at", iso8601(inv.at)}},
                       201);
}

HttpResponse delete_invitation(Ctx& c) {
  need_org_admin(c);
  const int64_t id = id_param(c, 0, "invito");
  auto& list = c.s.invitations;
  auto it = std::find_if(list.begin(), list.end(), [&](const Invitation& i) { return i.id == id && i.org == c.user->org; });
  if (it == list.end()) reject(404, "invito sconosciuto");
  list.erase(it);
  return json_response({{"id", id}, {"deleted", true}});
}

HttpResponse get_ops_agent(Ctx& c) { return json_response(c.s.ops_agent_json(*c.user)); }

HttpResponse put_ops_agent(Ctx& c) {
  auto enabled = need(opt_bool(c.body, "enabled"));
  if (!enabled) reject(400, "`enabled` mancante");
  auto base_url = need(opt_string(c.body, "base_url", 2048));
  auto model = need(opt_string(c.body, "model", 200));
  OpsAgent next = c.user->ops;
  next.enabled = *enabled;
  if (base_url) next.base_url = trim(*base_url);
  if (model) next.model = trim(*model);
  if (next.enabled) {
    const std::string& u = next.base_url;
    const bool scheme = u.starts_with("http://") || u.starts_with("https://");
    const size_t host_at = u.find("//") + 2;
    if (!scheme || u.size() <= host_at || u[host_at] == '/' ||
        std::any_of(u.begin(), u.end(), [](unsigned char ch) { return ch <= 0x20 || ch == 0x7f; }))
      reject(400, "`base_url` deve essere un indirizzo http o https");
    if (next.model.empty()) reject(400, "`model` mancante");
  }
  next.updated_at = c.now;
  c.user->ops = next;
  return json_response(c.s.ops_agent_json(*c.user));
}

bool is_local_recipe(const Json& r) { return r.value("launch", Json("")).is_string() && r.value("launch", "") == "local"; }

HttpResponse local_resources(Ctx& c) {
  Json recipes = Json::array();
  std::set<std::string> engines_used;
  for (const Json& r : c.s.catalog.recipes) {
    if (!is_local_recipe(r)) continue;
    recipes.push_back(r);
    if (r.contains("engine") && r["engine"].is_string()) engines_used.insert(r["engine"].get<std::string>());
  }
  Json engines = Json::array();
  for (const Json& e : c.s.catalog.engines) {
    const std::string name = e.is_object() ? e.value("id", e.value("name", "")) : (e.is_string() ? e.get<std::string>() : "");
    if (engines_used.contains(name)) engines.push_back(e);
  }
  Json j = Json::object();
  j["recipes"] = recipes;
  j["engines"] = engines;
  j["ops_agent"] = c.s.ops_agent_json(*c.user);
  j["generated_at"] = iso8601(c.now);
  return json_response(j);
}

// --- catalog ---------------------------------------------------------------

bool visible(const Json& r, bool advanced) {
  return advanced || !(r.contains("advanced_only") && r["advanced_only"].is_boolean() && r["advanced_only"].get<bool>());
}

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
  return json_response({{"gpu_classes", c.s.catalog.gpu_classes}});
}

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
  only_query(c.req.query, {"provider"});
  const std::string provider = query_value(c.req.query, "provider");
  if (!provider.empty()) known_provider(provider);
  Json list = Json::array();
  for (const Sku& s : c.s.seed.skus) {
    if (!provider.empty() && s.provider != provider) continue;
    Json j = {{"sku_id", s.sku_id}, {"provider", s.provider}, {"gpu_name", s.gpu_name}, {"num_gpus", s.num_gpus},
              {"vram_gb", s.vram_gb}, {"ram_gb", s.ram_gb},     {"vcpu", s.vcpu},         {"disk_gb", s.disk_gb},
              {"usd_h", money(s.usd_h)}, {"regions", s.regions}};
    const bool live = s.provider == "vast" || s.provider == "digitalocean";
    j["live"] = live;
    j["stub"] = !live;
    list.push_back(j);
  }
  return json_response({{"skus", list}});
}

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
  return !s.empty() && s.size() <= 16 &&
         std::all_of(s.begin(), s.end(), [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_'; });
}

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
  if (compare_semver(*parse_semver(r.version), *running) <= 0) return none;
  if (!r.package.empty() && r.platform != platform) return none;
  Json j = Json::object();
  j["version"] = r.version;
  j["notes"] = r.notes;
  j["pub_date"] = r.pub_date;
  j["platforms"] = {{platform, {{"url", c.s.base_url + "/v1/app/update/package/" + r.file_name}, {"signature", r.signature}}}};
  return json_response(j);
}

HttpResponse package(Ctx& c) {
  const Release& r = c.s.release;
  if (c.params[0] != r.file_name) reject(404, "pacchetto sconosciuto");
  if (r.package.empty())
    reject(404, "nessun pacchetto di aggiornamento in questo control plane di sviluppo (seed: update.package)");
  HttpResponse res;
  res.content_type = "application/gzip";
  res.body = r.package;
  return res;
}

std::vector<Route> make_routes() {
  std::vector<Route> r;
  auto add = [&](std::string method, std::string pattern, Auth auth, HttpResponse (*h)(Ctx&), bool lock = true) {
    r.push_back(Route{std::move(method), std::move(pattern), auth, lock, h});
  };
  add("GET", "/v1/auth/public-config", Auth::None, public_config);
  add("POST", "/v1/auth/login", Auth::None, login, false);
  add("POST", "/v1/auth/register", Auth::None, register_account, false);
  add("GET", "/v1/auth/verify", Auth::None, verify_email);
  add("POST", "/v1/bootstrap", Auth::None, bootstrap);
  add("GET", "/v1/auth/google/start", Auth::None, google_start);
  add("POST", "/v1/auth/google/start", Auth::None, google_start);
  add("GET", "/v1/auth/google/poll", Auth::None, google_poll);
  add("POST", "/v1/auth/google/complete", Auth::None, google_complete);
  add("GET", "/dev/google/authorize", Auth::None, google_page);
  add("POST", "/dev/google/authorize", Auth::None, google_decide);
  add("GET", "/dev/outbox", Auth::None, outbox);

  add("GET", "/v1/me", Auth::User, me);
  add("PUT", "/v1/me", Auth::User, update_me);
  add("GET", "/v1/wallet", Auth::User, wallet);
  add("POST", "/v1/wallet/topup", Auth::User, topup);
  add("GET", "/v1/account/provider-keys", Auth::User, provider_keys);
  add("PUT", "/v1/account/provider-keys/{provider}", Auth::User, put_provider_key);
  add("DELETE", "/v1/account/provider-keys/{provider}", Auth::User, delete_provider_key);
  add("GET", "/v1/account/agent-keys", Auth::User, agent_keys);
  add("POST", "/v1/account/agent-keys", Auth::User, create_agent_key);
  add("DELETE", "/v1/account/agent-keys/{id}", Auth::User, delete_agent_key);
  add("GET", "/v1/manual", Auth::Agent, manual);
  add("GET", "/v1/account/org", Auth::User, org);
  add("POST", "/v1/account/org/invitations", Auth::User, invite);
  add("DELETE", "/v1/account/org/invitations/{id}", Auth::User, delete_invitation);
  add("GET", "/v1/settings/ops-agent", Auth::User, get_ops_agent);
  add("PUT", "/v1/settings/ops-agent", Auth::User, put_ops_agent);
  add("GET", "/v1/local/resources", Auth::User, local_resources);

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

  add_session_routes(r);
  add_model_routes(r);
  add_store_routes(r);
  return r;
}

const std::vector<Route>& routes() {
  static const std::vector<Route> table = make_routes();
  return table;
}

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
  if (status == 401) r.headers.emplace_back("WWW-Authenticate", "Bearer");
  return r;
}

}  // namespace

[[noreturn]] void reject(int status, std::string detail) { throw Rejected{ApiError{status, std::move(detail)}}; }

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

int64_t id_param(const Ctx& ctx, size_t index, const char* what) {
  const std::string& s = ctx.params.at(index);
  if (s.empty() || s.size() > 15 || !std::all_of(s.begin(), s.end(), ::isdigit))
    reject(404, std::string(what) + ": identificativo non valido: " + s.substr(0, 40));
  return std::stoll(s);
}

// --- State ---------------------------------------------------------------

const Json* Service::State::recipe(const std::string& id) const {
  for (const Json& r : catalog.recipes) {
    if (r["id"] == id) return &r;
  }
  return nullptr;
}

Account* Service::State::account_by_email(const std::string& email) {
  const std::string key = lower(email);
  for (auto& [id, a] : accounts) {
    if (a.email == key) return &a;
  }
  return nullptr;
}

std::string Service::State::issue_key(int64_t account_id, std::optional<int64_t> agent_key_id) {
  const std::string key = (agent_key_id ? "ncpa_" : "ncp_") + random_hex(32);
  keys[crypto::sha256_hex(key)] = KeyRef{account_id, agent_key_id};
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
  if (t.kind == "hold") {
    a.reserved_usd = money(a.reserved_usd + amount);
  } else if (t.kind == "release") {
    a.reserved_usd = money(std::max(0.0, a.reserved_usd - amount));
  } else {
    a.balance_usd = money(a.balance_usd + amount);
  }
  a.transactions.push_back(std::move(t));
  if (a.transactions.size() > 1000) a.transactions.erase(a.transactions.begin());
}

Json Service::State::wallet_json(const Account& a) const {
  Json j = Json::object();
  j["balance_usd"] = money(a.balance_usd);
  j["reserved_usd"] = money(a.reserved_usd);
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
  j["updated_at"] = a.ops.updated_at ? Json(iso8601(*a.ops.updated_at)) : Json();
  return j;
}

// --- Service ---------------------------------------------------------------

Service::Service(std::unique_ptr<State> state) : state_(std::move(state)) {}
Service::~Service() = default;

void Service::set_base_url(std::string url) {
  std::lock_guard lock(state_->mutex);
  state_->base_url = std::move(url);
}

const std::string& Service::base_url() const { return state_->base_url; }

Result<std::unique_ptr<Service>> Service::create(Seed seed, CatalogData catalog, SecretKey key, ServiceOptions options) {
  auto st = std::make_unique<State>();
  State& s = *st;
  s.options = std::move(options);
  s.started_at = s.now();
  if (seed.catalog.recipes.is_array()) set_recipes(catalog, seed.catalog.recipes);
  if (seed.catalog.gpu_classes.is_array()) set_gpu_classes(catalog, seed.catalog.gpu_classes);
  s.catalog = std::move(catalog);
  s.seed = std::move(seed);

  auto tamper = parse_tamper(s.seed.catalog.tamper);
  if (!tamper) return fail(tamper.error());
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
    rel.version = std::to_string(v->core[0]) + "." + std::to_string(v->core[1] + 1) + ".0";
  }
  if (!parse_semver(rel.version)) return fail("seed: update.version non è una versione semantica");
  rel.notes = s.seed.update.notes.empty()
                  ? "Versione di prova annunciata dal control plane di sviluppo." +
                        std::string(s.seed.update.package.empty() ? " Nessun pacchetto: l'installazione non parte." : "")
                  : s.seed.update.notes;
  rel.pub_date = s.seed.update.pub_date.empty() ? iso8601(s.started_at) : s.seed.update.pub_date;
  rel.platform = s.seed.update.platform.empty() ? s.options.platform : s.seed.update.platform;
  const long long ts = std::chrono::duration_cast<std::chrono::seconds>(s.started_at.time_since_epoch()).count();
  if (!s.seed.update.package.empty()) {
    std::ifstream in(s.seed.update.package, std::ios::binary);
    if (!in) return fail("seed: pacchetto di aggiornamento illeggibile: " + s.seed.update.package);
    std::string bytes;
    bytes.resize(kMaxPackageBytes + 1);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    if (bytes.size() > kMaxPackageBytes || bytes.empty()) return fail("seed: pacchetto di aggiornamento vuoto o oltre 512 MiB");
    rel.package = std::move(bytes);
    rel.file_name = std::filesystem::path(s.seed.update.package).filename().string();
  } else {
    rel.file_name = "norva-desktop_" + rel.version + "_" + rel.platform + ".tar.gz";
  }
  rel.signature = crypto::base64_encode(sign_prehashed(key, rel.package, rel.file_name, ts));

  // Accounts, sessions and the model store of the seed.
  for (const SeedAccount& sa : s.seed.accounts) {
    if (s.account_by_email(sa.email)) return fail("seed: account ripetuto: " + sa.email);
    std::string hash;
    if (!sa.password.empty()) {
      char out[crypto_pwhash_STRBYTES];
      if (crypto_pwhash_str(out, sa.password.data(), sa.password.size(), s.options.pwhash_opslimit,
                            s.options.pwhash_memlimit) != 0)
        return fail("memoria insufficiente per l'hash delle password");
      hash = out;
    }
    Account& a = create_account(s, lower(sa.email), sa.display_name, hash, sa.verified, "password", sa.wallet_usd);
    a.org = sa.org;
    a.role = sa.org.empty() ? "" : sa.role;
    if (sa.api_key) s.keys[crypto::sha256_hex(*sa.api_key)] = KeyRef{a.id, std::nullopt};
  }
  auto created = create_seed_sessions(s);
  if (!created) return fail(created.error());
  if (!s.seed.model_store.owner.empty()) {
    Account* owner = s.account_by_email(s.seed.model_store.owner);
    if (!owner) return fail("seed: model_store.owner sconosciuto: " + s.seed.model_store.owner);
    ModelStore& store = s.store_of(owner->id);
    const ModelStoreSeed& ms = s.seed.model_store;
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
  if (route->lock || route->auth != Auth::None) lock.lock();
  ctx.now = s.now();
  try {
    if (route->auth != Auth::None) {
      auto key = bearer(req);
      const KeyRef* ref = nullptr;
      if (key) {
        auto it = s.keys.find(crypto::sha256_hex(*key));
        if (it != s.keys.end()) ref = &it->second;
      }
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
  std::string path = request.path.substr(0, 200);
  // Download links carry their secret in the path.
  constexpr std::string_view kDownload = "/dev/model-cache/download/";
  if (path.starts_with(kDownload)) path = std::string(kDownload) + "…";
  return request.method + " " + path + " " + std::to_string(status);
}

}  // namespace norva::devcp
