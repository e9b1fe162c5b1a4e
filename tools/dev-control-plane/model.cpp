// The OpenAI-compatible model endpoint of a running session, served by the
// stand-in itself at <base>/m/<session id>/v1 (the session's proxy_upstream).
// Answers are built from the request, no weights involved.
#include <algorithm>
#include <cmath>
#include <fstream>

#include "crypto/base64.hpp"
#include "media.hpp"
#include "state.hpp"

namespace norva::devcp {

namespace {

// Upper bound on the sample video file returned by `videos`: 64 MiB.
constexpr size_t kMaxVideoBytes = 64u << 20;

// Errors use the `{"error": {message, type, code}}` shape that OpenAI clients parse.
HttpResponse model_error(int status, const std::string& message, const std::string& type, const std::string& code) {
  Json err = {{"message", message}, {"type", type}, {"code", code}};
  return json_response({{"error", err}}, status);
}

long long unix_seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The session behind the route, ready to answer, or the error to send.
std::optional<HttpResponse> not_serving(Ctx& c, Session*& out, const char* wanted_kind, const char* use_instead) {
  // Requires `c.model_session` to name an existing session, otherwise `at` throws. advance()
  // brings the session's status up to date before it is checked.
  Session& s = c.s.sessions.at(*c.model_session);
  c.s.advance(s);
  // `out` is set even when an error is returned.
  out = &s;
  if (s.status != "running" || !s.publish_ready)
    return model_error(503, "la sessione #" + std::to_string(s.id) + " non è pronta (" + s.status + ")", "server_error",
                       "session_not_ready");
  // A null `wanted_kind` skips the kind check, as the model list does for any kind.
  if (wanted_kind && s.kind != wanted_kind)
    return model_error(400, "questa sessione serve un modello " + s.kind + ": usa " + use_instead,
                       "invalid_request_error", "wrong_endpoint");
  return std::nullopt;
}

std::optional<HttpResponse> wrong_model(const Ctx& c, const Session& s) {
  auto it = c.body.find("model");
  // A missing or empty model gets 400, and a model other than the session's alias gets 404. The
  // echoed name is cut to 100 characters.
  if (it == c.body.end() || !it->is_string() || it->get<std::string>().empty())
    return model_error(400, "`model` mancante", "invalid_request_error", "missing_model");
  if (it->get<std::string>() != s.alias)
    return model_error(404, "il modello `" + it->get<std::string>().substr(0, 100) + "` non esiste: questa sessione serve `" +
                                s.alias + "`",
                       "invalid_request_error", "model_not_found");
  return std::nullopt;
}

// The kind-to-path mapping is used only in the wrong-endpoint hint. Any kind not listed falls back
// to chat.
const char* endpoint_for(const std::string& kind) {
  if (kind == "image") return "/v1/images/generations";
  if (kind == "video") return "/v1/videos/generations";
  if (kind == "speech") return "/v1/audio/speech";
  return "/v1/chat/completions";
}

// Lists exactly one model, the session's alias, once the session is serving.
HttpResponse models(Ctx& c) {
  Session* s = nullptr;
  if (auto err = not_serving(c, s, nullptr, "")) return *err;
  Json m = {{"id", s->alias}, {"object", "model"}, {"created", unix_seconds(s->created_at)}, {"owned_by", "norva-dev-cp"}};
  return json_response({{"object", "list"}, {"data", Json::array({m})}});
}

// Accepts a plain string or an array of parts. Only `type: "text"` parts with string text are
// kept, joined by newlines. Null content gives an empty string.
std::string message_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const Json& part : content) {
      if (part.is_object() && part.value("type", Json("")) == "text" && part.contains("text") && part["text"].is_string()) {
        if (!out.empty()) out += "\n";
        out += part["text"].get<std::string>();
      }
    }
  }
  return out;
}

// One server-sent event: `data: <json>` followed by a blank line.
std::string chunk(const std::string& id, long long created, const std::string& model, const Json& delta,
                  const Json& finish_reason) {
  Json choice = {{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}};
  Json j = {{"id", id}, {"object", "chat.completion.chunk"}, {"created", created}, {"model", model},
            {"choices", Json::array({choice})}};
  return "data: " + j.dump() + "\n\n";
}

HttpResponse chat(Ctx& c) {
  Session* s = nullptr;
  // The session's own kind is looked up for the hint, so a non-text session is pointed to its
  // proper path.
  if (auto err = not_serving(c, s, "text", endpoint_for(c.s.sessions.at(*c.model_session).kind))) return *err;
  if (auto err = wrong_model(c, *s)) return *err;
  const Json& b = c.body;
  auto bad = [](const std::string& m) { return model_error(400, m, "invalid_request_error", "invalid_request"); };

  auto messages = b.find("messages");
  if (messages == b.end() || !messages->is_array() || messages->empty() || messages->size() > 512)
    return bad("`messages` deve essere un array da 1 a 512 messaggi");
  std::string prompt;
  int prompt_tokens = 0;
  // The prompt is the text of the last user message. Each message counts its words plus 4: "ciao"
  // and "come stai" give 5 + 6 = 11.
  for (const Json& m : *messages) {
    if (!m.is_object() || !m.contains("role") || !m["role"].is_string()) return bad("ogni messaggio serve di `role` e `content`");
    const std::string role = m["role"].get<std::string>();
    if (role != "system" && role != "user" && role != "assistant" && role != "tool" && role != "developer")
      return bad("ruolo sconosciuto: " + role.substr(0, 40));
    // Content may be null only for assistant messages, such as tool-call turns.
    const Json content = m.value("content", Json());
    if (!content.is_string() && !content.is_array() && !(content.is_null() && role == "assistant"))
      return bad("`content` deve essere un testo o un array di parti");
    const std::string text = message_text(content);
    prompt_tokens += count_tokens(text) + 4;
    if (role == "user") prompt = text;
  }

  // max_completion_tokens is read only when max_tokens is absent. Both accept 1 to 131072.
  auto max_tokens = opt_integer(b, "max_tokens", 1, 131072);
  if (!max_tokens) return bad(max_tokens.error());
  if (!*max_tokens) {
    max_tokens = opt_integer(b, "max_completion_tokens", 1, 131072);
    if (!max_tokens) return bad(max_tokens.error());
  }
  auto stream = opt_bool(b, "stream");
  if (!stream) return bad(stream.error());
  auto thinking = opt_bool(b, "enable_thinking");
  if (!thinking) return bad(thinking.error());
  std::optional<bool> template_thinking;
  if (auto kw = b.find("chat_template_kwargs"); kw != b.end() && !kw->is_null()) {
    if (!kw->is_object()) return bad("`chat_template_kwargs` deve essere un oggetto");
    auto t = opt_bool(*kw, "enable_thinking");
    if (!t) return bad(t.error());
    template_thinking = *t;
  }
  auto effort = opt_string(b, "reasoning_effort", 20);
  if (!effort) return bad(effort.error());
  // Reasoning is 16 tokens when no effort is given, 8 for low, 32 for high.
  int reasoning = 16;
  if (*effort) {
    if (**effort == "low") reasoning = 8;
    else if (**effort == "medium") reasoning = 16;
    else if (**effort == "high") reasoning = 32;
    else return bad("`reasoning_effort` deve essere low, medium o high");
  }
  // Reasoning is dropped only when either flag is explicitly false. An absent flag leaves it on.
  if (*thinking == false || template_thinking == false) reasoning = 0;

  // Pace and length: the seed's, or the request's own `norva_dev` member.
  double tps = c.s.seed.model_server.tokens_per_second;
  int answer_tokens = c.s.seed.model_server.answer_tokens;
  if (auto dev = b.find("norva_dev"); dev != b.end() && !dev->is_null()) {
    if (!dev->is_object()) return bad("`norva_dev` deve essere un oggetto");
    // A tokens_per_second of 0 turns pacing off. An answer_tokens of 0 means the natural length,
    // as in ChatAsk.
    auto t = opt_number(*dev, "tokens_per_second", 0, 1e6);
    if (!t) return bad(t.error());
    auto n = opt_integer(*dev, "answer_tokens", 0, 100000);
    if (!n) return bad(n.error());
    if (*t) tps = **t;
    if (*n) answer_tokens = static_cast<int>(**n);
  }

  ChatAsk ask;
  ask.prompt = prompt;
  ask.alias = s->alias;
  ask.reasoning_tokens = reasoning;
  ask.answer_tokens = answer_tokens;
  if (*max_tokens) ask.max_tokens = static_cast<int>(**max_tokens);
  const ChatPlan plan = plan_chat(ask);

  const int completion = static_cast<int>(plan.reasoning.size() + plan.content.size());
  // Prompt time is 20 ms plus 0.5 ms per token. For 11 tokens that is 25.5 ms, or about 431
  // tokens/s. Generation time is completion / tps, so 40 tokens at 20 tps is 2000 ms. With no
  // pacing it is 0.
  const double prompt_ms = 20.0 + prompt_tokens * 0.5;
  const double predicted_ms = tps > 0 ? completion / tps * 1000.0 : 0.0;
  Json usage = {{"prompt_tokens", prompt_tokens}, {"completion_tokens", completion},
                {"total_tokens", prompt_tokens + completion}};
  Json timings = {{"prompt_n", prompt_tokens},
                  {"prompt_ms", prompt_ms},
                  {"prompt_per_second", prompt_tokens / (prompt_ms / 1000.0)},
                  {"predicted_n", completion},
                  {"predicted_ms", predicted_ms},
                  {"predicted_per_second", tps > 0 ? tps : 0.0}};
  // The id carries the session id plus a random suffix, so it differs on every call even for
  // identical requests.
  const std::string id = "chatcmpl-" + std::to_string(s->id) + "-" + random_hex(6);
  const long long created = unix_seconds(c.now);

  // The non-streamed reply joins the tokens. reasoning_content is present only when reasoning is
  // non-empty.
  if (!stream->value_or(false)) {
    std::string reasoning_text, content_text;
    for (const auto& t : plan.reasoning) reasoning_text += t;
    for (const auto& t : plan.content) content_text += t;
    Json message = {{"role", "assistant"}, {"content", content_text}};
    if (!reasoning_text.empty()) message["reasoning_content"] = reasoning_text;
    Json choice = {{"index", 0}, {"message", message}, {"finish_reason", plan.finish_reason}};
    return json_response({{"id", id},
                          {"object", "chat.completion"},
                          {"created", created},
                          {"model", s->alias},
                          {"choices", Json::array({choice})},
                          {"usage", usage},
                          {"timings", timings}});
  }

  HttpResponse res;
  res.content_type = "text/event-stream";
  res.headers.emplace_back("Cache-Control", "no-store");
  res.streamed = true;
  const double start = prompt_ms / 1000.0;
  // Each event is paired with its offset in seconds. Token i is due at prompt_ms/1000 + i/tps:
  // with 25.5 ms and 20 tps, token 0 at 0.0255 s and token 1 at 0.0755 s. Without pacing every
  // offset is 0.
  auto due = [&](size_t i) { return tps > 0 ? start + static_cast<double>(i) / tps : 0.0; };
  // The first event announces the assistant role with empty content, at offset 0.
  res.stream.push_back({0, chunk(id, created, s->alias, {{"role", "assistant"}, {"content", ""}}, nullptr)});
  size_t n = 0;
  for (const auto& t : plan.reasoning) res.stream.push_back({due(n++), chunk(id, created, s->alias, {{"reasoning_content", t}}, nullptr)});
  for (const auto& t : plan.content) res.stream.push_back({due(n++), chunk(id, created, s->alias, {{"content", t}}, nullptr)});
  // The finish event comes one token interval after the last token. The usage event and [DONE]
  // share that time.
  const double end = due(n);
  res.stream.push_back({end, chunk(id, created, s->alias, Json::object(), plan.finish_reason)});
  // Usage is sent in a last chunk with an empty choices array, after the finish_reason chunk.
  Json last = {{"id", id},           {"object", "chat.completion.chunk"}, {"created", created}, {"model", s->alias},
               {"choices", Json::array()}, {"usage", usage},                  {"timings", timings}};
  res.stream.push_back({end, "data: " + last.dump() + "\n\n"});
  res.stream.push_back({end, "data: [DONE]\n\n"});
  return res;
}

// Drawing and reading files take a while: these two handlers hold the state
// lock only while they look at the session.
HttpResponse images(Ctx& c) {
  // The route is registered without the automatic lock, so the handler takes the state mutex
  // itself.
  std::unique_lock lock(c.s.mutex);
  Session* s = nullptr;
  if (auto err = not_serving(c, s, "image", endpoint_for(c.s.sessions.at(*c.model_session).kind))) return *err;
  if (auto err = wrong_model(c, *s)) return *err;
  auto bad = [](const std::string& m) { return model_error(400, m, "invalid_request_error", "invalid_request"); };
  auto prompt = req_string(c.body, "prompt", 4000);
  if (!prompt) return bad(prompt.error());
  auto size = opt_string(c.body, "size", 20);
  if (!size) return bad(size.error());
  int width = 1024, height = 1024;
  if (*size) {
    const std::string& text = **size;
    // Strict "WxH" parsing: each side must be consumed whole by stoi. For "512x256", x is 3 and
    // width uses 3 characters. "512x" throws on the empty height.
    const size_t x = text.find('x');
    try {
      if (x == std::string::npos) throw std::invalid_argument("size");
      size_t used = 0;
      width = std::stoi(text.substr(0, x), &used);
      if (used != x) throw std::invalid_argument("size");
      height = std::stoi(text.substr(x + 1), &used);
      if (used != text.size() - x - 1) throw std::invalid_argument("size");
    } catch (const std::exception&) {
      return bad("`size` deve essere LARGHEZZAxALTEZZA, per esempio 1024x1024");
    }
    // Both sides must be 64 to 1024. Without `size` the image is 1024x1024.
    if (width < 64 || width > 1024 || height < 64 || height > 1024) return bad("`size`: lati da 64 a 1024 pixel");
  }
  auto n = opt_integer(c.body, "n", 1, 4);
  if (!n) return bad(n.error());
  auto steps = opt_integer(c.body, "num_inference_steps", 1, 200);
  if (!steps) return bad(steps.error());
  auto format = opt_string(c.body, "response_format", 20);
  if (!format) return bad(format.error());
  if (*format && **format != "b64_json") return bad("solo `response_format` b64_json è disponibile");
  const long long created = unix_seconds(c.now);
  // Everything needed from shared state has been copied by now. Drawing and base64 encoding run
  // without the lock.
  lock.unlock();
  Json data = Json::array();
  for (int64_t i = 0; i < n->value_or(1); ++i) {
    // Image i > 0 is seeded with "prompt#i". The n images differ from each other yet repeat across
    // identical requests.
    const std::string seed_text = i == 0 ? *prompt : *prompt + "#" + std::to_string(i);
    data.push_back({{"b64_json", crypto::base64_encode(draw_png(seed_text, width, height))},
                    {"mime_type", "image/png"},
                    {"revised_prompt", *prompt}});
  }
  return json_response({{"created", created}, {"data", data}});
}

HttpResponse videos(Ctx& c) {
  std::unique_lock lock(c.s.mutex);
  Session* s = nullptr;
  if (auto err = not_serving(c, s, "video", endpoint_for(c.s.sessions.at(*c.model_session).kind))) return *err;
  if (auto err = wrong_model(c, *s)) return *err;
  auto bad = [](const std::string& m) { return model_error(400, m, "invalid_request_error", "invalid_request"); };
  auto prompt = req_string(c.body, "prompt", 4000);
  if (!prompt) return bad(prompt.error());
  auto n = opt_integer(c.body, "n", 1, 1);
  if (!n) return bad(n.error());
  // The path and timestamp are copied while still locked, before the file is read unlocked.
  const std::string file = c.s.seed.model_server.video_file;
  const long long created = unix_seconds(c.now);
  lock.unlock();
  if (file.empty())
    return model_error(501,
                       "generazione video non disponibile nel control plane di sviluppo: indica un video di prova in "
                       "model_server.video_file del seed",
                       "not_implemented", "video_unavailable");
  std::ifstream in(file, std::ios::binary);
  // Reads up to one byte past the cap. If the stream is still good after that, the file is larger
  // than the cap and the size check rejects it.
  std::string bytes(kMaxVideoBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A short read leaves the stream failed, and gcount gives the real length. A missing file reads
  // 0 bytes and gets the 500.
  bytes.resize(in ? bytes.size() : static_cast<size_t>(in.gcount()));
  if (bytes.empty() || bytes.size() > kMaxVideoBytes)
    return model_error(500, "video di prova illeggibile o oltre 64 MiB", "server_error", "video_unreadable");
  // Only the extension picks the MIME type. Anything not ending in .webm is labelled MP4.
  const std::string mime = file.ends_with(".webm") ? "video/webm" : "video/mp4";
  Json item = {{"b64_json", crypto::base64_encode(bytes)}, {"mime_type", mime}, {"revised_prompt", *prompt}};
  return json_response({{"created", created}, {"data", Json::array({item})}});
}

HttpResponse speech(Ctx& c) {
  Session* s = nullptr;
  if (auto err = not_serving(c, s, "speech", endpoint_for(c.s.sessions.at(*c.model_session).kind))) return *err;
  if (auto err = wrong_model(c, *s)) return *err;
  auto bad = [](const std::string& m) { return model_error(400, m, "invalid_request_error", "invalid_request"); };
  // A session whose recipe marks speech as "stt" refuses synthesis. Recipes without a speech
  // object are allowed.
  const Json& sp = s->recipe.contains("speech") && s->recipe["speech"].is_object() ? s->recipe["speech"] : Json::object();
  if (sp.value("kind", Json("")) == "stt") return bad("questa sessione trascrive l'audio: non sintetizza voce");
  auto input = req_string(c.body, "input", 4096);
  if (!input) return bad(input.error());
  auto voice = opt_string(c.body, "voice", 64);
  if (!voice) return bad(voice.error());
  auto format = opt_string(c.body, "response_format", 10);
  if (!format) return bad(format.error());
  const std::string fmt = format->value_or("wav");
  if (fmt != "wav" && fmt != "pcm")
    return bad("formato audio " + fmt + " non disponibile nel control plane di sviluppo: usa wav o pcm");
  auto speed = opt_number(c.body, "speed", 0.25, 4.0);
  if (!speed) return bad(speed.error());
  HttpResponse res;
  res.content_type = fmt == "wav" ? "audio/wav" : "audio/pcm";
  // The voice name is appended after a space, so different voices yield different tone sequences.
  // "pcm" returns the samples without the RIFF header.
  res.body = speak_wav(*input + " " + voice->value_or(""), speed->value_or(1.0), fmt == "wav");
  return res;
}

}  // namespace

void add_model_routes(std::vector<Route>& r) {
  // `lock` defaults to true. The images and videos handlers are registered with false because they
  // take and release the mutex themselves.
  auto add = [&](std::string method, std::string pattern, HttpResponse (*h)(Ctx&), bool lock = true) {
    r.push_back(Route{std::move(method), std::move(pattern), Auth::Model, lock, h});
  };
  add("GET", "/m/{id}/v1/models", models);
  add("POST", "/m/{id}/v1/chat/completions", chat);
  add("POST", "/m/{id}/v1/images/generations", images, false);
  add("POST", "/m/{id}/v1/videos/generations", videos, false);
  add("POST", "/m/{id}/v1/audio/speech", speech);
}

}  // namespace norva::devcp
