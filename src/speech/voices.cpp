#include "speech/voices.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace norva::speech {
namespace {

// kNoConsent and kIdNotAllowed answer validate_install; the others answer a voice read.
constexpr std::string_view kNoConsent = "Accettare esplicitamente la licenza prima del download.";
constexpr std::string_view kIdNotAllowed = "ID voce/modello non consentito.";
constexpr std::string_view kNoContainer = "Container speech assente: avviarlo prima di leggere le voci.";
constexpr std::string_view kNotRunning = "Container speech non in esecuzione: avviarlo prima di leggere le voci.";
constexpr std::string_view kQwenModelLabel = "Modello container Qwen non consentito.";
constexpr std::string_view kReadFailed =
    "Lettura /v1/voices fallita: servizio in avvio, timeout o risposta non valida.";
constexpr std::string_view kBadAnswer = "Risposta /v1/voices non valida o troppo grande.";

// Limits on the answer: at most 64 entries, and 512 bytes for an id, a name or a language.
constexpr size_t kMaxVoices = 64;
constexpr size_t kMaxText = 512;

// http.client neither reads proxy variables nor follows redirects: a 3xx is
// just another status that is not 200.
constexpr std::string_view kScript =
    "import http.client,json,sys\n"
    "c=http.client.HTTPConnection('127.0.0.1',8789,timeout=8)\n"
    "c.request('GET','/v1/voices',headers={'Accept':'application/json'})\n"
    "r=c.getresponse()\n"
    "if r.status!=200: sys.exit('voices unavailable')\n"
    "b=r.read(65537)\n"
    "if len(b)>65536: sys.exit('voices too large')\n"
    "sys.stdout.write(json.dumps(json.loads(b),separators=(',',':'),ensure_ascii=True)+'\\n')\n";

// Only these two are accepted as a Qwen container's model label, both before the exec and when
// checking the answer.
bool qwen_model(std::string_view m) { return m == kQwenModelLarge || m == kQwenModelSmall; }

// Only ASCII letters, digits, '-', '.' and '_'; any byte of 0x80 or more rules the id out.
bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// No C0 or C1 control character (checked on code points of valid UTF-8).
bool no_controls(std::string_view s) {
  // Tab (0x09) and DEL fail on their own byte, and "\xc2\x85" fails at C2 through the look-ahead.
  // Other multibyte sequences pass, because all their bytes are 0x80 or more.
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (b == 0xc2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return false;
    }
  }
  return true;
}

bool short_text(const Json& v) {
  // get_ref throws unless v holds a string, so callers check is_string first. The 512 limit counts
  // bytes, not characters.
  const auto& s = v.get_ref<const std::string&>();
  return s.size() <= kMaxText && no_controls(s);
}

}  // namespace

Json to_json(const VoiceList& list) {
  Json j = Json::object();
  j["model"] = list.model;
  Json voices = Json::array();
  for (const auto& v : list.voices) voices.push_back(to_json(v));
  j["voices"] = std::move(voices);
  return j;
}

// Consent is checked before the allow-list, so a request without consent fails with kNoConsent
// even for an unknown id.
Status validate_install(bool model, std::string_view id, bool consent) {
  if (!consent) return fail(std::string(kNoConsent));
  // model selects the Qwen model list, otherwise the Piper voice list; the match is exact and
  // case-sensitive.
  const bool allowed = model ? std::find(std::begin(kQwenModels), std::end(kQwenModels), id) != std::end(kQwenModels)
                             : std::find(std::begin(kPiperVoices), std::end(kPiperVoices), id) != std::end(kPiperVoices);
  if (!allowed) return fail(std::string(kIdNotAllowed));
  return {};
}

std::string_view voice_read_script() { return kScript; }

Result<std::vector<std::string>> voices_args(const Container& c, Backend backend) {
  // The container must be ours and running, and on Qwen labelled with one of the two models,
  // before anything runs in it.
  if (auto owned = c.owned(backend); !owned) return fail(owned.error());
  if (!c.running) return fail(std::string(kNotRunning));
  if (backend == Backend::Qwen3Tts && (!c.model || !qwen_model(*c.model))) return fail(std::string(kQwenModelLabel));
  // The script is a single python -c argument run inside the container. It asks the service's own
  // loopback port 8789 with an 8 s timeout, reads up to 65537 bytes to detect more than 65536, and
  // prints the JSON again compact and ASCII-only.
  return std::vector<std::string>{"exec", c.id, "python", "-c", std::string(kScript)};
}

Result<VoiceList> parse_voices(std::string_view output, Backend backend, const std::optional<std::string>& model_label) {
  auto bad = [] { return fail(std::string(kBadAnswer)); };
  // Checked before parsing, so an oversized output is refused unparsed.
  if (output.size() > docker::kOutputLimit) return bad();
  Json j = parse_json(output);
  if (j.is_discarded() || !j.is_object()) return bad();

  // The model the answer must name: "piper" on Piper, the container's own label on Qwen. A
  // container labelled kQwenModelSmall must answer with exactly that name.
  std::string expected = "piper";
  if (backend == Backend::Qwen3Tts) {
    if (!model_label || !qwen_model(*model_label)) return bad();
    expected = *model_label;
  }
  auto model = j.find("model");
  if (model == j.end() || !model->is_string() || model->get_ref<const std::string&>() != expected) return bad();

  // Piper lists under "voices" and Qwen under "data"; more than 64 entries fails the whole answer.
  auto list = j.find(backend == Backend::Piper ? "voices" : "data");
  if (list == j.end() || !list->is_array() || list->size() > kMaxVoices) return bad();

  VoiceList out;
  out.model = expected;
  for (const Json& e : *list) {
    if (!e.is_object()) return bad();
    auto id = e.find("id");
    if (id == e.end() || !id->is_string()) return bad();
    const auto& id_text = id->get_ref<const std::string&>();
    // An empty id, one over 512 bytes, or one with a character outside id_char rejects the whole
    // answer, not just this entry.
    if (id_text.empty() || id_text.size() > kMaxText || !std::all_of(id_text.begin(), id_text.end(), id_char))
      return bad();

    VoiceStatus v;
    v.id = id_text;
    auto installed = e.find("installed");
    // installed may be left out only on Qwen; each Piper voice must state it as a boolean.
    if (installed != e.end()) {
      if (!installed->is_boolean()) return bad();
      v.installed = installed->get<bool>();
    } else if (backend == Backend::Qwen3Tts) {
      v.installed = true;  // a model's voices come with the model
    } else {
      return bad();
    }
    // The name defaults to the id. A given name must be a string of at most 512 bytes with no
    // control characters.
    v.name = id_text;
    if (auto name = e.find("name"); name != e.end()) {
      if (!name->is_string() || !short_text(*name)) return bad();
      v.name = name->get<std::string>();
    }
    if (auto language = e.find("language"); language != e.end()) {
      if (!language->is_string() || !short_text(*language)) return bad();
      v.language = language->get<std::string>();
    }
    out.voices.push_back(std::move(v));
  }
  return out;
}

Result<VoiceList> read_voices(const DockerSite& site, Backend backend) {
  // Found by the backend's fixed container name and proven to be this backend's; only then is an
  // absence reported as kNoContainer.
  auto c = container(site, backend, info(backend).container);
  if (!c) return fail(c.error());
  if (!*c) return fail(std::string(kNoContainer));
  auto args = voices_args(**c, backend);
  if (!args) return fail(args.error());
  docker::Invocation inv = site.docker.command();
  inv.args.insert(inv.args.end(), args->begin(), args->end());
  // Runs through the mutation runner with the voice timeout; a failed exec returns its error and
  // nothing is parsed.
  auto out = site.mutations.execute(inv, site.options.voices_timeout, true, kReadFailed, false);
  if (!out) return fail(out.error());
  // The answer is checked against the model label of this same container.
  return parse_voices(*out, backend, (*c)->model);
}

}  // namespace norva::speech
