/*
 * Turns the page's JSON into a LocalApplicationConfig and then validates it into the ordered VSA_
 * environment for the container. parse_config checks only shape and types and refuses unknown
 * keys. runtime_env applies the content rules: app id, port, key and field limits, and the H3
 * licence. It calls endpoint_url to vet and normalise each base URL. Field limits are counted in
 * Unicode code points through code_points. API keys are the exception: they are counted in bytes
 * and restricted to printable ASCII.
 */
#include "local_apps/config.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "core/text.hpp"
#include "shell/args.hpp"
#include "url/url.hpp"

namespace norva::local_apps {
namespace {

constexpr std::string_view kAppNotAllowed = "Applicazione locale non consentita: solo video-sales-agent.";
constexpr std::string_view kPortZero = "La porta locale deve essere compresa tra 1 e 65535.";
constexpr std::string_view kBadApiKey = "API key non valida: massimo 16384 caratteri ASCII stampabili.";
constexpr std::string_view kBadField =
    "Configurazione endpoint non valida: massimo 512 caratteri, senza controlli o credenziali nei campi non segreti.";
constexpr std::string_view kH3License = "Confermare esplicitamente la licenza H3 prima dell'avvio.";
constexpr std::string_view kEmptyModel = "Specificare il modello per ogni endpoint.";
constexpr std::string_view kBadEndpoint =
    "Endpoint non valido: usare HTTPS oppure HTTP su loopback/host.docker.internal, senza credenziali, query o "
    "fragment.";
constexpr std::string_view kEmptyVoice = "La voce TTS deve essere non vuota oppure omessa.";

// Counted in code points, so a 512-character value can take far more bytes.
constexpr size_t kMaxField = 512;
constexpr size_t kMaxApiKey = 16384;
constexpr std::string_view kDockerHostAlias = "host.docker.internal";

// --- text in code points ------------------------------------------------------------

// The code points of valid UTF-8, nullopt otherwise.
std::optional<std::vector<uint32_t>> code_points(std::string_view s) {
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx three and
    // 11110xxx four. Any other lead byte, such as a stray continuation byte, makes len 0 and
    // rejects the text. For example, "é" is C3 A9. C3>>5 is 6, so len is 2 and cp starts as 0x03.
    // The continuation byte then gives (0x03<<6)|0x29 = 0xE9.
    size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the string fails the whole decode instead of being dropped.
    if (len == 0 || i + len > s.size()) return std::nullopt;
    uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      // Each continuation byte must have the form 10xxxxxx and contributes six bits.
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Unicode White_Space.
bool is_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool api_key_ok(const std::string& key) {
  // The limit is on bytes. The range 32..126 excludes controls, DEL and every non-ASCII byte, so
  // UTF-8 text in a key is refused.
  return key.size() <= kMaxApiKey &&
         std::all_of(key.begin(), key.end(), [](char c) { return c >= 32 && c <= 126; });
}

// Refuses a non-secret value that is not valid UTF-8, is longer than 512 code points, holds a C0
// control, or contains any of the three API keys. A key pasted into a URL, model or voice is
// therefore refused instead of being exported under a non-secret name.
bool field_ok(const std::string& value, const std::array<const std::string*, 3>& keys) {
  auto cps = code_points(value);
  if (!cps || cps->size() > kMaxField) return false;
  if (std::any_of(cps->begin(), cps->end(), [](uint32_t cp) { return cp < 32; })) return false;
  for (const std::string* key : keys)
    if (!key->empty() && value.find(*key) != std::string::npos) return false;
  return true;
}

// The video model is an H3 model when "h3" is one of its alphanumeric pieces.
bool is_h3_model(std::string_view model) {
  // Every non-alphanumeric byte acts as a separator, and ASCII letters are lowercased.
  // "Org/H3-large" gives the pieces org, h3 and large, so it matches. "h30" and "mh3" do not
  // match.
  std::string piece;
  auto done = [&] { return piece == "h3"; };
  for (char c : model) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      piece += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else {
      // A piece is compared only when a separator ends it. The last piece is compared after the
      // loop.
      if (done()) return true;
      piece.clear();
    }
  }
  return done();
}

// '%' is not allowed, so percent-encoded paths are refused.
bool url_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/';
}

bool loopback(const url::Host& h) {
  switch (h.kind) {
    case url::HostKind::domain: return h.name == "localhost";
    case url::HostKind::ipv4: return (h.ipv4 >> 24) == 127;
    // Only ::1 counts as IPv6 loopback.
    case url::HostKind::ipv6: return h.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    default: return false;
  }
}

// --- reading the argument ---------------------------------------------------------

std::string unknown_field(const std::string& key, std::span<const std::string_view> fields) {
  // For key foo and fields a, b the result is: unknown field `foo`, expected one of `a`, `b`.
  std::string m = "unknown field `";
  m.append(key).append("`, expected one of ");
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) m.append(", ");
    m.append("`").append(fields[i]).append("`");
  }
  return m;
}

std::optional<std::string> check_fields(const Json& obj, std::span<const std::string_view> fields) {
  // Only the first unknown key met is reported.
  for (const auto& [key, value] : obj.items()) {
    if (std::find(fields.begin(), fields.end(), key) == fields.end()) return unknown_field(key, fields);
  }
  return std::nullopt;
}

// Returns null only when the key is absent. A JSON null is returned as a value, and callers treat
// it as absent only for the optional fields.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Result<EndpointConfig> parse_endpoint(const Json& v) {
  static constexpr std::array<std::string_view, 3> kFields = {"base_url", "model", "api_key"};
  if (!v.is_object()) return fail("invalid type: " + shell::describe_unexpected(v) + ", expected struct EndpointConfig");
  if (auto bad = check_fields(v, kFields)) return fail(*bad);
  EndpointConfig e;
  for (auto [key, out] : {std::pair{"base_url", &e.base_url}, std::pair{"model", &e.model}}) {
    const Json* m = member(v, key);
    if (m == nullptr) return fail(std::string("missing field `") + key + "`");
    auto s = shell::convert::to_string(*m);
    if (!s) return fail(s.error());
    *out = std::move(*s);
  }
  // Absent or null leaves api_key empty. An empty key is skipped by field_ok, but runtime_env
  // still exports it as an empty VSA_*_API_KEY.
  if (const Json* key = member(v, "api_key"); key != nullptr && !key->is_null()) {
    // A key sent with the wrong type is described by its kind only, never its value.
    if (!key->is_string()) return fail(std::string("invalid type: ") + key->type_name() + ", expected a string");
    e.api_key = key->get<std::string>();
  }
  return e;
}

}  // namespace

// Only structure and JSON types are checked here. App id, port zero, lengths, endpoints and the
// licence are left to runtime_env, so a config that parses can still be refused at start.
Result<LocalApplicationConfig> parse_config(const Json& v) {
  static constexpr std::array<std::string_view, 7> kFields = {
      "app_id", "port", "planner", "video", "tts", "tts_voice", "license_confirmed"};
  if (!v.is_object())
    return fail("invalid type: " + shell::describe_unexpected(v) + ", expected struct LocalApplicationConfig");
  if (auto bad = check_fields(v, kFields)) return fail(*bad);
  LocalApplicationConfig c;

  const Json* app_id = member(v, "app_id");
  if (app_id == nullptr) return fail("missing field `app_id`");
  auto id = shell::convert::to_string(*app_id);
  if (!id) return fail(id.error());
  c.app_id = std::move(*id);

  // When the port is absent or null, kDefaultPort is kept.
  if (const Json* port = member(v, "port"); port != nullptr && !port->is_null()) {
    auto p = shell::convert::to_u16(*port);
    if (!p) return fail(p.error());
    c.port = *p;
  }
  // All three endpoints are required. An endpoint's parse error is passed up unchanged, so it does
  // not name which endpoint failed.
  for (auto [key, out] : {std::pair{"planner", &c.planner}, std::pair{"video", &c.video}, std::pair{"tts", &c.tts}}) {
    const Json* m = member(v, key);
    if (m == nullptr) return fail(std::string("missing field `") + key + "`");
    auto e = parse_endpoint(*m);
    if (!e) return fail(e.error());
    *out = std::move(*e);
  }
  if (const Json* voice = member(v, "tts_voice"); voice != nullptr && !voice->is_null()) {
    auto s = shell::convert::to_string(*voice);
    if (!s) return fail(s.error());
    c.tts_voice = std::move(*s);
  }
  // When absent or null, license_confirmed stays false.
  if (const Json* lic = member(v, "license_confirmed"); lic != nullptr && !lic->is_null()) {
    auto b = shell::convert::to_bool(*lic);
    if (!b) return fail(b.error());
    c.license_confirmed = *b;
  }
  return c;
}

// The raw text is screened before url::parse, so spaces, controls, '%' and backslashes are refused
// outright instead of being left to the parser.
Result<std::string> endpoint_url(std::string_view text) {
  auto bad = [] { return fail(std::string(kBadEndpoint)); };

  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return bad();
  const std::string_view after = text.substr(sep + 3);
  const size_t slash = after.find('/');
  const std::string_view authority = after.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : after.substr(slash + 1);
  // An '@' in the authority means userinfo, which is refused before parsing.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return bad();

  auto cps = code_points(text);
  if (!cps || cps->size() > kMaxField) return bad();
  for (uint32_t cp : *cps) {
    // Refuses White_Space, C0 controls, DEL and C1 controls (127..159), '%' and backslash.
    if (is_space(cp) || cp < 32 || (cp >= 127 && cp <= 159) || cp == '%' || cp == '\\') return bad();
  }
  // The path may hold only letters, digits, '-', '.', '_' and '/', with no ".." anywhere, so dot
  // segments cannot climb. '?' and '#' also fail here when they follow a slash.
  if (path.find("..") != std::string_view::npos || !std::all_of(path.begin(), path.end(), url_path_char))
    return bad();

  auto parsed = url::parse(text);
  if (!parsed) return bad();
  url::Url u = std::move(*parsed);
  // These checks run again on the parsed form. That covers a query or fragment written straight
  // after the host, where the path check never saw it.
  if (!u.username.empty() || !u.password.empty() || u.query || u.fragment || !u.host) return bad();
  // An explicit port 0 is refused. With no port, the scheme's default applies.
  if (u.port && *u.port == 0) return bad();

  if (u.scheme == "http") {
    if (loopback(*u.host)) {
      // Inside the container, loopback is the container itself, so loopback http is redirected to
      // host.docker.internal. run_command maps that name to the host gateway. Scheme, port and
      // path are kept.
      u.host = url::Host{url::HostKind::domain, std::string(kDockerHostAlias), 0, {}};
    } else if (!(u.host->kind == url::HostKind::domain && u.host->name == kDockerHostAlias)) {
      return bad();
    }
  } else if (u.scheme != "https") {
    return bad();
  }

  // Serialisation can change the text, for example through the host rewrite, so the result is
  // measured again against the code-point limit.
  std::string out = url::serialize(u);
  auto out_cps = code_points(out);
  if (!out_cps || out_cps->size() > kMaxField) return bad();
  return out;
}

// Stops at the first failure, in this order: app id, port, API keys, non-secret fields, H3
// licence, then model and URL for each endpoint. The output order is fixed. VSA_ENDPOINTS_FROM_ENV
// comes first. Then BASE_URL, MODEL and API_KEY follow for planner, video and tts. The optional
// voice and the licence flag come last.
Result<docker::EnvPairs> runtime_env(const LocalApplicationConfig& c) {
  if (c.app_id != kAppId) return fail(std::string(kAppNotAllowed));
  if (c.port == 0) return fail(std::string(kPortZero));

  // Keys are validated first because field_ok uses them to detect a key copied into another field.
  const std::array<const std::string*, 3> keys = {&c.planner.api_key, &c.video.api_key, &c.tts.api_key};
  for (const std::string* key : keys)
    if (!api_key_ok(*key)) return fail(std::string(kBadApiKey));

  std::vector<const std::string*> fields = {&c.planner.base_url, &c.planner.model, &c.video.base_url,
                                            &c.video.model,      &c.tts.base_url,    &c.tts.model};
  if (c.tts_voice) fields.push_back(&*c.tts_voice);
  for (const std::string* f : fields)
    if (!field_ok(*f, keys)) return fail(std::string(kBadField));

  // Only the video model decides whether the licence is needed, and the check reads the untrimmed
  // model.
  if (is_h3_model(c.video.model) && !c.license_confirmed) return fail(std::string(kH3License));

  docker::EnvPairs env;
  env.emplace_back("VSA_ENDPOINTS_FROM_ENV", "1");
  const std::pair<const char*, const EndpointConfig*> endpoints[] = {
      {"VSA_PLANNER", &c.planner}, {"VSA_VIDEO", &c.video}, {"VSA_TTS", &c.tts}};
  for (const auto& [prefix, e] : endpoints) {
    // A whitespace-only model passes field_ok but is refused here. The container receives the
    // trimmed value.
    std::string model = std::string(text::trim_white_space(e->model));
    if (model.empty()) return fail(std::string(kEmptyModel));
    auto address = endpoint_url(e->base_url);
    if (!address) return fail(address.error());
    env.emplace_back(std::string(prefix) + "_BASE_URL", std::move(*address));
    env.emplace_back(std::string(prefix) + "_MODEL", std::move(model));
    // The key is passed as given, possibly empty. run_command keeps it off the command line.
    env.emplace_back(std::string(prefix) + "_API_KEY", e->api_key);
  }
  if (c.tts_voice) {
    std::string voice = std::string(text::trim_white_space(*c.tts_voice));
    if (voice.empty()) return fail(std::string(kEmptyVoice));
    env.emplace_back("VSA_TTS_VOICE", std::move(voice));
  }
  // Written in every case, as "true" or "false", so the set of names does not depend on the
  // licence.
  env.emplace_back("VSA_H3_LICENSE_CONFIRMED", c.license_confirmed ? "true" : "false");
  return env;
}

}  // namespace norva::local_apps
