#pragma once
// Scenario pieces for the fake docker shared by the docker and local_apps tests.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "support/fake_env.hpp"

namespace norva::test {

inline constexpr const char* kSocket = "unix:///var/run/docker.sock";

// One rule of fakelib.py: argv pattern plus the answer's members.
inline Json rule(std::vector<std::string> match, Json answer = Json::object()) {
  Json r = std::move(answer);
  r["program"] = "docker";
  r["match"] = std::move(match);
  return r;
}

// The three calls of endpoint selection: a local current context and a live daemon.
inline std::vector<Json> endpoint_rules(const std::string& context_endpoint = kSocket) {
  return {
      rule({"context", "show"}, {{"stdout", "default\n"}}),
      rule({"context", "inspect", "--format", "{{json .Endpoints.docker.Host}}", "--", "*"},
           {{"stdout", Json(context_endpoint).dump() + "\n"}}),
      rule({"--host", "*", "info", "--format", "{{.ServerVersion}}"}, {{"stdout", "24.0.7\n"}}),
  };
}

inline Json scenario_of(std::vector<Json> rules, Json fallback = Json{{"exit", 1}}) {
  return Json{{"rules", std::move(rules)}, {"default", std::move(fallback)}};
}

// DOCKER_HOST and friends as the test wants them, restored afterwards.
class ScopedEnv {
 public:
  ScopedEnv() {
    for (const char* name : {"DOCKER_HOST", "DOCKER_CONTEXT", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH", "DOCKER_TLS",
                             "BUILDX_BUILDER", "BUILDKIT_HOST"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace norva::test
