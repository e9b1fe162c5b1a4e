// The install allow-list and the voice answer of a running service.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.hpp"
#include "speech/state.hpp"
#include "speech/voices.hpp"
#include "speech_scene.hpp"

namespace norva::speech {
namespace {

using namespace norva::test::speech_scene;

// The one message parse_voices gives for every refused answer, whatever the fault, so the cases
// below compare against it and not against a message per fault.
constexpr const char* kBadAnswer = "Risposta /v1/voices non valida o troppo grande.";

// The first flag picks the list: true checks the id against kQwenModels, false against
// kPiperVoices. The third flag is the licence consent.
TEST(SpeechInstall, ConsentComesBeforeTheAllowList) {
  // Without consent even a listed Piper voice is refused, and the message is about the licence,
  // not the id.
  EXPECT_EQ(validate_install(false, "it_IT-paola-medium", false).error(),
            "Accettare esplicitamente la licenza prima del download.");
  // An unknown id still gets the consent message, so consent is checked before the id is looked
  // up.
  EXPECT_EQ(validate_install(false, "nope", false).error(), "Accettare esplicitamente la licenza prima del download.");
  // Matching is exact: "1.7B" with a capital B is not in the Qwen list.
  EXPECT_EQ(validate_install(true, "qwen3-tts-customvoice-1.7B", true).error(), "ID voce/modello non consentito.");
  EXPECT_EQ(validate_install(true, "en_GB-alan-medium", true).error(), "ID voce/modello non consentito.");
  // kLarge is a Qwen model, so with the Piper flag it is refused even with consent; one list never
  // accepts the other's ids.
  EXPECT_EQ(validate_install(false, kLarge, true).error(), "ID voce/modello non consentito.");
  // Each listed id is accepted under its own flag once consent is given.
  for (std::string_view v : kPiperVoices) EXPECT_TRUE(validate_install(false, v, true).has_value()) << v;
  for (std::string_view m : kQwenModels) EXPECT_TRUE(validate_install(true, m, true).has_value()) << m;
}

// Builds n installed voices with ids "v0", "v1" and so on; for n = 2 it gives
// [{"id":"v0","installed":true},{"id":"v1","installed":true}]. Used to test the limit on list
// length.
Json voices_of(size_t n) {
  Json list = Json::array();
  for (size_t i = 0; i < n; ++i) {
    std::string id = "v";
    id += std::to_string(i);
    list.push_back(Json{{"id", id}, {"installed", true}});
  }
  return list;
}

// Limits shown by the table: an id of 1 to 512 bytes with no space, a name of at most 512 bytes,
// at most 64 voices, and no control characters (C1 ones included) while accented letters pass.
// Qwen answers carry the list under "data" and may omit "installed"; Piper answers use "voices",
// and a voice without "installed" is refused. The model must be the expected one.
TEST(SpeechVoiceAnswer, ChecksEveryVoice) {
  struct Case {
    const char* name;
    Backend backend;
    Json answer;
    bool ok;
  };
  // Neither entry has "installed", and only the second has a language. Qwen accepts this list and
  // Piper refuses it.
  const Json no_installed = Json::array({Json{{"id", "Vivian"}}, Json{{"id", "Ryan"}, {"language", "English"}}});
  const std::vector<Case> cases = {
      {"qwen without installed", Backend::Qwen3Tts, Json{{"model", kLarge}, {"data", no_installed}}, true},
      {"piper without installed", Backend::Piper, Json{{"model", "piper"}, {"voices", no_installed}}, false},
      {"id with a space", Backend::Piper,
       Json{{"model", "piper"}, {"voices", {{{"id", "it IT"}, {"installed", true}}}}}, false},
      {"id of 512 bytes", Backend::Piper,
       Json{{"model", "piper"}, {"voices", {{{"id", std::string(512, 'a')}, {"installed", true}}}}}, true},
      {"id of 513 bytes", Backend::Piper,
       Json{{"model", "piper"}, {"voices", {{{"id", std::string(513, 'a')}, {"installed", true}}}}}, false},
      {"empty id", Backend::Piper, Json{{"model", "piper"}, {"voices", {{{"id", ""}, {"installed", true}}}}}, false},
      {"64 voices", Backend::Piper, Json{{"model", "piper"}, {"voices", voices_of(64)}}, true},
      {"65 voices", Backend::Piper, Json{{"model", "piper"}, {"voices", voices_of(65)}}, false},
      {"name with a line feed", Backend::Piper,
       Json{{"model", "piper"}, {"voices", {{{"id", "a"}, {"name", "Pa\nola"}, {"installed", true}}}}}, false},
      {"name with accented letters", Backend::Piper,
       Json{{"model", "piper"}, {"voices", {{{"id", "a"}, {"name", "Jérôme Ñandú"}, {"installed", true}}}}}, true},
      {"language with a C1 control", Backend::Piper,
       Json{{"model", "piper"}, {"voices", {{{"id", "a"}, {"language", "it\u0085"}, {"installed", true}}}}}, false},
      {"name of 513 bytes", Backend::Piper,
       Json{{"model", "piper"}, {"voices", {{{"id", "a"}, {"name", std::string(513, 'n')}, {"installed", true}}}}}, false},
      {"installed as text", Backend::Qwen3Tts,
       Json{{"model", kLarge}, {"data", {{{"id", "a"}, {"installed", "yes"}}}}}, false},
      {"answer for the other model", Backend::Qwen3Tts, Json{{"model", kSmall}, {"data", no_installed}}, false},
      {"qwen list under voices", Backend::Qwen3Tts, Json{{"model", kLarge}, {"voices", no_installed}}, false},
      {"piper answering as qwen", Backend::Piper, Json{{"model", kLarge}, {"voices", voices_of(1)}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A trailing newline is added, as exec output would carry one. Qwen cases expect kLarge, so
    // the kSmall answer is refused. Piper cases expect no model.
    auto r = parse_voices(c.answer.dump() + "\n", c.backend, c.backend == Backend::Qwen3Tts ? std::optional(kLarge) : std::nullopt);
    EXPECT_EQ(r.has_value(), c.ok);
    // A refusal never says which rule failed; it is always kBadAnswer.
    if (!r) {
      EXPECT_EQ(r.error(), kBadAnswer);
    }
  }

  // to_json fills the gaps: a missing name becomes the id ("Vivian"), a missing language becomes
  // "", and "installed" becomes true. The list moves from "data" to "voices", so both backends
  // serialize alike.
  auto qwen = parse_voices(Json{{"model", kLarge}, {"data", no_installed}}.dump(), Backend::Qwen3Tts, kLarge);
  ASSERT_TRUE(qwen.has_value());
  EXPECT_EQ(to_json(*qwen).dump(),
            R"({"model":"qwen3-tts-customvoice-1.7b","voices":[{"id":"Vivian","name":"Vivian","language":"","installed":true},)"
            R"({"id":"Ryan","name":"Ryan","language":"English","installed":true}]})");

  // Text that is not JSON is refused. A Qwen answer with no expected model is refused too, even
  // though it passes when kLarge is expected.
  EXPECT_EQ(parse_voices("not json", Backend::Piper, std::nullopt).error(), kBadAnswer);
  EXPECT_EQ(parse_voices(Json{{"model", kLarge}, {"data", no_installed}}.dump(), Backend::Qwen3Tts, std::nullopt).error(),
            kBadAnswer);
}

// Each test scripts the fake world's answers to host commands, then builds a SpeechState over it
// with the shared mutations.
class SpeechVoices : public ::testing::Test {
 protected:
  CleanDockerEnv env;
  test::FakeWorld world;
  docker::DockerMutations mutations;
};

// The record names kSmall, and so does the exec output, and the read accepts it. The expected
// model comes from the running container, not from a fixed kLarge.
TEST_F(SpeechVoices, ReadsThroughAnExecInTheRunningService) {
  const std::string service(info(Backend::Qwen3Tts).container);
  std::vector<Json> r = endpoint_rules();
  for (auto& x : container_rules(service, service_record(Backend::Qwen3Tts, kSmall, 8790))) r.push_back(x);
  // The "*" matches any script argument for python -c; the exact script is checked afterwards
  // against the recorded call.
  r.push_back(on_host({"exec", kServiceId, "python", "-c", "*"},
                      out(R"({"model":"qwen3-tts-customvoice-0.6b","data":[{"id":"Ryan"}]})" "\n")));
  world.scenario(scenario_of({r}));

  SpeechState state(linux_options(), mutations);
  auto voices = state.voices("qwen3_tts");
  ASSERT_TRUE(voices.has_value()) << voices.error();
  EXPECT_EQ(voices->model, kSmall);
  ASSERT_EQ(voices->voices.size(), 1u);
  EXPECT_TRUE(voices->voices[0].installed);
  // Exactly one exec ran, and its last argument is the read script itself.
  const auto exec = calls_starting(world, {"exec"});
  ASSERT_EQ(exec.size(), 1u);
  EXPECT_EQ(exec[0].back(), voice_read_script());
  // The read left the backend free again.
  EXPECT_TRUE(state.backend(Backend::Qwen3Tts).try_operation().has_value());
}

// Each case stops the read at a different step: the container is missing, stopped, labelled with a
// model off the list, or the exec fails. Each gets its own message, unlike parse_voices.
TEST_F(SpeechVoices, RefusesWhatIsNotARunningServiceOfOurs) {
  const std::string service(info(Backend::Qwen3Tts).container);
  // The false flag makes the record of a container that exists but is not running.
  Record stopped = service_record(Backend::Qwen3Tts, kLarge, 8790, false);
  Record foreign_model = service_record(Backend::Qwen3Tts, "qwen3-tts-base", 8790);
  struct Case {
    const char* name;
    std::vector<Json> rules;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no container", {no_container(service)}, "Container speech assente: avviarlo prima di leggere le voci."},
      {"stopped", container_rules(service, stopped),
       "Container speech non in esecuzione: avviarlo prima di leggere le voci."},
      {"foreign model label", container_rules(service, foreign_model), "Modello container Qwen non consentito."},
      {"read fails",
       [&] {
         auto v = container_rules(service, service_record(Backend::Qwen3Tts, kLarge, 8790));
         // "**" matches exec with any arguments. Exit status 1 turns into the read-failure
         // message, not kBadAnswer.
         v.push_back(on_host({"exec", "**"}, Json{{"exit", 1}}));
         return v;
       }(),
       "Lettura /v1/voices fallita: servizio in avvio, timeout o risposta non valida."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The endpoint rules come first and the case's container rules after them. A new scenario and
    // a new state per case keep the cases independent.
    std::vector<Json> r = endpoint_rules();
    r.insert(r.end(), c.rules.begin(), c.rules.end());
    world.scenario(scenario_of({r}));
    SpeechState state(linux_options(), mutations);
    EXPECT_EQ(state.voices("qwen3_tts").error(), c.error);
  }
}

// The read script against a real HTTP server on the loopback, run by the
// system's python (the service's port swapped for a free one).
TEST(SpeechVoiceScript, ProxiesOffRedirectsRefusedBoundedCompactAscii) {
  // The test needs a python at this exact path and is skipped without one.
  const std::filesystem::path python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) GTEST_SKIP() << "no /usr/bin/python3";
  // One process: a server thread answering by mode, then the script in a child.
  const std::string harness = R"PY(
import http.server, json, os, subprocess, sys, threading
mode = sys.argv[1]
script = sys.stdin.read()
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path != "/v1/voices":
            self.send_response(404); self.end_headers(); return
        if mode == "redirect":
            self.send_response(302); self.send_header("Location", "/v1/voices"); self.end_headers(); return
        body = {"ok": json.dumps({"model": "piper", "voices": [{"id": "a", "name": "Jérôme"}]}, indent=2).encode(),
                "big": b"[" + b" " * 65535 + b"]",
                "edge": b"[" + b" " * 65534 + b"]"}[mode]
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
threading.Thread(target=srv.serve_forever, daemon=True).start()
env = dict(os.environ, http_proxy="http://127.0.0.1:9", HTTP_PROXY="http://127.0.0.1:9", no_proxy="")
p = subprocess.run([sys.executable, "-c", script.replace("8789", str(srv.server_address[1]))],
                   env=env, capture_output=True, timeout=20)
sys.stdout.write("exit=%d\n" % p.returncode + p.stdout.decode())
)PY";
  const std::string harness_script = harness;
  // Runs the harness with the mode as its argument and the read script on stdin. The harness puts
  // the server's port in place of the text "8789" in the script, and points http_proxy at port 9
  // on the loopback, so a script that honoured the proxy would fail. Returns the captured stdout,
  // or "" if the run failed.
  auto run = [&](const std::string& mode) {
    process::RunOptions o;
    o.program = python.string();
    o.args = {"-c", harness_script, mode};
    o.input = std::string(voice_read_script());
    o.capture = true;
    o.timeout = std::chrono::seconds(60);
    auto r = process::run(o);
    EXPECT_TRUE(r.has_value());
    return r ? r->output : std::string();
  };
  EXPECT_EQ(run("ok"), "exit=0\n{\"model\":\"piper\",\"voices\":[{\"id\":\"a\",\"name\":\"J\\u00e9r\\u00f4me\"}]}\n");
  // A 302 is not followed: exit 1 and nothing printed.
  EXPECT_EQ(run("redirect"), "exit=1\n");
  // "[" plus 65535 spaces plus "]" is 65537 bytes and is refused. At 65536 bytes ("edge") it
  // passes and prints "[]", so 65536 is the largest body accepted.
  EXPECT_EQ(run("big"), "exit=1\n");
  EXPECT_EQ(run("edge"), "exit=0\n[]\n");
}

}  // namespace
}  // namespace norva::speech
