// Sign-in (password, registration with its verification link, the
// simulated Google flow, the bootstrap key) and what a signed-in user keeps:
// profile, wallet and top-ups, cloud-provider keys, keys for agents,
// organisation, the operations-agent setting.
#include <sodium.h>

#include <algorithm>
#include <set>

#include "crypto/sha256.hpp"
#include "state.hpp"

namespace norva::devcp {

namespace {

// Shared by the unknown-email and wrong-password cases in login, so the answer does not reveal
// which of the two failed.
constexpr const char* kBadCredentials = "Email o password non validi";
constexpr const char* kNotVerified =
    "Email non verificata: apri il link di verifica che ti abbiamo inviato, poi accedi di nuovo.";
// Caps on the in-memory state: create_account refuses new accounts with 429 once 10000 exist,
// google_start refuses new flows at 1000 pending after sweeping expired ones, each account holds
// at most 20 agent keys, and invitations are counted across all organisations together.
constexpr size_t kMaxAccounts = 10000;
constexpr size_t kMaxPendingGoogle = 1000;
constexpr size_t kMaxAgentKeys = 20;
constexpr size_t kMaxInvitations = 200;

// The stand-in runs on the computer the page runs on.
#ifdef __APPLE__
constexpr const char* kLocalLabel = "Locale (questo Mac)";
#else
// Label for the single server entry that public_config sends when the seed lists no servers; its
// URL is the service's own base_url.
constexpr const char* kLocalLabel = "Locale (questo computer)";
#endif

// Fixed order of the provider-keys listing, and the only names that known_provider accepts in the
// {provider} path segment.
const std::vector<std::string> kProviders = {"vast", "digitalocean", "aws", "azure"};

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

// Form-style decoding: '+' becomes a space and '%' followed by two hex digits becomes that byte;
// any other '%' is copied as is. "a%2Bb+c" gives "a+b c", and "%zz" stays "%zz".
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

// Splits on '&', then on the first '=' of each pair. Pairs without '=' are dropped, and a repeated
// name keeps its last value. An empty body yields one empty pair, which is skipped, so the result
// is an empty map.
std::map<std::string, std::string> parse_form(std::string_view body) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  // The <= lets the text after the last '&' be read as a pair; start moves past body.size() only
  // after that pair is handled.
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

// --- accounts --------------------------------------------------------------

Json account_json(const Service::State& s, const Account& a) {
  // Shape returned by GET and PUT /v1/me. org is null when the account has no organisation,
  // otherwise it holds name and role; fee policy and wallet come from the shared state helpers.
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

// Same body for every successful sign-in path (password login, registration without verification,
// bootstrap, Google), so the client reads the bearer api_key the same way each time.
Json login_answer(const Account& a, const std::string& key) {
  Json j = Json::object();
  j["api_key"] = key;
  j["token_type"] = "bearer";
  j["email"] = a.email;
  j["display_name"] = a.display_name;
  return j;
}


// The libsodium pwhash string embeds the algorithm, salt and the configured ops/mem limits, so
// login can check it with crypto_pwhash_str_verify alone, whatever the limits are later. A nonzero
// return becomes a 500.
std::string hash_password(const Service::State& s, const std::string& password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), s.options.pwhash_opslimit, s.options.pwhash_memlimit) != 0)
    reject(500, "memoria insufficiente per l'hash della password");
  return out;
}

// Unauthenticated settings for the sign-in page. The seed's servers array is passed through
// unchanged when it is an array; otherwise one local entry is built.
HttpResponse public_config(Ctx& c) {
  Json j = Json::object();
  if (c.s.seed.auth.servers.is_array()) {
    j["servers"] = c.s.seed.auth.servers;
  } else {
    Json server = Json::object();
    server["label"] = kLocalLabel;
    server["url"] = c.s.base_url;
    j["servers"] = Json::array({server});
  }
  j["allow_bootstrap"] = c.s.seed.auth.allow_bootstrap;
  // The page reads true or a description of the configured client; false when off.
  if (c.s.seed.auth.google_oauth == "simulated") {
    j["google_oauth"] = {{"enabled", true}, {"mode", "simulated"}};
  } else {
    j["google_oauth"] = false;
  }
  j["registration"] = {{"requires_verification", c.s.seed.auth.registration_requires_verification}};
  return json_response(j);
}

HttpResponse login(Ctx& c) {
  // The email is trimmed and lower-cased here, in register, in invite and in the Google flow, so
  // lookups by email ignore case.
  const std::string email = lower(trim(need(req_string(c.body, "email", 320))));
  const std::string password = need(req_string(c.body, "password", 1024));
  std::string hash;
  {
    std::lock_guard lock(c.s.mutex);
    // Accounts made by bootstrap or Google carry an empty hash, so they can never pass the
    // password check below and get the same 401 as an unknown email.
    if (Account* a = c.s.account_by_email(email)) hash = a->password_hash;
  }
  // The slow check runs outside the lock so that polling pages are not held up.
  if (hash.empty() || crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) != 0)
    reject(401, kBadCredentials);
  // The lock was dropped during verification, so the account is looked up again instead of keeping
  // the earlier pointer. A correct password on an unverified account gets 403, not a key.
  std::lock_guard lock(c.s.mutex);
  Account* a = c.s.account_by_email(email);
  if (!a) reject(401, kBadCredentials);
  if (!a->verified) reject(403, kNotVerified);
  return json_response(login_answer(*a, c.s.issue_key(a->id)));
}

// This route is registered with the lock off, like login. It checks for a duplicate under the lock
// and hashes without it. It then checks again under the lock, because another request may have
// taken the email while hashing ran.
HttpResponse register_account(Ctx& c) {
  const std::string email = lower(trim(need(req_string(c.body, "email", 320))));
  const std::string password = need(req_string(c.body, "password", 1024));
  const std::string name = trim(need(opt_string(c.body, "display_name", 200)).value_or(""));
  if (!valid_email(email)) reject(400, "indirizzo email non valido");
  if (password.size() < 8) reject(400, "la password deve avere almeno 8 caratteri");
  // size() counts bytes, so in UTF-8 a name with accented letters reaches the 80 limit in fewer
  // characters.
  if (name.size() > 80) reject(400, "nome visualizzato troppo lungo (massimo 80 caratteri)");
  {
    std::lock_guard lock(c.s.mutex);
    if (c.s.account_by_email(email)) reject(409, "esiste già un account con questa email");
  }
  std::string hash = hash_password(c.s, password);
  std::lock_guard lock(c.s.mutex);
  if (c.s.account_by_email(email)) reject(409, "esiste già un account con questa email");
  const bool verify = c.s.seed.auth.registration_requires_verification;
  // When verification is required, the account starts unverified and no key is issued here; the
  // starting wallet credit applies either way.
  Account& a = create_account(c.s, email, name, std::move(hash), !verify, "password", c.s.seed.auth.new_account_wallet_usd);
  if (!verify) return json_response(login_answer(a, c.s.issue_key(a.id)), 201);

  const std::string token = random_hex(24);
  // The token maps to the account id and to an expiry 86400 s (24 hours) ahead; verify_email
  // consumes it.
  c.s.verify_tokens[token] = {a.id, plus_seconds(c.now, 86400)};
  Mail m;
  m.at = c.now;
  m.to = email;
  m.subject = "Conferma il tuo account NorvaAI";
  m.link = c.s.base_url + "/v1/auth/verify?token=" + token;
  m.body = "Apri questo link per confermare l'indirizzo: " + m.link;
  c.s.outbox.push_back(m);
  // The outbox keeps the 200 newest messages and drops the oldest first.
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
  // An empty, unknown or expired token all get the same 400 page. On success the token is erased,
  // so a link works only once.
  if (token.empty() || it == c.s.verify_tokens.end() || it->second.second < c.now)
    return html_response("<h1>Link di verifica non valido o scaduto</h1>", 400);
  auto acc = c.s.accounts.find(it->second.first);
  if (acc != c.s.accounts.end()) acc->second.verified = true;
  c.s.verify_tokens.erase(it);
  return html_response("<h1>Email verificata</h1><p>Ora puoi accedere dall'app NorvaAI Quorvane.</p>");
}

// Lists every message still in the outbox, oldest first, including the verification link, so
// registration can be finished without real mail delivery.
HttpResponse outbox(Ctx& c) {
  Json list = Json::array();
  for (const Mail& m : c.s.outbox) {
    list.push_back({{"at", iso8601(m.at)}, {"to", m.to}, {"subject", m.subject}, {"body", m.body}, {"link", m.link}});
  }
  return json_response({{"messages", list}});
}

// Returns a key for the seed's bootstrap account. On first use it creates that account as
// verified, with no password and 100 USD of starting credit. Each call issues another key for the
// same account.
HttpResponse bootstrap(Ctx& c) {
  if (!c.s.seed.auth.allow_bootstrap) reject(403, "il bootstrap della chiave demo è disattivato su questo server");
  const std::string email = lower(c.s.seed.auth.bootstrap_email);
  Account* a = c.s.account_by_email(email);
  if (!a) a = &create_account(c.s, email, c.s.seed.auth.bootstrap_name, "", true, "bootstrap", 100);
  return json_response(login_answer(*a, c.s.issue_key(a->id)));
}

// --- the simulated Google sign-in --------------------------------------

void expire_google(Service::State& s, TimePoint now) {
  // Drops flows older than google_state_ttl_s. Only google_start sweeps the whole map; google_poll
  // removes a single expired flow when asked about it.
  for (auto it = s.google.begin(); it != s.google.end();) {
    if (plus_seconds(it->second.created_at, s.seed.auth.google_state_ttl_s) < now) {
      it = s.google.erase(it);
    } else {
      ++it;
    }
  }
}

// Opens a flow with two independent random values. state identifies the flow to the app's polling
// and to the browser page. approval_nonce is embedded only in the page's form and must come back
// with the decision.
HttpResponse google_start(Ctx& c) {
  if (c.s.seed.auth.google_oauth != "simulated") reject(403, "l'accesso con Google non è attivo su questo server");
  expire_google(c.s, c.now);
  // The cap is checked after the sweep, so expired flows do not count against it.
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

// The app calls this every poll_interval_s. An unknown state gives status "unknown" rather than an
// error, and an expired one is removed and reported as "expired". The extra fields depend on
// status: profile details for needs_profile, a message for needs_verification or error, and the
// api_key once ok.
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
    // display_name is added only if an account with that email exists at poll time.
    if (Account* a = c.s.account_by_email(f.email)) j["display_name"] = a->display_name;
  }
  return json_response(j);
}

// Second step for a new Google user: the app sends back the pending_token from poll together with
// a chosen name. The flow must still be live and in needs_profile. If an account with that email
// appeared meanwhile, it is reused and the posted name is not applied.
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
  // Setting ok and clearing the token makes a repeat of this call fail the status check, while
  // poll now returns the issued key.
  f.status = "ok";
  f.api_key = c.s.issue_key(a->id);
  f.pending_token.clear();
  Json j = login_answer(*a, f.api_key);
  j["status"] = "ok";
  return json_response(j);
}

// Browser page for the simulated consent. It is served only while the flow is pending, and every
// inserted value goes through html_escape.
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
  HttpResponse r = html_response(html);
  // Under "no-referrer" browsers post the form with `Origin: null`, which the
  // same-origin check below refuses; "same-origin" keeps the real origin for
  // this page's own form and still sends nothing elsewhere.
  r.headers.emplace_back("Referrer-Policy", "same-origin");
  return r;
}

HttpResponse google_decide(Ctx& c) {
  // Only the stand-in's own page may post here.
  auto origin = c.req.headers.find("origin");
  // A request with no Origin header gets through; one naming any origin other than base_url gets
  // 403.
  if (origin != c.req.headers.end() && origin->second != c.s.base_url) reject(403, "origine non consentita");
  auto form = parse_form(c.req.body);
  // form is a std::map, so operator[] on an absent field gives an empty string. A decision is
  // accepted only for a pending flow whose posted nonce matches, which lets the form be used once.
  auto it = c.s.google.find(form["state"]);
  if (it == c.s.google.end() || it->second.status != "pending" || !equal_secret(form["nonce"], it->second.approval_nonce))
    return html_response("<h1>Richiesta di accesso scaduta o già usata</h1>", 400);
  GoogleFlow& f = it->second;
  const std::string decision = form["decision"];
  // The email is read for every decision but is validated only when the decision is allow.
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
    // A known email is signed in at once and marked verified. A new email moves to needs_profile
    // with a fresh pending_token and a suggested name for google_complete.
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
  // Same 1–80 byte rule as in google_complete.
  if (name.empty() || name.size() > 80) reject(400, "il nome visualizzato deve avere da 1 a 80 caratteri");
  c.user->display_name = name;
  return json_response(account_json(c.s, *c.user));
}

HttpResponse wallet(Ctx& c) {
  Json j = c.s.wallet_json(*c.user);
  Json tx = Json::array();
  const auto& list = c.user->transactions;
  // Walking the vector backwards lists transactions newest first, assuming they are appended in
  // time order; at most 100 are sent. Top-ups below are all sent, in stored order.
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
  // amount_usd must lie between 1 and 10000. It is rounded with money before being stored, and a
  // matching "topup" transaction whose note names the top-up id is added to the ledger.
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


// Always returns one entry per provider in kProviders order; providers with no stored key get set
// false and null fields.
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
  // Keys must have at least 8 bytes and contain no spaces or control bytes; a new key replaces any
  // earlier one for that provider.
  if (key.size() < 8) reject(400, "chiave troppo corta");
  for (unsigned char ch : key) {
    if (ch <= 0x20 || ch == 0x7f) reject(400, "la chiave non può contenere spazi o caratteri di controllo");
  }
  // Write-only: only a mask and a fingerprint are kept.
  ProviderKey k;
  k.provider = provider;
  // Keys of 12 or more bytes show their last four, so a 20-byte key ending "wxyz" gives "…wxyz".
  // Keys of 8–11 bytes show only the ellipsis.
  k.masked = key.size() >= 12 ? "…" + key.substr(key.size() - 4) : "…";
  // The first 16 hex characters (64 bits) of the key's SHA-256 tell keys apart without keeping
  // them.
  k.fingerprint = crypto::sha256_hex(key).substr(0, 16);
  k.updated_at = c.now;
  c.user->provider_keys[provider] = k;
  return json_response(provider_key_json(k));
}

HttpResponse delete_provider_key(Ctx& c) {
  const std::string& provider = known_provider(c.params[0]);
  // erase returns how many entries it removed; 0 means no key was stored, which gives 404.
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

// Issues a key bound to both the user and the new agent key's id. Only its SHA-256, a 10-character
// prefix and metadata are kept, so the full key appears only in this 201 response. The limit of 20
// is checked before anything is issued.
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
  // Erasing the hash from c.s.keys is what stops the key from working. It is read from the record
  // before the record itself is erased.
  c.s.keys.erase(it->hash);
  keys.erase(it);
  return json_response({{"id", id}, {"deleted", true}});
}

HttpResponse manual(Ctx& c) {
  // This route is registered with Auth::Agent. When the caller signed in with an agent key, that
  // key's last_used_at is stamped, and agent_keys then reports it.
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
  // For a member, every account in the same organisation is listed, the caller included, along
  // with that organisation's pending invitations. Without an organisation, org is null and both
  // lists are empty.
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

// Returns 409 when the caller is not in an organisation and 403 unless their role is owner or
// admin; invite and delete_invitation call it before anything else.
void need_org_admin(const Ctx& c) {
  if (c.user->org.empty()) reject(409, "non fai parte di un'organizzazione");
  if (c.user->role != "owner" && c.user->role != "admin")
    reject(403, "solo owner e admin dell'organizzazione possono gestire gli inviti");
}

// role defaults to member and may only be member or admin, so owner cannot be granted by
// invitation. An existing member, a repeat invite to the same email in the same organisation, and
// a full list are all refused with 409.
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
  // The 200 limit counts invitations across all organisations.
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
  // Matching on the organisation as well means an id from another organisation gets the same 404
  // as an unknown one.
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
  // Starting from a copy means fields left out of the body keep their current values.
  OpsAgent next = c.user->ops;
  next.enabled = *enabled;
  if (base_url) next.base_url = trim(*base_url);
  if (model) next.model = trim(*model);
  // URL and model are checked only when the result is enabled, so disabling succeeds whatever they
  // hold.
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

// A missing or non-string launch counts as not local, because it is only compared as a string
// after the is_string check.
bool is_local_recipe(const Json& r) { return r.value("launch", Json("")).is_string() && r.value("launch", "") == "local"; }

// Returns the catalog's local recipes and only the engines they use, both in catalog order. An
// engine that is an object is named by its id, else by its name; an engine that is a string is
// named by the string itself.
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

}  // namespace

// Shared by registration, bootstrap and both Google paths. An empty name falls back to
// suggested_name, and a positive wallet amount is recorded as a "seed" transaction.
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

// Returns a reference into kProviders, so it stays valid after the call; an unknown name is
// rejected with 404.
const std::string& known_provider(const std::string& p) {
  for (const auto& k : kProviders) {
    if (k == p) return k;
  }
  reject(404, "provider sconosciuto: " + p);
}

void add_account_routes(std::vector<Route>& r) {
  // lock defaults to true. Only login and register pass false, and they take c.s.mutex themselves
  // around password hashing.
  auto add = [&](std::string method, std::string pattern, Auth auth, HttpResponse (*h)(Ctx&), bool lock = true) {
    r.push_back(Route{std::move(method), std::move(pattern), auth, lock, h});
  };
  add("GET", "/v1/auth/public-config", Auth::None, public_config);
  add("POST", "/v1/auth/login", Auth::None, login, false);
  add("POST", "/v1/auth/register", Auth::None, register_account, false);
  add("GET", "/v1/auth/verify", Auth::None, verify_email);
  add("POST", "/v1/bootstrap", Auth::None, bootstrap);
  add("GET", "/v1/auth/google/start", Auth::None, google_start);
  // GET and POST both start a Google flow with the same handler.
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
}

}  // namespace norva::devcp
