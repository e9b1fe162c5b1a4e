// Sessions: creation with the wallet hold, the lifecycle on the clock
// (creating -> provisioning -> probing -> running, then publish-ready), stop
// with settlement, and the actions of the sessions view.
#include <algorithm>
#include <cmath>

#include "state.hpp"

namespace norva::devcp {

namespace {

// Upper bound on the sessions one account may hold, counted over every session it owns, ended and
// archived ones included; create_session answers 429 once it is reached.
constexpr size_t kMaxSessionsPerUser = 500;
// A session keeps at most this many events; add_event drops the oldest one to stay within it.
constexpr size_t kMaxEvents = 200;

// Status for each lifecycle stage 0..4: stage 3 (tunnel confirmation) and stage 4 (ready) both
// report "running", so anything that checks status == "running" accepts either of them.
const char* const kStageStatus[] = {"creating", "provisioning", "probing", "running", "running"};

// Turns the phase durations into cumulative start times in seconds after creation, where stage k
// starts at boundary k and boundary 4 is the end of the lifecycle. For example, durations of 2,
// 10, 3 and 1 give 0, 2, 12, 15 and 16. Stages outside 0..4 are clamped, so boundary(d, 5) equals
// boundary(d, 4).
double boundary(const PhaseDurations& d, int stage) {
  const double b[] = {0, d.creating_s, d.creating_s + d.provisioning_s, d.creating_s + d.provisioning_s + d.probing_s,
                      d.creating_s + d.provisioning_s + d.probing_s + d.ready_s};
  return b[std::clamp(stage, 0, 4)];
}

// Stage at which a seeded failure strikes: "creating" gives 0, "probing" gives 2, and any other
// phase name falls back to 1, the provisioning stage.
int failure_stage(const Failure& f) {
  if (f.phase == "creating") return 0;
  if (f.phase == "probing") return 2;
  return 1;
}

// Formats an amount with two decimals for the user-facing messages, so 4.1 becomes "4.10".
std::string usd(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Appends to the event log and, once it grows past kMaxEvents, drops the oldest entry, so the log
// keeps the most recent 200.
void add_event(Session& s, TimePoint at, std::string level, std::string message) {
  s.events.push_back(SessionEvent{at, std::move(level), std::move(message)});
  if (s.events.size() > kMaxEvents) s.events.erase(s.events.begin());
}

// The event message written when the session enters stage `stage`. Stage 0 mentions the wallet
// hold unless the session is a dry run, and stage 4 differs for applications and models.
std::string stage_event(const Session& s, int stage) {
  switch (stage) {
    case 0:
      return s.dry_run ? "Simulazione creata (dry run): nessuna macchina viene noleggiata"
                       : "Sessione creata: hold di $" + usd(s.hold_usd) + " sul wallet";
    case 1:
      return "Offerta " + s.offer_id + " prenotata: avvio della macchina " + s.gpu_name + " ×" +
             std::to_string(s.num_gpus) + (s.geo.empty() ? "" : " (" + s.geo + ")");
    case 2:
      return "Macchina avviata: probe del modello " + s.alias;
    case 3:
      return "Probe riuscito: conferma del tunnel in corso";
    default:
      return s.kind == "application" ? "Pronta: applicazione raggiungibile"
                                     : "Pronta: " + s.alias + " risponde tramite il tunnel (publish_ready)";
  }
}

// The fraction of the current stage that has passed, 0..1.
double stage_fraction(const Session& s, double elapsed) {
  // from and to are the boundaries of the current stage. With the boundaries 0, 2, 12, 15, 16 at
  // stage 1 and 7 s elapsed, the result is (7-2)/(12-2) = 0.5. The ready stage, or a stage of zero
  // length, counts as complete.
  const double from = boundary(s.durations, s.stage);
  const double to = boundary(s.durations, s.stage + 1);
  if (s.stage >= 4 || to <= from) return 1;
  return std::clamp((elapsed - from) / (to - from), 0.0, 1.0);
}

// Human-readable status line. Ended sessions are described by their outcome, and live ones by
// stage. In provisioning, the percentage is split at 34 and 67 into three steps, roughly matching
// the thirds that advance_to uses for `phase`.
std::string summary(const Session& s, double elapsed) {
  if (s.status == "failed") return "Fallita: " + s.error;
  if (s.status == "stopped") return "Fermata (" + (s.destroy_reason.empty() ? std::string("user") : s.destroy_reason) + ")";
  const int pct = static_cast<int>(std::lround(stage_fraction(s, elapsed) * 100));
  switch (s.stage) {
    case 0:
      return s.dry_run ? "Simulazione: prenotazione dell'offerta " + s.offer_id
                       : "Prenotazione dell'offerta " + s.offer_id + " e hold di $" + usd(s.hold_usd) + " sul wallet";
    case 1: {
      const char* step = pct < 34 ? "avvio dell'istanza" : pct < 67 ? "download dell'immagine" : "caricamento del modello";
      return "Avvio della macchina " + s.gpu_name + " ×" + std::to_string(s.num_gpus) + ": " + step + " (" +
             std::to_string(pct) + "%)";
    }
    case 2:
      return "Probe del modello: " + std::to_string(s.probe_ok_streak) + " risposte ok su 3";
    case 3:
      return "In esecuzione: conferma del tunnel in corso";
    default:
      return s.kind == "application" ? "Pronta: applicazione raggiungibile all'indirizzo della sessione"
                                     : "Pronta: " + s.alias + " risponde tramite il tunnel";
  }
}

// Wallet settlement once a session has ended: the hold goes back, the
// activation fee and the hours since the machine started are charged.
void settle(Service::State& st, Session& s) {
  // The `settled` flag makes settlement happen at most once per run of the session. Both a failure
  // inside advance_to and a later stop_at can reach this point, and relaunch clears the flag.
  if (s.settled) return;
  s.settled = true;
  // A dry run is still marked settled but never touches the wallet, because it took no hold.
  if (s.dry_run) return;
  auto acc = st.accounts.find(s.owner);
  if (acc == st.accounts.end()) return;
  Account& a = acc->second;
  // The hold is credited back in full before the usage is charged.
  st.add_transaction(a, "release", s.hold_usd, "rilascio hold sessione #" + std::to_string(s.id), s.id);
  // The charge is made only when the machine actually started (stage 1 was reached) and ended no
  // earlier. A session stopped during creating therefore gets its hold back with no charge.
  // Example: fee 0.50 and 1.20/h over 30 minutes gives a charge of 0.50 + 0.60 = 1.10.
  if (s.t_start && s.t_end && *s.t_start <= *s.t_end) {
    const double hours = seconds_between(*s.t_start, *s.t_end) / 3600.0;
    const double charge = st.seed.fee_policy.activation_fee_usd + s.customer_usd_h * hours;
    st.add_transaction(a, "charge", -charge, "consumo sessione #" + std::to_string(s.id), s.id);
  }
}

// Moves the session's lifecycle to `t` (never backwards).
void advance_to(Service::State& st, Session& s, TimePoint t) {
  // Ended sessions are frozen, so reading them repeatedly never changes them.
  if (s.status == "stopped" || s.status == "failed") return;
  const double elapsed = std::max(0.0, seconds_between(s.created_at, t));
  std::optional<double> fail_at;
  if (s.failure) {
    const int fs = failure_stage(*s.failure);
    // A seeded failure fires at the midpoint of its stage. A provisioning failure with the
    // boundaries 2 and 12 fires 7 s after creation.
    fail_at = (boundary(s.durations, fs) + boundary(s.durations, fs + 1)) / 2;
  }
  // The stage that the elapsed time has reached, ignoring failure. At 13 s with the boundaries 0,
  // 2, 12, 15, 16, this is stage 2.
  int stage = 0;
  while (stage < 4 && elapsed >= boundary(s.durations, stage + 1)) ++stage;
  // Replays every stage entered since the last call, so each stage gets exactly one event, stamped
  // with its own boundary time rather than the call time. This holds even when a single read jumps
  // over several stages.
  for (int k = s.stage + 1; k <= stage; ++k) {
    // No stage that starts after the failure point is entered. With fail_at 7, the stage at
    // boundary 12 is never reached, and the session stays in stage 1 until it fails.
    if (fail_at && boundary(s.durations, k) > *fail_at) break;
    const TimePoint at = plus_seconds(s.created_at, boundary(s.durations, k));
    if (k == 1) s.t_start = at;
    if (k == 4) s.ready_confirmed_at = at;
    add_event(s, at, "info", stage_event(s, k));
    s.stage = k;
  }
  // The failure is recorded at its own time, not at `t`. Settlement then charges the hours up to
  // the failure.
  if (fail_at && elapsed >= *fail_at) {
    const TimePoint at = plus_seconds(s.created_at, *fail_at);
    s.status = "failed";
    s.phase = "failed";
    s.error = s.failure->error;
    s.t_end = at;
    s.publish_ready = false;
    add_event(s, at, "error", "Fallita: " + s.error);
    s.status_message = summary(s, elapsed);
    settle(st, s);
    return;
  }
  // For live sessions, the status and the fine-grained phase are recomputed from the stage and
  // from the fraction of that stage that has elapsed.
  s.status = kStageStatus[s.stage];
  const double frac = stage_fraction(s, elapsed);
  switch (s.stage) {
    case 0:
      s.phase = "hold";
      break;
    case 1:
      s.phase = frac < 1.0 / 3 ? "instance_boot" : frac < 2.0 / 3 ? "image_pull" : "model_load";
      break;
    case 2:
      s.phase = "probe";
      // Probe successes grow 0, 1, 2 over the probing stage. The third success only shows in stage
      // 3, where the streak is set to 3.
      s.probe_ok_streak = std::min(2, static_cast<int>(frac * 3));
      s.last_probe_detail = s.probe_ok_streak == 0 ? "GET /v1/models: server in avvio"
                                                   : "GET /v1/models: 200 (" + std::to_string(s.probe_ok_streak) + "/3)";
      break;
    case 3:
      s.phase = "tunnel";
      s.probe_ok_streak = 3;
      s.last_probe_detail = "GET /v1/models: 200, alias " + s.alias;
      break;
    default:
      s.phase = "serving";
      s.publish_ready = s.kind != "application";
      // After ready, one more probe success is counted every 10 s. For example, 25 s after ready
      // gives 3 + 2 = 5. The 1e6 cap keeps the int conversion in range.
      s.probe_ok_streak = 3 + static_cast<int>(std::min(1e6, elapsed - boundary(s.durations, 4)) / 10);
      s.last_probe_detail = s.kind == "application" ? "GET /: 200" : "GET /v1/models: 200, alias " + s.alias;
      break;
  }
  s.status_message = summary(s, elapsed);
}

// Advancing first records every stage reached before `t`. If the seeded failure already happened
// by then, the session stays failed and is not stopped.
void stop_at(Service::State& st, Session& s, TimePoint t, const std::string& reason) {
  advance_to(st, s, t);
  if (s.status == "stopped" || s.status == "failed") return;
  s.status = "stopped";
  s.phase = "stopped";
  s.destroy_reason = reason;
  s.t_end = t;
  s.publish_ready = false;
  add_event(s, t, "info", "Sessione fermata (" + reason + ")");
  // The elapsed argument does not matter here, because summary answers from the "stopped" status
  // before it uses it.
  s.status_message = summary(s, 0);
  settle(st, s);
}

// Only these two statuses end a session. Every other status is part of the live lifecycle.
bool ended(const Session& s) { return s.status == "stopped" || s.status == "failed"; }

// The first seeded failure whose recipe and offer both match is returned. An empty recipe_id or
// offer_id in the seed matches anything, so an entry with both empty makes every session fail.
std::optional<Failure> failure_for(const Service::State& st, const std::string& recipe_id, const std::string& offer_id) {
  for (const Failure& f : st.seed.failures) {
    if ((f.recipe_id.empty() || f.recipe_id == recipe_id) && (f.offer_id.empty() || f.offer_id == offer_id)) return f;
  }
  return std::nullopt;
}

// Returns "" when the key is missing or is not a string, so callers can test for a usable value
// with empty().
std::string string_of(const Json& obj, const char* name) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// A session of `recipe` on `offer_id`; refuses what a control plane would refuse.
Session make_session(Service::State& st, Account& owner, const Json& recipe, const std::string& offer_id, bool dry_run,
                     std::optional<double> provider_usd_h, TimePoint created_at) {
  // Only recipes that launch with "vast" or "cloud" can become sessions. reject() stops the
  // request with the given status, so nothing below runs for other recipes.
  const std::string recipe_id = string_of(recipe, "id");
  const std::string launch = string_of(recipe, "launch");
  if (launch != "vast" && launch != "cloud")
    reject(400, "la recipe " + recipe_id + " non si avvia nel cloud (launch: " + (launch.empty() ? "assente" : launch) + ")");
  Session s;
  s.owner = owner.id;
  s.recipe = recipe;
  s.recipe_id = recipe_id;
  s.offer_id = offer_id;
  s.dry_run = dry_run;
  s.kind = recipe_kind(recipe);
  s.alias = string_of(recipe, "alias").empty() ? "tarvex-model" : string_of(recipe, "alias");

  // Hardware fields are read from a "hardware" object when the recipe has one, and from the top
  // level of the recipe otherwise.
  const Json hw = recipe.contains("hardware") && recipe["hardware"].is_object() ? recipe["hardware"] : recipe;
  // A synthetic offer is valid only as "synth-<recipe_id>" for that same recipe, and only in a dry
  // run.
  if (offer_id.starts_with("synth-")) {
    if (offer_id != "synth-" + recipe_id) reject(400, "offerta sintetica di un'altra recipe: " + offer_id);
    if (!dry_run) reject(400, "le offerte sintetiche valgono solo per le simulazioni (dry_run true)");
    s.provider = "synthetic";
    s.gpu_name = "GPU simulata";
    if (hw.contains("gpu_names") && hw["gpu_names"].is_array() && !hw["gpu_names"].empty() && hw["gpu_names"][0].is_string())
      s.gpu_name = hw["gpu_names"][0].get<std::string>();
    // The GPU count comes from num_gpus when it is numeric, defaults to 1, and is clamped to
    // 1..64.
    s.num_gpus = static_cast<int>(std::clamp(as_number(hw.value("num_gpus", Json(1))).value_or(1.0), 1.0, 64.0));
    s.geo = "SIM";
    double measured = as_number(recipe.value("measured_usd_h", Json())).value_or(0.0);
    // The price given in the request wins, then the recipe's measured_usd_h, then 0.
    s.provider_usd_h = provider_usd_h.value_or(measured);
  } else {
    const Offer* offer = nullptr;
    // The loop does not stop at the first match, so if two seed offers share an id, the later one
    // is used.
    for (const Offer& o : st.seed.offers) {
      if (o.offer_id == offer_id) offer = &o;
    }
    if (!offer) reject(404, "offerta sconosciuta: " + offer_id);
    if (offer->provider == "digitalocean" || !offer->launchable)
      reject(409, "offerta " + offer_id + " non avviabile: le offerte DigitalOcean sono solo informative");
    s.provider = offer->provider;
    s.gpu_name = offer->gpu_name;
    s.num_gpus = offer->num_gpus;
    s.geo = offer->geo;
    s.provider_usd_h = offer->usd_h;
  }
  s.provider_usd_h = money(s.provider_usd_h);
  // The customer rate is the provider rate raised by the margin: 1.00/h with margin_pct 0.2 gives
  // 1.20/h.
  s.customer_usd_h = money(s.provider_usd_h * (1 + st.seed.fee_policy.margin_pct));
  const FeePolicy& fee = st.seed.fee_policy;
  // Hold = activation fee + customer rate × min_hours × safety_factor. For example, 0.50 + 1.20 ×
  // 2 × 1.5 = 4.10. A dry run holds nothing.
  s.hold_usd = dry_run ? 0 : money(fee.activation_fee_usd + s.customer_usd_h * fee.min_hours * fee.safety_factor);
  s.durations = dry_run ? st.seed.lifecycle.dry : st.seed.lifecycle.real;
  s.failure = failure_for(st, recipe_id, offer_id);
  s.created_at = created_at;
  // tunnel_token is returned in session_json. access_token is the secret that application_page
  // checks in the query string.
  s.tunnel_token = random_hex(24);
  s.access_token = random_hex(16);
  return s;
}

// The session id is assigned only here, after make_session's checks, so a refused request never
// uses up an id.
Session& register_session(Service::State& st, Account& owner, Session s) {
  if (!s.dry_run) {
    const double available = owner.balance_usd - owner.reserved_usd;
    // Available funds are the balance minus what other holds already reserve. The 1e-9 tolerance
    // lets a hold equal to the available amount pass despite floating-point error.
    if (s.hold_usd > available + 1e-9)
      reject(402, "Wallet insufficiente: hold $" + usd(s.hold_usd) + ", disponibile $" + usd(available) + ".");
  }
  s.id = st.next_session_id++;
  s.instance_id = s.dry_run ? "dry-" + std::to_string(s.id) : "dev-" + random_hex(4);
  // The hold transaction is added only after the wallet check has passed, and the insertion
  // follows it. The returned reference points into `sessions`.
  if (!s.dry_run) st.add_transaction(owner, "hold", s.hold_usd, "hold sessione #" + std::to_string(s.id), s.id);
  const int64_t id = s.id;
  Session& stored = st.sessions[id] = std::move(s);
  return stored;
}

HttpResponse list_sessions(Ctx& c) {
  // The first pass refuses any unknown parameter before any filtering begins.
  for (const auto& [name, value] : c.req.query) {
    if (name != "archived" && name != "tag") reject(400, "parametro sconosciuto: " + name);
  }
  std::optional<bool> archived;
  std::string tag;
  for (const auto& [name, value] : c.req.query) {
    if (name == "archived") {
      // "true"/"1" and "false"/"0" select archived or live sessions. "all" or an empty value
      // leaves the filter off. When a parameter is repeated, the last valid value wins.
      if (value == "true" || value == "1") archived = true;
      else if (value == "false" || value == "0") archived = false;
      else if (value != "all" && !value.empty()) reject(400, "archived deve essere true, false o all");
    } else {
      tag = value;
    }
  }
  Json list = Json::array();
  // Walking the map in reverse lists the newest ids first. Each session is advanced before
  // filtering, so the listing reflects the current clock.
  for (auto it = c.s.sessions.rbegin(); it != c.s.sessions.rend(); ++it) {
    Session& s = it->second;
    if (s.owner != c.user->id) continue;
    c.s.advance(s);
    if (archived && s.archived != *archived) continue;
    if (!tag.empty() && std::find(s.tags.begin(), s.tags.end(), tag) == s.tags.end()) continue;
    list.push_back(c.s.session_json(s));
  }
  return json_response({{"sessions", list}});
}

HttpResponse create_session(Ctx& c) {
  // Each need() unwraps a validated field. The bounds given are the accepted ranges, and a missing
  // optional field yields an empty optional.
  const std::string recipe_id = need(req_string(c.body, "recipe_id", 200));
  const std::string offer_id = need(req_string(c.body, "offer_id", 200));
  const bool dry_run = need(opt_bool(c.body, "dry_run")).value_or(false);
  const auto provider_usd_h = need(opt_number(c.body, "provider_usd_h", 0, 10000));
  const auto local_port = need(opt_integer(c.body, "local_port", 1, 65535));
  const auto machine = need(opt_string(c.body, "machine", 200));
  const auto weight_source = need(opt_string(c.body, "weight_source", 200));
  const bool license = need(opt_bool(c.body, "speech_license_accepted")).value_or(false);
  const Json* recipe = c.s.recipe(recipe_id);
  if (!recipe) reject(404, "recipe sconosciuta: " + recipe_id);
  // The count covers all sessions of the account, whether ended, archived or dry runs.
  if (std::count_if(c.s.sessions.begin(), c.s.sessions.end(), [&](const auto& p) { return p.second.owner == c.user->id; }) >=
      static_cast<long>(kMaxSessionsPerUser))
    reject(429, "troppe sessioni per questo account: archiviane o riavvia il control plane di sviluppo");

  Session s = make_session(c.s, *c.user, *recipe, offer_id, dry_run, provider_usd_h, c.now);
  // The speech licence can only be checked after make_session, because the session kind is derived
  // from the recipe there.
  if (s.kind == "speech" && !license)
    reject(400, "serve l'accettazione esplicita della licenza del modello vocale (speech_license_accepted true)");
  // Without a local_port in the request, 8788 is used.
  s.local_port = static_cast<int>(local_port.value_or(8788));
  s.machine = machine.value_or("");
  s.weight_source = weight_source.value_or("");
  s.speech_license_accepted = license;
  Session& stored = register_session(c.s, *c.user, std::move(s));
  // Advancing right away records the creation event and any stage that has already elapsed under
  // the service clock.
  c.s.advance(stored);
  return json_response(c.s.session_json(stored), 201);
}

HttpResponse reconcile(Ctx& c) {
  int sessions = 0, running = 0, finished = 0;
  for (auto& [id, s] : c.s.sessions) {
    if (s.owner != c.user->id) continue;
    c.s.advance(s);
    ++sessions;
    // Sessions in the tunnel stage and in the ready stage both count as running.
    if (s.status == "running") ++running;
    if (ended(s)) ++finished;
  }
  return json_response({{"sessions", sessions}, {"running", running}, {"ended", finished}, {"reconciled_at", iso8601(c.now)}});
}

HttpResponse get_session(Ctx& c) {
  // own_session returns a session that has already been advanced to the current time.
  Session& s = own_session(c, id_param(c, 0, "sessione"));
  return json_response(c.s.session_json(s));
}

HttpResponse progress(Ctx& c) {
  Session& s = own_session(c, id_param(c, 0, "sessione"));
  const double elapsed = seconds_between(s.created_at, c.now);
  static const char* const kSteps[][2] = {{"creating", "Prenotazione e hold"},
                                          {"provisioning", "Avvio della macchina"},
                                          {"probing", "Probe del modello"},
                                          {"tunnel", "Conferma del tunnel"},
                                          {"ready", "Pronta"}};
  Json steps = Json::array();
  for (int k = 0; k < 5; ++k) {
    // Stages before the current one are done, the current one is active (ready counts as done),
    // and later ones are pending. In stage 2, for example, the states are done, done, active,
    // pending, pending.
    std::string state = k < s.stage ? "done" : k == s.stage ? (k == 4 ? "done" : "active") : "pending";
    // A failure marks the stage where it struck. A stop marks every later stage as skipped, while
    // the current stage keeps the "active" state.
    if (s.status == "failed" && k == s.stage) state = "failed";
    if (s.status == "stopped" && k > s.stage) state = "skipped";
    steps.push_back({{"id", kSteps[k][0]}, {"label", kSteps[k][1]}, {"state", state}});
  }
  const double total = boundary(s.durations, 4);
  // The overall percentage is the elapsed share of the whole lifecycle: 8 s of 16 gives 50.
  int percent = total <= 0 ? 100 : static_cast<int>(std::lround(std::clamp(elapsed / total, 0.0, 1.0) * 100));
  // For a session that ended before ready, the percentage freezes at the start of the stage it
  // reached. Stopped in stage 2 with the boundaries 0, 2, 12, 15, 16, that gives 12/16 = 75.
  if (ended(s) && s.stage < 4) percent = static_cast<int>(std::lround(std::clamp(boundary(s.durations, s.stage) / std::max(total, 1e-9), 0.0, 1.0) * 100));
  Json j = Json::object();
  j["session_id"] = s.id;
  j["status"] = s.status;
  j["phase"] = s.phase;
  j["summary"] = summary(s, elapsed);
  j["percent"] = percent;
  j["publish_ready"] = s.publish_ready;
  j["steps"] = steps;
  j["updated_at"] = iso8601(c.now);
  return json_response(j);
}

HttpResponse watch(Ctx& c) {
  Session& s = own_session(c, id_param(c, 0, "sessione"));
  if (ended(s)) reject(409, "la sessione è terminata (" + s.status + "): niente da sorvegliare");
  // Watching again is harmless: only the first call adds the event. relaunch clears `watched`, so
  // a relaunched session can log the event once more.
  if (!s.watched) {
    s.watched = true;
    add_event(s, c.now, "info", "Sorveglianza dell'avvio attivata");
  }
  return json_response({{"session_id", s.id}, {"watching", true}});
}

HttpResponse stop(Ctx& c) {
  Session& s = own_session(c, id_param(c, 0, "sessione"));
  // A missing or empty destroy_reason both become "user".
  std::string reason = need(opt_string(c.body, "destroy_reason", 100)).value_or("user");
  if (reason.empty()) reason = "user";
  if (ended(s)) reject(409, "la sessione è già terminata (" + s.status + ")");
  stop_at(c.s, s, c.now, reason);
  return json_response(c.s.session_json(s));
}

HttpResponse relaunch(Ctx& c) {
  Session& s = own_session(c, id_param(c, 0, "sessione"));
  // Only ended, non-archived sessions can be relaunched. The previous hold was already released
  // when the session was settled.
  if (!ended(s)) reject(409, "la sessione è ancora attiva (" + s.status + "): fermala prima di rilanciarla");
  if (s.archived) reject(409, "la sessione è archiviata: ripristinala prima di rilanciarla");
  const FeePolicy& fee = c.s.seed.fee_policy;
  if (!s.dry_run) {
    // The new hold uses the current fee policy with the session's stored customer rate, and goes
    // through the same wallet check as register_session.
    const double hold = money(fee.activation_fee_usd + s.customer_usd_h * fee.min_hours * fee.safety_factor);
    const double available = c.user->balance_usd - c.user->reserved_usd;
    if (hold > available + 1e-9)
      reject(402, "Wallet insufficiente: hold $" + usd(hold) + ", disponibile $" + usd(available) + ".");
    s.hold_usd = hold;
    c.s.add_transaction(*c.user, "hold", hold, "hold rilancio sessione #" + std::to_string(s.id), s.id);
  }
  // This event is logged before the reset, so it is stamped with the relaunch time and the earlier
  // events are kept.
  add_event(s, c.now, "info", "Rilancio richiesto");
  s.created_at = c.now;
  s.t_start.reset();
  s.ready_confirmed_at.reset();
  s.t_end.reset();
  s.status = "creating";
  s.phase.clear();
  s.error.clear();
  s.destroy_reason.clear();
  s.publish_ready = false;
  s.probe_ok_streak = 0;
  s.last_probe_detail.clear();
  // Stage -1 makes the next advance_to replay stage 0 as well, which logs a fresh creation event
  // at the new created_at. The id, tokens, tags, usage and benchmark sums are kept.
  s.stage = -1;
  s.settled = false;
  s.watched = false;
  c.s.advance(s);
  return json_response(c.s.session_json(s));
}

HttpResponse bench(Ctx& c) {
  Session& s = own_session(c, id_param(c, 0, "sessione"));
  const auto prompt = need(opt_number(c.body, "prompt_tok_s", 0, 1e7));
  const auto decode = need(opt_number(c.body, "decode_tok_s", 0, 1e7));
  const auto ttft = need(opt_number(c.body, "ttft_s", 0, 86400));
  // prompt_n, predicted_n and source are validated, so bad values are refused, but they are not
  // stored.
  need(opt_integer(c.body, "prompt_n", 0, 100000000));
  need(opt_integer(c.body, "predicted_n", 0, 100000000));
  need(opt_string(c.body, "source", 40));
  if (!prompt && !decode) reject(400, "servono prompt_tok_s o decode_tok_s");
  // Benchmarks are accepted in the tunnel and ready stages, the two stages whose status is
  // "running".
  if (s.status != "running") reject(409, "sessione non in esecuzione (" + s.status + ")");
  ++s.bench_n;
  s.prompt_tok_s_sum += prompt.value_or(0);
  s.decode_tok_s_sum += decode.value_or(0);
  // The averages are running sums divided by bench_n. A report without ttft_s adds 0 and so lowers
  // the ttft average.
  s.ttft_s_sum += ttft.value_or(0);
  Json j = Json::object();
  j["session_id"] = s.id;
  j["bench_n"] = s.bench_n;
  j["prompt_tok_s_avg"] = s.prompt_tok_s_sum / s.bench_n;
  j["decode_tok_s_avg"] = s.decode_tok_s_sum / s.bench_n;
  j["ttft_s_avg"] = s.ttft_s_sum / s.bench_n;
  return json_response(j);
}

Json usage_json(const Service::State& st, const Session& s, TimePoint now) {
  Json by = Json::object();
  for (const auto& [source, counts] : s.usage_by_source) {
    by[source] = {{"prompt_tokens", counts.first}, {"completion_tokens", counts.second}};
  }
  double hours = 0;
  // Hours run from the machine start to the end, or to `now` while the session is live, and are
  // never negative.
  if (s.t_start) hours = std::max(0.0, seconds_between(*s.t_start, s.t_end.value_or(now)) / 3600.0);
  Json j = Json::object();
  j["session_id"] = s.id;
  j["prompt_tokens"] = s.prompt_tokens;
  j["completion_tokens"] = s.completion_tokens;
  j["requests"] = s.usage_requests;
  j["by_source"] = by;
  j["hours"] = hours;
  // Same formula as settle's charge, so a live session shows what stopping now would cost. Dry
  // runs and sessions that never started cost 0.
  j["cost_usd"] = s.dry_run || !s.t_start ? 0.0 : money(st.seed.fee_policy.activation_fee_usd + s.customer_usd_h * hours);
  return j;
}

HttpResponse post_usage(Ctx& c) {
  Session& s = own_session(c, id_param(c, 0, "sessione"));
  const auto prompt = need(opt_integer(c.body, "prompt_tokens", 0, 1000000000));
  const auto completion = need(opt_integer(c.body, "completion_tokens", 0, 1000000000));
  need(opt_string(c.body, "model", 200));
  // Usage without a source is counted under "api".
  const std::string source = need(opt_string(c.body, "source", 40)).value_or("api");
  if (!prompt && !completion) reject(400, "servono prompt_tokens o completion_tokens");
  // No more than 20 distinct sources are kept per session. Reports for a source that is already
  // known are always accepted.
  if (!s.usage_by_source.contains(source) && s.usage_by_source.size() >= 20) reject(400, "troppe sorgenti di consumo diverse");
  s.prompt_tokens += prompt.value_or(0);
  s.completion_tokens += completion.value_or(0);
  ++s.usage_requests;
  auto& counts = s.usage_by_source[source];
  counts.first += prompt.value_or(0);
  counts.second += completion.value_or(0);
  return json_response(usage_json(c.s, s, c.now));
}

HttpResponse get_usage(Ctx& c) {
  Session& s = own_session(c, id_param(c, 0, "sessione"));
  return json_response(usage_json(c.s, s, c.now));
}

HttpResponse archive(Ctx& c) {
  Session& s = own_session(c, id_param(c, 0, "sessione"));
  // Only ended sessions can be archived. restore accepts any session owned by the caller.
  if (!ended(s)) reject(409, "ferma la sessione prima di archiviarla");
  s.archived = true;
  return json_response(c.s.session_json(s));
}

HttpResponse restore(Ctx& c) {
  Session& s = own_session(c, id_param(c, 0, "sessione"));
  s.archived = false;
  return json_response(c.s.session_json(s));
}

HttpResponse put_tags(Ctx& c) {
  Session& s = own_session(c, id_param(c, 0, "sessione"));
  auto it = c.body.find("tags");
  if (it == c.body.end() || !it->is_array()) reject(400, "`tags` deve essere un array di testi");
  // The limit of 16 applies to the raw array, before duplicates are removed.
  if (it->size() > 16) reject(400, "al massimo 16 tag");
  std::vector<std::string> tags;
  for (const Json& t : *it) {
    if (!t.is_string()) reject(400, "`tags` deve essere un array di testi");
    std::string tag = t.get<std::string>();
    while (!tag.empty() && std::isspace(static_cast<unsigned char>(tag.front()))) tag.erase(tag.begin());
    while (!tag.empty() && std::isspace(static_cast<unsigned char>(tag.back()))) tag.pop_back();
    // Leading and trailing whitespace is trimmed first. The 32 limit counts bytes, so multibyte
    // characters take more than one.
    if (tag.empty() || tag.size() > 32) reject(400, "ogni tag deve avere da 1 a 32 caratteri");
    for (unsigned char ch : tag) {
      if (ch < 0x20 || ch == 0x7f) reject(400, "i tag non possono contenere caratteri di controllo");
    }
    // Duplicates left after trimming are dropped, and the first-seen order is kept. The new list
    // replaces the old one entirely.
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
  }
  s.tags = std::move(tags);
  return json_response(c.s.session_json(s));
}

HttpResponse application_page(Ctx& c) {
  const int64_t id = id_param(c, 0, "sessione");
  auto it = c.s.sessions.find(id);
  auto token = c.req.query.find("token");
  // This route needs no login, so the token in the query is the only access check. The lengths are
  // compared first because sodium_memcmp compares a fixed length in constant time. An unknown id
  // and a wrong token give the same 404.
  if (it == c.s.sessions.end() || token == c.req.query.end() || token->second.size() != it->second.access_token.size() ||
      sodium_memcmp(token->second.data(), it->second.access_token.data(), token->second.size()) != 0)
    return html_response("<h1>Applicazione non trovata</h1>", 404);
  Session& s = it->second;
  c.s.advance(s);
  // The page is served only for application sessions that are running in the ready stage. Every
  // other case gets a 503 with the escaped status.
  if (s.kind != "application" || s.status != "running" || s.stage < 4)
    return html_response("<h1>Applicazione non ancora pronta</h1><p>Stato: " + html_escape(s.status) + "</p>", 503);
  const std::string name = string_of(s.recipe, "display_name").empty() ? s.recipe_id : string_of(s.recipe, "display_name");
  return html_response("<h1>" + html_escape(name) + "</h1><p>Applicazione della sessione #" + std::to_string(s.id) +
                       ", servita dal control plane di sviluppo.</p>");
}

}  // namespace

Session& own_session(Ctx& ctx, int64_t id) {
  auto it = ctx.s.sessions.find(id);
  // A session of another account gets the same 404 as a missing one, and it is advanced only after
  // this ownership check.
  if (it == ctx.s.sessions.end() || it->second.owner != ctx.user->id) reject(404, "sessione sconosciuta: " + std::to_string(id));
  ctx.s.advance(it->second);
  return it->second;
}

// Advances using the state's clock, which tests can replace through ServiceOptions.
void Service::State::advance(Session& s) { advance_to(*this, s, now()); }

std::string Service::State::proxy_upstream(const Session& s) const {
  // The address of this service's model proxy for the session, under /m/<id>/v1.
  return base_url + "/m/" + std::to_string(s.id) + "/v1";
}

Json Service::State::session_json(const Session& s) const {
  auto time_or_null = [](const std::optional<TimePoint>& t) { return t ? Json(iso8601(*t)) : Json(); };
  Json j = Json::object();
  j["id"] = s.id;
  j["recipe_id"] = s.recipe_id;
  j["offer_id"] = s.offer_id;
  j["status"] = s.status;
  j["phase"] = s.phase;
  j["status_message"] = s.status_message;
  j["publish_ready"] = s.publish_ready;
  const bool model = s.kind != "application";
  const bool serving = s.status == "running";
  // Model sessions show a proxy address while their status is "running", which covers both the
  // tunnel stage and the ready stage.
  j["proxy_upstream"] = model && serving ? Json(proxy_upstream(s)) : Json();
  // The upstream port comes from inference_server.default_port when it is present and numeric.
  // Otherwise it is 8080.
  j["upstream_port"] = static_cast<int64_t>(as_number(s.recipe.contains("inference_server") && s.recipe["inference_server"].is_object()
                                     ? s.recipe["inference_server"].value("default_port", Json(8080))
                                     : Json(8080))
                           .value_or(8080));
  j["alias"] = s.alias;
  j["tunnel_token"] = s.tunnel_token;
  j["instance_id"] = s.instance_id;
  j["dry_run"] = s.dry_run;
  j["provider"] = s.provider;
  j["gpu_name"] = s.gpu_name;
  j["num_gpus"] = s.num_gpus;
  j["geo"] = s.geo;
  j["customer_usd_h"] = s.customer_usd_h;
  j["provider_usd_h"] = s.provider_usd_h;
  j["hold_usd"] = s.hold_usd;
  j["created_at"] = iso8601(s.created_at);
  j["t_start"] = time_or_null(s.t_start);
  j["ready_confirmed_at"] = time_or_null(s.ready_confirmed_at);
  j["t_end"] = time_or_null(s.t_end);
  j["probe_ok_streak"] = s.probe_ok_streak;
  j["last_probe_detail"] = s.last_probe_detail;
  j["bench_n"] = s.bench_n;
  j["prompt_tok_s_avg"] = s.bench_n ? Json(s.prompt_tok_s_sum / s.bench_n) : Json();
  j["decode_tok_s_avg"] = s.bench_n ? Json(s.decode_tok_s_sum / s.bench_n) : Json();
  j["error"] = s.error.empty() ? Json() : Json(s.error);
  // The application link carries the access token and exists only once an application session is
  // ready and running.
  j["application_url"] = s.kind == "application" && serving && s.stage >= 4
                             ? Json(base_url + "/apps/" + std::to_string(s.id) + "/?token=" + s.access_token)
                             : Json();
  j["application_access"] = s.kind == "application" ? Json("link_with_token") : Json();
  j["archived"] = s.archived;
  j["tags"] = s.tags;
  j["kind"] = s.kind;
  j["model_id"] = string_of(s.recipe, "model_id");
  j["display_name"] = string_of(s.recipe, "display_name");
  j["engine"] = string_of(s.recipe, "engine");
  // A recipe without model_types gets a one-element array holding its model_type, or "text_llm"
  // when that is empty too.
  j["model_types"] = s.recipe.contains("model_types") ? s.recipe["model_types"]
                                                      : Json::array({string_of(s.recipe, "model_type").empty()
                                                                         ? "text_llm"
                                                                         : string_of(s.recipe, "model_type")});
  j["inference_api"] = s.recipe.contains("inference_server") && s.recipe["inference_server"].is_object()
                           ? s.recipe["inference_server"].value("api", Json())
                           : Json();
  j["local_port"] = s.local_port;
  j["machine"] = s.machine.empty() ? Json() : Json(s.machine);
  j["weight_source"] = s.weight_source.empty() ? Json() : Json(s.weight_source);
  j["destroy_reason"] = s.destroy_reason.empty() ? Json() : Json(s.destroy_reason);
  Json events = Json::array();
  for (const SessionEvent& e : s.events) {
    events.push_back({{"at", iso8601(e.at)}, {"level", e.level}, {"message", e.message}});
  }
  j["events"] = events;
  return j;
}

Status create_seed_sessions(Service::State& st) {
  for (const SeedSession& ss : st.seed.sessions) {
    // Seed sessions name their owner by email. An unknown owner or recipe fails the whole seed.
    Account* owner = st.account_by_email(ss.owner);
    if (!owner) return fail("seed: sessione di un account sconosciuto: " + ss.owner);
    const Json* recipe = st.recipe(ss.recipe_id);
    if (!recipe) return fail("seed: sessione di una recipe sconosciuta: " + ss.recipe_id);
    // Without an offer, the synthetic offer of the recipe is used, and make_session accepts that
    // only for dry runs.
    const std::string offer = ss.offer_id.empty() ? "synth-" + ss.recipe_id : ss.offer_id;
    try {
      // Backdating created_at by age_s places the session partway through its lifecycle. The
      // speech licence is treated as accepted for seeded sessions.
      Session s = make_session(st, *owner, *recipe, offer, ss.dry_run, std::nullopt, plus_seconds(st.started_at, -ss.age_s));
      s.speech_license_accepted = true;
      s.archived = ss.archived;
      s.tags = ss.tags;
      Session& stored = register_session(st, *owner, std::move(s));
      // A seeded stop happens stopped_s_ago before start-up, and is followed by advancing to the
      // start-up time. A session that is already ended stays as it is.
      if (ss.stopped_s_ago) stop_at(st, stored, plus_seconds(st.started_at, -*ss.stopped_s_ago), "user");
      advance_to(st, stored, st.started_at);
    } catch (const Rejected& r) {
      return fail("seed: sessione di " + ss.recipe_id + " su " + offer + ": " + r.error.detail);
    }
  }
  return {};
}

void add_session_routes(std::vector<Route>& r) {
  // Routes default to user authentication.
  auto add = [&](std::string method, std::string pattern, HttpResponse (*h)(Ctx&), Auth auth = Auth::User) {
    r.push_back(Route{std::move(method), std::move(pattern), auth, true, h});
  };
  add("GET", "/v1/sessions", list_sessions);
  add("POST", "/v1/sessions", create_session);
  add("POST", "/v1/sessions/reconcile", reconcile);
  add("GET", "/v1/sessions/{id}", get_session);
  add("GET", "/v1/sessions/{id}/progress", progress);
  add("POST", "/v1/sessions/{id}/watch", watch);
  add("POST", "/v1/sessions/{id}/stop", stop);
  add("POST", "/v1/sessions/{id}/relaunch", relaunch);
  add("POST", "/v1/sessions/{id}/bench", bench);
  add("POST", "/v1/sessions/{id}/usage", post_usage);
  add("GET", "/v1/sessions/{id}/usage", get_usage);
  add("POST", "/v1/sessions/{id}/archive", archive);
  add("POST", "/v1/sessions/{id}/restore", restore);
  add("PUT", "/v1/sessions/{id}/tags", put_tags);
  // The application page is open without login, because application_page checks the session's
  // access token itself.
  add("GET", "/apps/{id}/", application_page, Auth::None);
}

}  // namespace norva::devcp
