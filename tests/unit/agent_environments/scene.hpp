#pragma once
// Shared pieces of the agent-environment tests: the product's own bundle,
// scenarios for the fake docker (reached directly or through the fake ssh),
// and a reader for the tar streams the fakes log.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent_environments/manifest.hpp"
#include "agent_environments/operations.hpp"
#include "core/json.hpp"
#include "support/fake_env.hpp"
#include "support/paths.hpp"

namespace norva::agent_environments::test {

using norva::test::FakeCall;
using norva::test::FakeWorld;
using norva::test::TempDir;

inline std::filesystem::path resources() { return norva::test::source_dir() / "resources"; }
inline std::filesystem::path bundle() { return resources() / "agent-environments"; }

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline Json bundle_manifest() { return Json::parse(read_file(bundle() / "manifest.json")); }

// The manifest's entry for an agent, through the product's own loader.
inline Agent agent(const std::string& id) {
  auto a = load_agent(bundle(), id);
  if (!a) throw std::runtime_error(a.error());
  return *a;
}

inline const std::string kHostSocket = "unix:///var/run/docker.sock";
inline const std::string kId1 = "sha256:" + std::string(64, 'a');
inline const std::string kId2 = "sha256:" + std::string(64, 'b');

// A fakelib rule for the docker fake.
inline Json rule(std::vector<std::string> match, Json answer = Json::object()) {
  Json r = std::move(answer);
  r["program"] = "docker";
  r["match"] = std::move(match);
  return r;
}

// Endpoint selection of the local target: a local current context and a live daemon.
inline std::vector<Json> endpoint_rules() {
  return {
      rule({"context", "show"}, {{"stdout", "default\n"}}),
      rule({"context", "inspect", "--format", "{{json .Endpoints.docker.Host}}", "--", "*"},
           {{"stdout", Json(kHostSocket).dump() + "\n"}}),
      rule({"--host", "*", "info", "--format", "{{.ServerVersion}}"}, {{"stdout", "27.3.1\n"}}),
  };
}

inline Json platform_rule(const std::string& answer) {
  return rule({"--host", "*", "info", "--format", "{{.OSType}}/{{.Architecture}}"}, {{"stdout", answer + "\n"}});
}

inline const std::vector<std::string> kListArgs = {"image", "ls", "--no-trunc", "--digests", "--format", "{{json .}}"};
inline const std::string kInspectFormat =
    R"({"id":{{json .Id}},"os":{{json .Os}},"architecture":{{json .Architecture}},)"
    R"("labels":{{json .Config.Labels}},"digests":{{json .RepoDigests}}})";

inline std::vector<std::string> on_host(std::vector<std::string> args) {
  args.insert(args.begin(), {"--host", "*"});
  return args;
}

// One line of `image ls --format {{json .}}` as Docker prints it.
inline std::string image_row(const std::string& repository, const std::string& tag, const std::string& digest,
                             const std::string& id) {
  return Json{{"Containers", "N/A"}, {"CreatedAt", "2026-09-01 10:00:00 +0200 CEST"},
              {"CreatedSince", "2 weeks ago"}, {"Digest", digest},
              {"ID", id}, {"Repository", repository},
              {"SharedSize", "N/A"}, {"Size", "1.21GB"},
              {"Tag", tag}, {"UniqueSize", "N/A"},
              {"VirtualSize", "1.21GB"}}
             .dump();
}

// The listing row of a built agent's image.
inline std::string build_row(const Agent& a, const std::string& id) {
  const std::string& image = a.install.image;
  const size_t colon = image.rfind(':');
  return image_row(image.substr(0, colon), image.substr(colon + 1), "<none>", id);
}

// The inspection answer of our template.
inline std::string metadata(const std::string& id, const std::string& arch, const Json& labels,
                            const Json& digests = nullptr, const std::string& os = "linux") {
  return Json{{"id", id}, {"os", os}, {"architecture", arch}, {"labels", labels}, {"digests", digests}}.dump() + "\n";
}

inline Json labels_of(const Agent& a) {
  return Json{{"ai.norva.agent-id", a.id}, {"ai.norva.version", a.version}, {"ai.norva.revision", "2026-09-07.1"},
              {"org.opencontainers.image.title", a.name}};
}

// Inspection rules for both the reference and the id, optionally behind a flag.
inline std::vector<Json> inspect_rules(const Agent& a, const std::string& id, const std::string& answer,
                                       std::vector<std::string> when = {}) {
  std::vector<Json> out;
  for (const std::string& subject : {a.install.image, id}) {
    Json r = rule(on_host({"image", "inspect", "--format", kInspectFormat, subject}), {{"stdout", answer}});
    if (!when.empty()) r["when"] = when;
    out.push_back(r);
  }
  return out;
}

inline Json listing_rule(const std::string& rows, std::vector<std::string> when = {}) {
  Json r = rule(on_host(kListArgs), {{"stdout", rows}});
  if (!when.empty()) r["when"] = when;
  return r;
}

inline Json scenario_of(std::vector<Json> rules) {
  return Json{{"rules", std::move(rules)}, {"default", {{"exit", 1}}}};
}

inline std::vector<Json> concat(std::vector<std::vector<Json>> parts) {
  std::vector<Json> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Docker's endpoint variables as the test wants them, restored afterwards.
class ScopedEnv {
 public:
  ScopedEnv() {
    for (const char* name : {"DOCKER_HOST", "DOCKER_CONTEXT", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH", "DOCKER_TLS",
                             "BUILDX_BUILDER", "BUILDKIT_HOST", "TAR_OPTIONS", "LC_ALL"}) {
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

// Fast deadlines for a fresh, private Inner.
inline Options fast_options() {
  Options o;
  o.query_timeout = std::chrono::seconds(15);
  o.install_timeout = std::chrono::seconds(15);
  o.cli.docker.query_timeout = std::chrono::seconds(15);
  o.cli.archive_timeout = std::chrono::seconds(15);
  return o;
}

struct TarEntry {
  std::string name;
  std::string content;
  std::string magic;  // "ustar\0" + "00" for POSIX ustar
};

// The members of a tar stream (headers and sizes only; enough to see what was sent).
inline std::optional<std::vector<TarEntry>> read_tar(const std::string& bytes) {
  std::vector<TarEntry> out;
  size_t pos = 0;
  while (pos + 512 <= bytes.size()) {
    const std::string header = bytes.substr(pos, 512);
    if (header == std::string(512, '\0')) return out;
    TarEntry e;
    e.name = header.substr(0, header.find('\0'));
    e.magic = header.substr(257, 8);
    const size_t size = std::stoul(header.substr(124, 12), nullptr, 8);
    pos += 512;
    if (pos + size > bytes.size()) return std::nullopt;
    e.content = bytes.substr(pos, size);
    pos += (size + 511) / 512 * 512;
    out.push_back(std::move(e));
  }
  return std::nullopt;
}

inline std::vector<const FakeCall*> calls_of(const std::vector<FakeCall>& calls, const std::string& program) {
  std::vector<const FakeCall*> out;
  for (const auto& c : calls)
    if (c.program == program) out.push_back(&c);
  return out;
}

// The docker calls after endpoint selection, without "--host <endpoint>".
inline std::vector<std::vector<std::string>> docker_argvs(const std::vector<FakeCall>& calls) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : calls) {
    if (c.program != "docker" || c.argv.size() < 2 || c.argv[0] != "--host") continue;
    out.emplace_back(c.argv.begin() + 2, c.argv.end());
  }
  return out;
}

}  // namespace norva::agent_environments::test
