#pragma once
// Scenario pieces for the fake docker (and the fake NVIDIA tools) in the
// speech tests, and a reader of what the fakes were asked.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "speech/backend.hpp"
#include "speech/containers.hpp"
#include "support/fake_env.hpp"

namespace norva::test::speech_scene {

using norva::speech::Backend;

inline constexpr const char* kSocket = "unix:///var/run/docker.sock";
inline const std::string kPiperImage = "sha256:" + std::string(64, 'a');
inline const std::string kQwenImage = "sha256:" + std::string(64, 'b');
inline const std::string kServiceId = std::string(64, 'c');
inline const std::string kOtherId = std::string(64, 'd');
inline const std::string kManageId = std::string(64, 'e');
inline const std::string kLarge = "qwen3-tts-customvoice-1.7b";
inline const std::string kSmall = "qwen3-tts-customvoice-0.6b";

// One rule of fakelib.py for `program`: argv pattern plus the answer's members.
inline Json rule(std::vector<std::string> match, Json answer = Json::object(), const std::string& program = "docker") {
  Json r = std::move(answer);
  r["program"] = program;
  r["match"] = std::move(match);
  return r;
}

// A docker call through the verified endpoint: `--host <any> <args>`.
inline Json on_host(std::vector<std::string> args, Json answer = Json::object()) {
  args.insert(args.begin(), {"--host", "*"});
  return rule(std::move(args), std::move(answer));
}

inline Json out(const std::string& text, std::vector<std::string> when = {}) {
  Json a{{"stdout", text}};
  if (!when.empty()) a["when"] = std::move(when);
  return a;
}

// Endpoint selection: a local current context and a live daemon.
inline std::vector<Json> endpoint_rules() {
  return {
      rule({"context", "show"}, out("default\n")),
      rule({"context", "inspect", "--format", "{{json .Endpoints.docker.Host}}", "--", "*"},
           out(Json(kSocket).dump() + "\n")),
      on_host({"info", "--format", "{{.ServerVersion}}"}, out("24.0.7\n")),
  };
}

// The hardware query: daemon OS, memory and runtimes.
inline Json hardware_rule(const std::string& os, Json ram, Json runtimes) {
  Json j{{"os", os}, {"ram", std::move(ram)}, {"runtimes", std::move(runtimes)}};
  return on_host({"info", "--format", "*"}, out(j.dump() + "\n"));
}
inline Json nvidia_runtimes() { return Json{{"runc", Json::object()}, {"nvidia", Json{{"path", "nvidia-container-runtime"}}}}; }

// The host NVIDIA tools: a toolkit that answers and GPU 0 with `vram` MiB.
inline std::vector<Json> nvidia_rules(const std::string& vram) {
  return {
      rule({"info"}, out("NVRM version:   550.54\nCUDA version:   12.4\n"), "nvidia-container-cli"),
      rule({"**"}, out(vram), "nvidia-smi"),
  };
}

inline const speech::BackendInfo& of(Backend b) { return speech::info(b); }
inline const std::string& image_of(Backend b) { return b == Backend::Piper ? kPiperImage : kQwenImage; }

// Our image for the backend, listed while `when` holds (always when empty).
inline std::vector<Json> image_rules(Backend b, std::vector<std::string> when = {}) {
  const std::string ref(of(b).image_ref);
  const std::string wire(of(b).wire);
  Json meta{{"id", image_of(b)}, {"tags", {ref}}, {"size_bytes", 1000}, {"owner", wire}, {"app", nullptr},
            {"speech", wire}};
  return {
      on_host({"image", "ls", "--no-trunc", "--quiet", "--filter", "reference=" + ref}, out(image_of(b) + "\n", when)),
      on_host({"image", "ls", "--no-trunc", "--quiet", "--filter", "reference=" + ref}, out("")),
      on_host({"image", "inspect", "--format", "*", image_of(b)}, out(meta.dump() + "\n")),
  };
}

inline std::vector<std::string> ls_args(std::string_view name) {
  return {"container", "ls", "--all", "--no-trunc", "--filter", "name=^/" + std::string(name) + "$", "--format",
          "{{.ID}}"};
}

// A container record as the inspection template prints it.
struct Record {
  std::string id = kServiceId;
  Json owner;
  Json other_owner = nullptr;
  Json model = nullptr;
  bool running = true;
  std::string status = "running";
  Json ports = nullptr;
  std::string image;
  Json runtime_hash = nullptr;
  std::vector<std::string> env;

  Json json() const {
    return Json{{"id", id},         {"owner", owner},   {"other_owner", other_owner},   {"model", model},
                {"running", running}, {"status", status}, {"ports", ports},             {"image_id", image},
                {"runtime_hash", runtime_hash},           {"env", env}};
  }
};

inline Json loopback(uint16_t port, const std::string& ip = "127.0.0.1") {
  return Json{{"8789/tcp", Json::array({Json{{"HostIp", ip}, {"HostPort", std::to_string(port)}}})}};
}

// The service container a start of ours would have made.
inline Record service_record(Backend b, const std::optional<std::string>& model, uint16_t port, bool running = true) {
  Record r;
  r.owner = std::string(of(b).wire);
  r.model = model ? Json(*model) : Json(nullptr);
  r.running = running;
  r.status = running ? "running" : "exited";
  r.ports = loopback(port);
  r.image = image_of(b);
  r.runtime_hash = speech::runtime_hash(b, model, port);
  r.env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  for (const auto& [name, value] : speech::expected_env(b, model)) r.env.push_back(name + "=" + value);
  return r;
}

// `name` lists `record` while `when` holds; the inspection answers with it.
inline std::vector<Json> container_rules(std::string_view name, const Record& record, std::vector<std::string> when = {}) {
  return {
      on_host(ls_args(name), out(record.id + "\n", when)),
      on_host({"container", "inspect", "--format", "*", record.id}, out(record.json().dump() + "\n", when)),
  };
}
inline Json no_container(std::string_view name) { return on_host(ls_args(name), out("")); }

// The data volume with our label while `when` holds; absent otherwise.
inline std::vector<Json> volume_rules(Backend b, std::vector<std::string> when = {}) {
  const std::string volume(of(b).volume);
  return {
      on_host({"volume", "ls", "--format", "{{.Name}}"}, out("other\n" + volume + "\n", when)),
      on_host({"volume", "ls", "--format", "{{.Name}}"}, out("other\n")),
      on_host({"volume", "inspect", "--format", "*", volume}, out("\"" + std::string(of(b).wire) + "\"\n")),
  };
}

inline Json scenario_of(const std::vector<std::vector<Json>>& groups, Json fallback = Json{{"exit", 1}}) {
  Json rules = Json::array();
  for (const auto& g : groups)
    for (const auto& r : g) rules.push_back(r);
  return Json{{"rules", std::move(rules)}, {"default", std::move(fallback)}};
}

// The docker calls made through the endpoint, without `--host <host>` and
// without the endpoint selection itself.
inline std::vector<std::vector<std::string>> docker_calls(const FakeWorld& world) {
  std::vector<std::vector<std::string>> calls;
  for (const auto& c : world.calls()) {
    if (c.program != "docker" || c.argv.size() < 2 || c.argv[0] != "--host") continue;
    std::vector<std::string> rest(c.argv.begin() + 2, c.argv.end());
    if (rest == std::vector<std::string>{"info", "--format", "{{.ServerVersion}}"}) continue;
    calls.push_back(std::move(rest));
  }
  return calls;
}

// Calls whose first words are `prefix`.
inline std::vector<std::vector<std::string>> calls_starting(const FakeWorld& world, std::vector<std::string> prefix) {
  std::vector<std::vector<std::string>> out_calls;
  for (auto& c : docker_calls(world))
    if (c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin())) out_calls.push_back(c);
  return out_calls;
}

inline size_t program_calls(const FakeWorld& world, const std::string& program) {
  size_t n = 0;
  for (const auto& c : world.calls()) n += c.program == program ? 1 : 0;
  return n;
}

// DOCKER_HOST and the other endpoint variables unset for the test.
class CleanDockerEnv {
 public:
  CleanDockerEnv() {
    for (const char* name : {"DOCKER_HOST", "DOCKER_CONTEXT", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH", "DOCKER_TLS",
                             "BUILDX_BUILDER", "BUILDKIT_HOST"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~CleanDockerEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  CleanDockerEnv(const CleanDockerEnv&) = delete;
  CleanDockerEnv& operator=(const CleanDockerEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline speech::SpeechOptions linux_options() {
  speech::SpeechOptions o;
  o.host_os = "linux";
  return o;
}

}  // namespace norva::test::speech_scene
