// Sessions on the stand-in's clock: the lifecycle a start goes through, the
// wallet around a real start, refusals, the actions of the sessions view and
// the model endpoint a ready session serves.
#include "crypto/base64.hpp"
#include "devcp_test.hpp"
#include "media.hpp"

namespace norva::devcp {
namespace {

using test::Answer;
using test::Harness;

// Builds a dry-run start body whose offer id is "synth-" plus the recipe. The refusal cases show
// that such an offer is refused without dry_run or for another recipe.
Json dry_start(const std::string& recipe = "qwen3-8b-vast") {
  return {{"recipe_id", recipe}, {"offer_id", "synth-" + recipe}, {"provider_usd_h", 0.4}, {"local_port", 8788}, {"dry_run", true}};
}

// Reads the numeric id as int64 and turns it into text for building session paths.
std::string sid(const Answer& a) { return std::to_string(a.json["id"].get<int64_t>()); }

// `base` with the members of `extra` put in.
Json with(Json base, const Json& extra) {
  // Members of extra replace those of the same name in base, so with(ask, {{"stream", false}})
  // switches streaming off and keeps every other member.
  base.update(extra);
  return base;
}

TEST(DevCpSessions, ADryRunGoesThroughEveryPhaseOnTheClockAndStops) {
  // With these phase lengths the boundaries fall at 1, 3, 5 and 6 seconds after the start.
  Harness h;  // dry run: creating 1 s, provisioning 2 s, probing 2 s, ready after 1 s more
  const std::string key = h.login();
  auto made = h.call("POST", "/v1/sessions", key, dry_start());
  ASSERT_EQ(made.status, 201) << made.raw.body;
  EXPECT_EQ(made.json["id"], 1);
  EXPECT_EQ(made.json["instance_id"], "dry-1");
  const std::string path = "/v1/sessions/" + sid(made);

  struct Step {
    double at;  // seconds after the start
    const char* status;
    bool ready;
  };
  // Each sample sits halfway through a phase, away from the boundaries, so rounding of the clock
  // cannot flip the expected status.
  const Step steps[] = {{0.5, "creating", false}, {1.5, "provisioning", false}, {3.5, "probing", false},
                        {5.5, "running", false},  {6.5, "running", true}};
  // t holds the elapsed time, so each advance moves only the gap to the next sample and the clock
  // totals s.at.
  double t = 0;
  std::set<std::string> summaries;
  for (const Step& s : steps) {
    h.advance(s.at - t);
    t = s.at;
    SCOPED_TRACE(s.status);
    auto got = h.call("GET", path, key);
    EXPECT_EQ(got.json["status"], s.status);
    EXPECT_EQ(got.json["publish_ready"], s.ready);
    // The upstream is expected both at 5.5 s and at 6.5 s, so it appears as soon as the session
    // runs, before publish_ready turns true.
    EXPECT_EQ(got.json["proxy_upstream"].is_string(), std::string(s.status) == "running");
    summaries.insert(h.call("GET", path + "/progress", key).json["summary"]);
  }
  // Five distinct summaries show that running-but-not-ready and ready read differently too.
  EXPECT_EQ(summaries.size(), 5u);  // the summary moves with the session
  auto ready = h.call("GET", path, key);
  // The upstream path embeds the session id, 1 here.
  EXPECT_EQ(ready.json["proxy_upstream"], "http://127.0.0.1:8787/m/1/v1");
  EXPECT_TRUE(ready.json["ready_confirmed_at"].is_string());
  EXPECT_EQ(ready.json["events"].size(), 5u);

  auto stopped = h.call("POST", path + "/stop", key, Json{{"destroy_reason", "user"}});
  EXPECT_EQ(stopped.json["status"], "stopped");
  EXPECT_TRUE(stopped.json["t_end"].is_string());
  EXPECT_TRUE(stopped.json["proxy_upstream"].is_null());
  // A stopped session cannot be stopped twice.
  EXPECT_EQ(h.call("POST", path + "/stop", key).status, 409);
  // The summary quotes the destroy_reason given to the first stop.
  EXPECT_EQ(h.call("GET", path + "/progress", key).json["summary"], "Fermata (user)");
}

// customer_usd_h = 2.00 × 1.15 = 2.30; hold = fee 1 + 2.30 × 1 h × 1.5 = 4.45; available = 10 −
// 4.45 = 5.55.
TEST(DevCpSessions, ARealStartHoldsTheWalletAndStoppingChargesTheHours) {
  // The pricing example of the page: 2.00 $/h, margin 0.15, fee 1, 1 hour, factor 1.5.
  Harness h(R"({"offers": [{"offer_id": "v-2", "provider": "vast", "gpu_name": "RTX 4090", "vram_gb": 24, "usd_h": 2.0}],
                 "accounts": [{"email": "a@example.org", "password": "password-a", "wallet_usd": 10}],
                 "lifecycle": {"real": {"creating_s": 1, "provisioning_s": 1, "probing_s": 1, "ready_s": 1}}})");
  const std::string key = h.login("a@example.org", "password-a");
  auto made = h.call("POST", "/v1/sessions", key, Json{{"recipe_id", "qwen3-8b-vast"}, {"offer_id", "v-2"}, {"dry_run", false}});
  ASSERT_EQ(made.status, 201) << made.raw.body;
  EXPECT_EQ(made.json["customer_usd_h"], 2.3);
  EXPECT_EQ(made.json["hold_usd"], 4.45);
  EXPECT_EQ(h.call("GET", "/v1/me", key).json["wallet"]["available_usd"], 5.55);

  // A second start would need another 4.45 out of 5.55: allowed; a third is not.
  ASSERT_EQ(h.call("POST", "/v1/sessions", key, Json{{"recipe_id", "qwen3-8b-vast"}, {"offer_id", "v-2"}}).status, 201);
  // After two holds, 10 − 2 × 4.45 leaves 1.10, below the 4.45 a third start needs, so the answer
  // is 402 and quotes both figures.
  auto refused = h.call("POST", "/v1/sessions", key, Json{{"recipe_id", "qwen3-8b-vast"}, {"offer_id", "v-2"}});
  EXPECT_EQ(refused.status, 402);
  EXPECT_EQ(refused.json["detail"], "Wallet insufficiente: hold $4.45, disponibile $1.10.");

  // One second of creating, then 3600 s of running, so the stop bills exactly one hour.
  h.advance(1 + 3600);  // the machine starts after 1 s and runs an hour
  auto stopped = h.call("POST", "/v1/sessions/" + sid(made) + "/stop", key);
  EXPECT_EQ(stopped.json["status"], "stopped");
  auto wallet = h.call("GET", "/v1/wallet", key).json;
  // The balance is 10 − 1 − 2.3 = 6.7. Only the first session is charged, while the second keeps
  // its 4.45 reserved.
  EXPECT_NEAR(wallet["balance_usd"].get<double>(), 10 - 1 - 2.3, 1e-9);  // activation fee plus one hour
  EXPECT_NEAR(wallet["reserved_usd"].get<double>(), 4.45, 1e-9);         // the other session still holds
}

// Each case is a start that must be refused, with the status the kind of refusal calls for.
TEST(DevCpSessions, StartsAControlPlaneWouldRefuseAreRefused) {
  Harness h;
  const std::string key = h.login();
  struct Case {
    Json body;
    int status;
  };
  // The cases, in order: an unknown recipe or offer is 404; do-2001 conflicts with the start
  // (409); a synth offer is refused without dry_run or for another recipe; the ollama recipe is
  // refused; the TTS recipe is refused without speech_license_accepted, which ready_session adds;
  // a port above 65535 is refused; a missing recipe_id is refused.
  const Case cases[] = {
      {{{"recipe_id", "nessuna"}, {"offer_id", "vast-1003"}}, 404},
      {{{"recipe_id", "qwen3-8b-vast"}, {"offer_id", "vast-9999"}}, 404},
      {{{"recipe_id", "qwen3-8b-vast"}, {"offer_id", "do-2001"}, {"dry_run", true}}, 409},
      {{{"recipe_id", "qwen3-8b-vast"}, {"offer_id", "synth-qwen3-8b-vast"}, {"dry_run", false}}, 400},
      {{{"recipe_id", "qwen3-8b-vast"}, {"offer_id", "synth-llama33-70b-vast"}, {"dry_run", true}}, 400},
      {{{"recipe_id", "qwen3-8b-ollama"}, {"offer_id", "synth-qwen3-8b-ollama"}, {"dry_run", true}}, 400},
      {{{"recipe_id", "qwen3-tts-1.7b-vast"}, {"offer_id", "synth-qwen3-tts-1.7b-vast"}, {"dry_run", true}}, 400},
      {{{"recipe_id", "qwen3-8b-vast"}, {"offer_id", "vast-1003"}, {"local_port", 70000}}, 400},
      {{{"offer_id", "vast-1003"}}, 400},
  };
  for (const Case& c : cases) {
    auto a = h.call("POST", "/v1/sessions", key, c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump() << " -> " << a.raw.body;
  }
  // None of the refused starts may leave a session behind.
  EXPECT_TRUE(h.call("GET", "/v1/sessions", key).json["sessions"].empty());

  // Another user's session does not exist for this one.
  auto made = h.call("POST", "/v1/sessions", key, dry_start());
  // A bootstrap call without a key returns the key of a new user.
  const std::string other = h.call("POST", "/v1/bootstrap").json["api_key"];
  // A session owned by someone else answers 404 rather than a permission error, so its existence
  // is not revealed.
  EXPECT_EQ(h.call("GET", "/v1/sessions/" + sid(made), other).status, 404);
  EXPECT_EQ(h.call("POST", "/v1/sessions/" + sid(made) + "/stop", other).status, 404);
}

TEST(DevCpSessions, AnInjectedFailureEndsTheStartAndARelaunchRunsItAgain) {
  // The seed makes every start of this recipe fail during provisioning, with the given error text.
  Harness h(R"({"failures": [{"recipe_id": "llama33-70b-vast", "phase": "provisioning", "error": "immagine non trovata"}]})");
  const std::string key = h.login();
  auto made = h.call("POST", "/v1/sessions", key, dry_start("llama33-70b-vast"));
  const std::string path = "/v1/sessions/" + sid(made);
  h.advance(1.5);
  EXPECT_EQ(h.call("GET", path, key).json["status"], "provisioning");
  // At 2.5 s, still inside provisioning's 1–3 s window, the start is expected to have failed.
  h.advance(1);
  auto failed = h.call("GET", path, key);
  EXPECT_EQ(failed.json["status"], "failed");
  EXPECT_EQ(failed.json["error"], "immagine non trovata");
  EXPECT_EQ(h.call("GET", path + "/progress", key).json["summary"], "Fallita: immagine non trovata");

  auto again = h.call("POST", path + "/relaunch", key);
  // A relaunch restarts the lifecycle from creating and clears the error.
  EXPECT_EQ(again.json["status"], "creating");
  EXPECT_TRUE(again.json["error"].is_null());
  // A second relaunch is refused because the session is no longer failed.
  EXPECT_EQ(h.call("POST", path + "/relaunch", key).status, 409);
}

TEST(DevCpSessions, ArchiveTagsBenchAndUsageFollowTheSessionsRules) {
  Harness h;
  const std::string key = h.login();
  auto made = h.call("POST", "/v1/sessions", key, dry_start());
  const std::string path = "/v1/sessions/" + sid(made);
  // Bench results are accepted only while the session is running.
  EXPECT_EQ(h.call("POST", path + "/bench", key, Json{{"decode_tok_s", 50.0}}).status, 409);  // not running yet
  // Ten seconds is past the six-second dry lifecycle, so the session is running and ready.
  h.advance(10);
  EXPECT_EQ(h.call("POST", path + "/archive", key).status, 409);  // still running
  // Tags are trimmed and deduplicated in their first order, so " demo " and "demo" collapse into
  // one.
  auto tags = h.call("PUT", path + "/tags", key, Json{{"tags", {" demo ", "demo", "prova"}}});
  EXPECT_EQ(tags.json["tags"], Json::array({"demo", "prova"}));
  // A 33-character tag is refused.
  EXPECT_EQ(h.call("PUT", path + "/tags", key, Json{{"tags", {std::string(33, 'x')}}}).status, 400);

  h.call("POST", path + "/bench", key, Json{{"prompt_tok_s", 300.0}, {"decode_tok_s", 40.0}, {"source", "chat"}});
  h.call("POST", path + "/bench", key, Json{{"prompt_tok_s", 100.0}, {"decode_tok_s", 60.0}, {"source", "chat"}});
  auto s = h.call("GET", path, key).json;
  EXPECT_EQ(s["bench_n"], 2);
  // The average of the decode rates 40 and 60 is 50.
  EXPECT_EQ(s["decode_tok_s_avg"], 50.0);
  h.call("POST", path + "/usage", key, Json{{"prompt_tokens", 12}, {"completion_tokens", 30}, {"model", "qwen3-8b"}, {"source", "chat"}});
  EXPECT_EQ(h.call("GET", path + "/usage", key).json["completion_tokens"], 30);

  h.call("POST", path + "/stop", key);
  EXPECT_EQ(h.call("POST", path + "/archive", key).json["archived"], true);
  // The one session is now archived, so the unarchived list is empty and the archived list
  // filtered by tag finds it.
  EXPECT_EQ(h.call("GET", "/v1/sessions?archived=false", key).json["sessions"].size(), 0u);
  EXPECT_EQ(h.call("GET", "/v1/sessions?archived=true&tag=prova", key).json["sessions"].size(), 1u);
  // An archived session cannot be relaunched until it is restored.
  EXPECT_EQ(h.call("POST", path + "/relaunch", key).status, 409);  // archived
  EXPECT_EQ(h.call("POST", path + "/restore", key).json["archived"], false);
  // The reconcile call is expected to report one ended session.
  EXPECT_EQ(h.call("POST", "/v1/sessions/reconcile", key, Json::object()).json["ended"], 1);
}

TEST(DevCpSessions, SeededSessionsStartWhereTheSeedLeftThem) {
  // Both seeded sessions are 7200 s old, far past the lifecycle. The second was stopped 3600 s ago
  // and carries a tag.
  Harness h(R"({"sessions": [
      {"owner": "demo@norva.local", "recipe_id": "qwen3-8b-vast", "age_s": 7200},
      {"owner": "demo@norva.local", "recipe_id": "flux-schnell-vast", "age_s": 7200, "stopped_s_ago": 3600, "tags": ["vecchia"]}]})");
  const std::string key = h.login();
  auto list = h.call("GET", "/v1/sessions", key).json["sessions"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["status"], "stopped");  // newest first
  EXPECT_EQ(list[0]["tags"], Json::array({"vecchia"}));
  EXPECT_EQ(list[1]["status"], "running");
  // A seeded running session is ready at once, with no clock advance needed.
  EXPECT_EQ(list[1]["publish_ready"], true);
  // Seeding a session for an owner with no account makes the Harness constructor throw.
  EXPECT_THROW(Harness(R"({"sessions": [{"owner": "nessuno@example.org", "recipe_id": "qwen3-8b-vast"}]})"), std::runtime_error);
}

// --- the model endpoint ----------------------------------------------------

struct Ready {
  // The login key and the session's model base path "/m/<id>/v1".
  std::string key, base;
};

// Logs in, starts a dry run of the recipe and advances 10 s, past the six-second dry lifecycle, so
// the endpoint can serve. The TTS recipe also gets speech_license_accepted, without which its
// start is refused.
Ready ready_session(Harness& h, const std::string& recipe) {
  const std::string key = h.login();
  auto made = h.call("POST", "/v1/sessions", key,
                     recipe == "qwen3-tts-1.7b-vast" ? with(dry_start(recipe), {{"speech_license_accepted", true}})
                                                     : dry_start(recipe));
  EXPECT_EQ(made.status, 201) << made.raw.body;
  h.advance(10);
  return {key, "/m/" + sid(made) + "/v1"};
}

// Scans each streamed chunk for "data: " payloads that end at a blank line; 6 is the length of
// "data: ". "[DONE]" sets *done and every other payload is parsed as JSON. A payload without the
// closing blank line takes the rest of its chunk and ends that chunk's scan.
std::vector<Json> events(const HttpResponse& res, bool* done) {
  std::vector<Json> out;
  *done = false;
  for (const StreamChunk& c : res.stream) {
    size_t at = 0;
    while ((at = c.data.find("data: ", at)) != std::string::npos) {
      const size_t end = c.data.find("\n\n", at);
      const std::string payload = c.data.substr(at + 6, end - at - 6);
      if (payload == "[DONE]") *done = true;
      else out.push_back(Json::parse(payload));
      at = end;
    }
  }
  return out;
}

TEST(DevCpModel, ChatStreamsReasoningThenContentWithUsageTimingsAndDone) {
  Harness h;
  auto r = ready_session(h, "qwen3-8b-vast");
  const Json ask = {{"model", "qwen3-8b"},
                    {"messages", {{{"role", "user"}, {"content", "Spiegami il tunnel in breve"}}}},
                    {"max_tokens", 512},
                    {"stream", true},
                    {"enable_thinking", true},
                    {"reasoning_effort", "low"}};
  auto a = h.call("POST", r.base + "/chat/completions", r.key, ask);
  ASSERT_EQ(a.status, 200) << a.raw.body;
  ASSERT_TRUE(a.raw.streamed);
  bool done = false;
  auto evs = events(a.raw, &done);
  EXPECT_TRUE(done);
  std::string reasoning, content;
  bool content_started = false, reasoning_after_content = false;
  for (const Json& e : evs) {
    // Events with no choices are skipped here; the checks below read the last event's usage and
    // timings.
    if (e["choices"].empty()) continue;
    const Json& d = e["choices"][0]["delta"];
    if (d.contains("reasoning_content")) {
      reasoning += d["reasoning_content"].get<std::string>();
      // The flag latches once any reasoning arrives after non-empty content, which checks that all
      // reasoning comes before the answer.
      reasoning_after_content = reasoning_after_content || content_started;
    }
    if (d.contains("content") && !d["content"].get<std::string>().empty()) {
      content += d["content"].get<std::string>();
      content_started = true;
    }
  }
  EXPECT_FALSE(reasoning_after_content);
  // The generated answer is expected to quote the user's prompt between guillemets.
  EXPECT_NE(content.find("«Spiegami il tunnel in breve»"), std::string::npos);
  const Json& last = evs.back();
  EXPECT_EQ(last["usage"]["completion_tokens"], last["timings"]["predicted_n"]);
  // The completion count must equal the token count of the reasoning and the content together.
  EXPECT_EQ(last["usage"]["completion_tokens"].get<int>(), count_tokens(reasoning) + count_tokens(content));

  // The same prompt, the same answer.
  auto again = h.call("POST", r.base + "/chat/completions", r.key, with(ask, {{"stream", false}}));
  // Generation is deterministic: the non-streamed answer matches the streamed text piece for
  // piece.
  EXPECT_EQ(again.json["choices"][0]["message"]["content"], content);
  EXPECT_EQ(again.json["choices"][0]["message"]["reasoning_content"], reasoning);

  // Reasoning off: only content. max_tokens cuts the answer.
  auto off = h.call("POST", r.base + "/chat/completions", r.key,
                    with(ask, {{"stream", false}, {"enable_thinking", false}, {"max_tokens", 5}}));
  EXPECT_FALSE(off.json["choices"][0]["message"].contains("reasoning_content"));
  EXPECT_EQ(off.json["choices"][0]["finish_reason"], "length");
  // With max_tokens 5 the answer stops at exactly five tokens, with finish_reason "length".
  EXPECT_EQ(off.json["usage"]["completion_tokens"], 5);
}

TEST(DevCpModel, StreamingPaceAndLengthAreARequestOrSeedOption) {
  // The seed's pace, 1000 tokens/s, applies whenever a request brings no norva_dev override.
  Harness h(R"({"model_server": {"tokens_per_second": 1000}})");
  auto r = ready_session(h, "qwen3-8b-vast");
  const Json ask = {{"model", "qwen3-8b"},
                    {"messages", {{{"role", "user"}, {"content", "benchmark"}}}},
                    {"max_tokens", 4096},
                    {"stream", true},
                    {"enable_thinking", false},
                    {"norva_dev", {{"tokens_per_second", 200}, {"answer_tokens", 4000}}}};
  auto a = h.call("POST", r.base + "/chat/completions", r.key, ask);
  bool done = false;
  auto evs = events(a.raw, &done);
  EXPECT_EQ(evs.back()["usage"]["completion_tokens"], 4000);
  // 4,000 tokens at 200 tokens/s: the last is due 20 s after the first.
  const double first = a.raw.stream[1].at_s;
  EXPECT_NEAR(a.raw.stream.back().at_s - first, 20.0, 0.01);
  // Chunk times must never go backwards.
  for (size_t i = 1; i < a.raw.stream.size(); ++i) ASSERT_GE(a.raw.stream[i].at_s, a.raw.stream[i - 1].at_s);

  // Setting norva_dev to null drops the override, so the seed's 1000 tokens/s sets the pace.
  auto seeded = h.call("POST", r.base + "/chat/completions", r.key, with(ask, {{"norva_dev", nullptr}}));
  const auto& s = seeded.raw.stream;
  // At 1000 tokens/s the span is one millisecond for each chunk counted, here the stream's size
  // minus four.
  EXPECT_NEAR(s[s.size() - 1].at_s - s[1].at_s, static_cast<double>(s.size() - 4) / 1000.0, 0.01);
}

TEST(DevCpModel, TheEndpointChecksKeyModelKindAndReadiness) {
  Harness h;
  auto r = ready_session(h, "qwen3-8b-vast");
  const Json ask = {{"model", "qwen3-8b"}, {"messages", {{{"role", "user"}, {"content", "ciao"}}}}};
  // The hard-coded id 1 is valid because this harness holds only the one session.
  const std::string tunnel = h.call("GET", "/v1/sessions/1", r.key).json["tunnel_token"];
  // The session's tunnel token is accepted in place of the user's key.
  EXPECT_EQ(h.call("POST", r.base + "/chat/completions", tunnel, ask).status, 200);
  EXPECT_EQ(h.call("POST", r.base + "/chat/completions", "", ask).status, 401);
  // A key of another user gets 401 here, not 404.
  EXPECT_EQ(h.call("POST", r.base + "/chat/completions", h.call("POST", "/v1/bootstrap").json["api_key"], ask).status, 401);
  EXPECT_EQ(h.call("POST", r.base + "/chat/completions", r.key, with(ask, {{"model", "altro"}})).status, 404);
  EXPECT_EQ(h.call("POST", r.base + "/chat/completions", r.key, with(ask, {{"messages", Json::array()}})).status, 400);
  // A chat session refuses the image route with 400.
  EXPECT_EQ(h.call("POST", r.base + "/images/generations", r.key, Json{{"model", "qwen3-8b"}, {"prompt", "x"}}).status, 400);
  auto models = h.call("GET", r.base + "/models", r.key);
  EXPECT_EQ(models.json["data"][0]["id"], "qwen3-8b");

  h.call("POST", "/v1/sessions/1/stop", r.key);
  auto gone = h.call("POST", r.base + "/chat/completions", r.key, ask);
  // Once stopped, the endpoint answers 503 with a machine-readable code instead of 404.
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(gone.json["error"]["code"], "session_not_ready");
}

TEST(DevCpModel, ImageSpeechAndVideoSessionsAnswerInTheirOwnFormats) {
  Harness h;
  auto img = ready_session(h, "flux-schnell-vast");
  auto pic = h.call("POST", img.base + "/images/generations", img.key,
                    Json{{"model", "flux-schnell"}, {"prompt", "un faro"}, {"size", "256x128"}, {"n", 1}, {"num_inference_steps", 12}});
  ASSERT_EQ(pic.status, 200) << pic.raw.body;
  EXPECT_EQ(pic.json["data"][0]["mime_type"], "image/png");
  const std::string png = *crypto::base64_decode(pic.json["data"][0]["b64_json"].get<std::string>());
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // In a PNG, bytes 16 to 23 are the IHDR width and height as big-endian 32-bit numbers: 0x100 =
  // 256 and 0x80 = 128.
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\1\0\0\0\0\x80", 8));  // 256 x 128
  EXPECT_EQ(h.call("POST", img.base + "/images/generations", img.key,
                   Json{{"model", "flux-schnell"}, {"prompt", "x"}, {"size", "5000x5000"}})
                .status,
            400);

  // Each kind gets its own Harness, so each ready session is again id 1 on a fresh clock.
  Harness h2;
  auto tts = ready_session(h2, "qwen3-tts-1.7b-vast");
  auto wav = h2.call("POST", tts.base + "/audio/speech", tts.key, Json{{"model", "qwen3-tts"}, {"input", "Buongiorno"}, {"voice", "Vivian"}});
  ASSERT_EQ(wav.status, 200);
  EXPECT_EQ(wav.raw.content_type, "audio/wav");
  EXPECT_EQ(wav.raw.body.substr(0, 4), "RIFF");
  EXPECT_EQ(h2.call("POST", tts.base + "/audio/speech", tts.key,
                    Json{{"model", "qwen3-tts"}, {"input", "x"}, {"response_format", "mp3"}})
                .status,
            400);

  Harness h3;
  auto vid = ready_session(h3, "wan-t2v-vast");
  auto none = h3.call("POST", vid.base + "/videos/generations", vid.key, Json{{"model", "wan-t2v"}, {"prompt", "onde"}, {"n", 1}});
  // With no video_file configured, video generation answers 501 and names the missing setting.
  EXPECT_EQ(none.status, 501);
  EXPECT_NE(none.json["error"]["message"].get<std::string>().find("video_file"), std::string::npos);

  norva::test::TempDir dir;
  std::ofstream(dir.path() / "clip.mp4", std::ios::binary) << "not really a video";
  Harness h4(R"({"model_server": {"video_file": ")" + (dir.path() / "clip.mp4").string() + "\"}}");
  auto vid4 = ready_session(h4, "wan-t2v-vast");
  auto clip = h4.call("POST", vid4.base + "/videos/generations", vid4.key, Json{{"model", "wan-t2v"}, {"prompt", "onde"}});
  ASSERT_EQ(clip.status, 200);
  EXPECT_EQ(clip.json["data"][0]["mime_type"], "video/mp4");
  // With video_file seeded, the endpoint returns that file's bytes unchanged, base64-encoded.
  EXPECT_EQ(*crypto::base64_decode(clip.json["data"][0]["b64_json"].get<std::string>()), "not really a video");
}

TEST(DevCpModel, AnApplicationSessionHasAnAddressInsteadOfAModelEndpoint) {
  Harness h;
  auto r = ready_session(h, "open-webui-vast");
  auto s = h.call("GET", "/v1/sessions/1", r.key).json;
  EXPECT_EQ(s["kind"], "application");
  // An application session is never publish_ready and has no model upstream.
  EXPECT_FALSE(s["publish_ready"]);
  EXPECT_TRUE(s["proxy_upstream"].is_null());
  const std::string url = s["application_url"];
  // The request is rebuilt from the "/apps/" part of the URL, with the token read from after
  // "token=".
  const std::string target = url.substr(url.find("/apps/"));
  const std::string token = target.substr(target.find("token=") + 6);
  // The page is fetched with no API key; the token in the query alone grants access.
  Answer page = h.call("GET", target.substr(0, target.find('?')) + "?token=" + token);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.raw.body.find("Open WebUI"), std::string::npos);
  // A wrong token is answered as not found.
  EXPECT_EQ(h.call("GET", target.substr(0, target.find('?')) + "?token=sbagliato").status, 404);
}

}  // namespace
}  // namespace norva::devcp
