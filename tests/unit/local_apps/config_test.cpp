// Validation of the local application's configuration into its VSA_ environment.
#include <gtest/gtest.h>

#include <functional>

#include "local_apps/config.hpp"

namespace norva::local_apps {
namespace {

// A single refusal text is shared by every rejected URL, whatever rule it broke, and tests compare
// it exactly.
const std::string kBadEndpoint =
    "Endpoint non valido: usare HTTPS oppure HTTP su loopback/host.docker.internal, senza credenziali, query o "
    "fragment.";
// Refusal text for the non-secret fields (models, base URLs, voice). It applies when they are too
// long, hold a control character or contain a configured key.
const std::string kBadField =
    "Configurazione endpoint non valida: massimo 512 caratteri, senza controlli o credenziali nei campi non segreti.";

// Baseline that passes every check. The model and voice carry spaces to show trimming, and the
// video key is empty to show that an empty key is exported as is.
LocalApplicationConfig valid() {
  LocalApplicationConfig c;
  c.app_id = "video-sales-agent";
  c.planner = {"http://localhost:11434/v1", " llama3.1:8b ", "sk-planner-123"};
  c.video = {"https://video.example.com/v1", "acme-video", ""};
  c.tts = {"http://127.0.0.1:8880/v1", "kokoro", "tts-key-456"};
  c.tts_voice = " alloy ";
  return c;
}

// Plain http is accepted only for the machine itself: localhost in any case, any 127.x address,
// [::1] and host.docker.internal. All of these are rewritten to host.docker.internal with port and
// path kept, while https passes unchanged for any host. Everything else is refused: userinfo,
// query, fragment, percent escapes, backslashes, dot segments, a colon in the path, port 0,
// spaces, non-ASCII bytes, other schemes and missing parts.
TEST(LocalAppEndpointUrl, HttpsAnywhereHttpOnlyToThisMachine) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  const Case cases[] = {
      {"http://localhost:11434/v1", "http://host.docker.internal:11434/v1"},
      {"http://LOCALHOST:11434/v1", "http://host.docker.internal:11434/v1"},
      {"http://127.0.0.1:8000", "http://host.docker.internal:8000/"},
      {"http://127.10.0.7/v1", "http://host.docker.internal/v1"},
      {"http://[::1]:8080/v1/", "http://host.docker.internal:8080/v1/"},
      {"http://host.docker.internal:9000/v1", "http://host.docker.internal:9000/v1"},
      {"https://api.example.com/v1", "https://api.example.com/v1"},
      {"https://192.168.1.10:8443/openai/v1", "https://192.168.1.10:8443/openai/v1"},
      {"https://localhost/v1", "https://localhost/v1"},
      {"http://192.168.1.10:8000/v1", nullptr},
      {"http://10.0.0.1/v1", nullptr},
      {"http://example.com/v1", nullptr},
      {"http://[::ffff:127.0.0.1]/v1", nullptr},
      {"http://user:pw@localhost/v1", nullptr},
      {"http://user@localhost/v1", nullptr},
      {"http://localhost/v1?key=x", nullptr},
      {"http://localhost:8000?x", nullptr},
      {"http://localhost/v1#frag", nullptr},
      {"http://localhost/v%31", nullptr},
      {"http://localhost\\v1", nullptr},
      {"http://localhost/../v1", nullptr},
      {"http://localhost/v1/..", nullptr},
      {"http://localhost/v1:x", nullptr},
      {"http://localhost:0/v1", nullptr},
      {"http://localhost/v1 ", nullptr},
      {"http://local\xc2\xa0host/v1", nullptr},
      {"ftp://localhost/v1", nullptr},
      {"ws://localhost/v1", nullptr},
      {"localhost:8000/v1", nullptr},
      {"http:///v1", nullptr},
      {"file:///etc/passwd", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto r = endpoint_url(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(r) << c.in << " -> " << (r ? *r : "");
      // error() is read only when the URL really was refused; a wrongly accepted one is reported
      // by the line above.
      if (!r) {
        EXPECT_EQ(r.error(), kBadEndpoint);
      }
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
    }
  }
  // The 18-character prefix plus 480 gives 498 characters and passes. Plus 500 gives 518 and is
  // refused.
  EXPECT_TRUE(endpoint_url("https://a.example/" + std::string(480, 'p')));
  EXPECT_FALSE(endpoint_url("https://a.example/" + std::string(500, 'p')));
}

// runtime_env emits twelve pairs in a fixed order. The padded model and voice arrive trimmed, and
// the localhost planner URL comes back rewritten. The empty video key is still exported, and the
// licence flag defaults to false.
TEST(LocalAppRuntimeEnv, FullListInOrderWithTrimmedValues) {
  auto env = runtime_env(valid());
  ASSERT_TRUE(env) << env.error();
  const docker::EnvPairs expected = {
      {"VSA_ENDPOINTS_FROM_ENV", "1"},
      {"VSA_PLANNER_BASE_URL", "http://host.docker.internal:11434/v1"},
      {"VSA_PLANNER_MODEL", "llama3.1:8b"},
      {"VSA_PLANNER_API_KEY", "sk-planner-123"},
      {"VSA_VIDEO_BASE_URL", "https://video.example.com/v1"},
      {"VSA_VIDEO_MODEL", "acme-video"},
      {"VSA_VIDEO_API_KEY", ""},
      {"VSA_TTS_BASE_URL", "http://host.docker.internal:8880/v1"},
      {"VSA_TTS_MODEL", "kokoro"},
      {"VSA_TTS_API_KEY", "tts-key-456"},
      {"VSA_TTS_VOICE", "alloy"},
      {"VSA_H3_LICENSE_CONFIRMED", "false"},
  };
  EXPECT_EQ(*env, expected);

  // Without a voice the list has 11 pairs and no VSA_TTS_VOICE at all, not an empty one. The
  // licence flag stays last, now true.
  auto c = valid();
  c.tts_voice.reset();
  c.license_confirmed = true;
  auto no_voice = runtime_env(c);
  ASSERT_TRUE(no_voice);
  EXPECT_EQ(no_voice->size(), 11u);
  EXPECT_TRUE(std::none_of(no_voice->begin(), no_voice->end(), [](const auto& p) { return p.first == "VSA_TTS_VOICE"; }));
  EXPECT_EQ(no_voice->back(), (std::pair<std::string, std::string>{"VSA_H3_LICENSE_CONFIRMED", "true"}));
}

// Each case changes the baseline and expects either acceptance or the exact refusal. Where two
// values are wrong, the expected message shows which check runs first.
TEST(LocalAppRuntimeEnv, RefusalsComeInOrderWithTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(LocalApplicationConfig&)> change;
    std::string message;  // empty: accepted
  };
  // API keys must be printable ASCII of at most 16384 characters. No model, base URL or voice may
  // contain any configured key as a substring; an empty key is left out of that check, since it
  // would match every field. Field length counts characters, not bytes.
  const Case cases[] = {
      {"other application", [](auto& c) { c.app_id = "other"; },
       "Applicazione locale non consentita: solo video-sales-agent."},
      {"application id checked before the port",
       [](auto& c) {
         // The app id is compared case-sensitively, and here both it and the port are wrong.
         // Getting the app id message proves the app id is checked first.
         c.app_id = "Video-Sales-Agent";
         c.port = 0;
       },
       "Applicazione locale non consentita: solo video-sales-agent."},
      {"port 0", [](auto& c) { c.port = 0; }, "La porta locale deve essere compresa tra 1 e 65535."},
      {"key with a newline", [](auto& c) { c.video.api_key = "abc\ndef"; },
       "API key non valida: massimo 16384 caratteri ASCII stampabili."},
      {"key with non-ASCII", [](auto& c) { c.video.api_key = "cl\xc3\xa9"; },
       "API key non valida: massimo 16384 caratteri ASCII stampabili."},
      {"key too long", [](auto& c) { c.tts.api_key = std::string(16385, 'k'); },
       "API key non valida: massimo 16384 caratteri ASCII stampabili."},
      {"key at the limit", [](auto& c) { c.tts.api_key = std::string(16384, 'k'); }, ""},
      {"a key inside a model field", [](auto& c) { c.video.model = "acme-sk-planner-123"; }, kBadField},
      {"a key inside a base_url", [](auto& c) { c.video.base_url = "https://x.example/tts-key-456"; }, kBadField},
      {"a key inside the voice", [](auto& c) { c.tts_voice = "sk-planner-123"; }, kBadField},
      {"an empty key is no substring of anything", [](auto& c) { c.planner.api_key = ""; }, ""},
      {"control character in a model", [](auto& c) { c.planner.model = "llama\t3"; }, kBadField},
      {"model of 513 characters", [](auto& c) { c.planner.model = std::string(513, 'm'); }, kBadField},
      {"model of 512 two-byte characters", [](auto& c) { c.planner.model = [] {
         // 512 copies of a two-byte UTF-8 sequence: 1024 bytes but 512 characters, exactly at the
         // limit, whereas 513 ASCII characters fail.
         std::string s;
         for (int i = 0; i < 512; ++i) s += "\xc3\xa9";
         return s;
       }(); },
       ""},
      {"H3 model without the licence", [](auto& c) { c.video.model = "acme-H3-large"; },
       "Confermare esplicitamente la licenza H3 prima dell'avvio."},
      {"H3 after an underscore", [](auto& c) { c.video.model = "H3_turbo"; },
       "Confermare esplicitamente la licenza H3 prima dell'avvio."},
      {"H3 model with the licence",
       [](auto& c) {
         // The same H3 video model passes once the licence is confirmed. The neighbouring cases
         // show the check looks only at the video model, finds H3 after a hyphen or an underscore,
         // and ignores a model ending in h30.
         c.video.model = "acme-H3-large";
         c.license_confirmed = true;
       },
       ""},
      {"h30 is not H3", [](auto& c) { c.video.model = "acme-h30"; }, ""},
      {"H3 only for the video model", [](auto& c) { c.planner.model = "h3"; }, ""},
      {"model of spaces", [](auto& c) { c.tts.model = "   "; }, "Specificare il modello per ogni endpoint."},
      {"model of Unicode spaces", [](auto& c) { c.tts.model = "\xe3\x80\x80"; },
       "Specificare il modello per ogni endpoint."},
      {"LAN over http", [](auto& c) { c.tts.base_url = "http://192.168.1.20:8880/v1"; }, kBadEndpoint},
      {"model checked before the address",
       [](auto& c) {
         // An empty model and a bad scheme together give the model message, so models are checked
         // before addresses. A model made only of spaces, a Unicode space included, counts as
         // empty.
         c.planner.model = "";
         c.planner.base_url = "ftp://x";
       },
       "Specificare il modello per ogni endpoint."},
      {"voice of spaces", [](auto& c) { c.tts_voice = "  "; }, "La voce TTS deve essere non vuota oppure omessa."},
  };
  for (const Case& c : cases) {
    auto config = valid();
    c.change(config);
    auto r = runtime_env(config);
    // An empty message means the change must be accepted.
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.message) << c.name;
    }
  }
}

// parse_config reads JSON strictly. Its defaults are port 8765, no voice and no licence, and an
// api_key that is null or absent becomes an empty string.
TEST(LocalAppConfig, ReaderDescriptionsAndDefaults) {
  Json ok = {{"app_id", "video-sales-agent"},
             {"planner", {{"base_url", "http://localhost/v1"}, {"model", "m"}, {"api_key", "k"}}},
             {"video", {{"base_url", "https://v.example"}, {"model", "v"}}},
             {"tts", {{"base_url", "https://t.example"}, {"model", "t"}, {"api_key", nullptr}}}};
  auto c = parse_config(ok);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->port, 8765);
  EXPECT_FALSE(c->tts_voice);
  EXPECT_FALSE(c->license_confirmed);
  EXPECT_EQ(c->planner.api_key, "k");
  EXPECT_EQ(c->video.api_key, "");

  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string message;
  };
  // Each message names the failing field or type, and unknown keys are refused at both levels with
  // the list of accepted ones. For a key of the wrong type the message says only "number", while
  // port and voice errors echo their value, so a mistyped key never appears in the error.
  const Case cases[] = {
      {"not an object", [](Json& j) { j = "x"; }, "invalid type: string \"x\", expected struct LocalApplicationConfig"},
      {"missing app_id", [](Json& j) { j.erase("app_id"); }, "missing field `app_id`"},
      {"missing tts", [](Json& j) { j.erase("tts"); }, "missing field `tts`"},
      {"unknown key", [](Json& j) { j["extra"] = 1; },
       "unknown field `extra`, expected one of `app_id`, `port`, `planner`, `video`, `tts`, `tts_voice`, "
       "`license_confirmed`"},
      {"unknown endpoint key", [](Json& j) { j["video"]["token"] = "x"; },
       "unknown field `token`, expected one of `base_url`, `model`, `api_key`"},
      {"missing model", [](Json& j) { j["planner"].erase("model"); }, "missing field `model`"},
      {"endpoint not an object", [](Json& j) { j["video"] = Json::array(); },
       "invalid type: sequence, expected struct EndpointConfig"},
      {"port too big", [](Json& j) { j["port"] = 70000; }, "invalid value: integer `70000`, expected u16"},
      {"port negative", [](Json& j) { j["port"] = -1; }, "invalid value: integer `-1`, expected u16"},
      {"voice not text", [](Json& j) { j["tts_voice"] = 3; }, "invalid type: integer `3`, expected a string"},
      {"licence not boolean", [](Json& j) { j["license_confirmed"] = "yes"; },
       "invalid type: string \"yes\", expected a boolean"},
      {"key of the wrong type is not repeated", [](Json& j) { j["tts"]["api_key"] = 123456789; },
       "invalid type: number, expected a string"},
  };
  for (const Case& k : cases) {
    // Each case starts from a fresh copy of the valid JSON.
    Json j = ok;
    k.change(j);
    auto r = parse_config(j);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error(), k.message) << k.name;
  }
}

}  // namespace
}  // namespace norva::local_apps
