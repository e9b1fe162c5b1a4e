#pragma once
// What may be installed and where: the allow-list, the trusted resource bundle
// and its manifest, the target of an install, and quoting for the remote shell.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace norva::agent_environments {

// --- the allow-list -----------------------------------------------------------------

enum class Method { Build, Pull };

// The install method of an allowed agent id; nullopt for any other id.
std::optional<Method> allowed_method(std::string_view agent_id);
// The compiled-in immutable reference of a pulled agent.
std::optional<std::string_view> pinned_reference(std::string_view agent_id);

// --- the bundle -----------------------------------------------------------------------

inline constexpr std::uintmax_t kMaxBundleFile = 65536;

// <resource dir>/agent-environments, which must exist.
Result<std::filesystem::path> bundle_root(const std::optional<std::filesystem::path>& resource_dir);

// root/relative, if the root is a real directory and no component below it is
// a link, the file is regular, at most 64 KiB and has a single hard link.
Result<std::filesystem::path> trusted_file(const std::filesystem::path& root, const std::filesystem::path& relative);

// --- the manifest ----------------------------------------------------------------------

struct License {
  std::string id;
  std::string url;
};

struct Install {
  Method method = Method::Build;
  std::string image;
  std::string context;  // build only
};

struct Agent {
  std::string id;
  std::string name;
  std::string version;
  std::string kind;
  License license;
  std::string source_url;
  std::string docs_url;
  std::string provider_docs_url;
  Install install;
  std::vector<std::string> platforms;  // "linux/amd64", "linux/arm64"
  std::vector<std::string> onboarding;
  std::vector<std::string> limitations;
};

struct Manifest {
  std::uint32_t schema_version = 0;
  std::string revision;
  std::vector<Agent> agents;
};

// Decodes the manifest's JSON: unknown, missing, duplicate or mistyped members fail.
Result<Manifest> parse_manifest(std::string_view text);
// The manifest's rules against the allow-list, the revision and the pinned references.
Status validate_manifest(const Manifest& manifest);
// Reads manifest.json through trusted_file (at most 65,537 bytes), decodes,
// validates and picks the agent. Read afresh on every call.
Result<Agent> load_agent(const std::filesystem::path& root, std::string_view agent_id);

// Text rules of the manifest, shared with the tests.
bool printable(std::string_view text);
bool https_url(std::string_view text);

// --- targets -------------------------------------------------------------------------

enum class TargetKind { Local, Ssh };

struct Target {
  TargetKind kind = TargetKind::Local;
  // Only for ssh.
  std::string host;
  std::string user;
  std::uint16_t port = 0;

  static Target local() { return {}; }
  static Target ssh(std::string host, std::string user, std::uint16_t port) {
    return Target{TargetKind::Ssh, std::move(host), std::move(user), port};
  }

  // Local targets always pass. An ssh target needs a fully qualified name or a
  // dotted IPv4 address, a plain user name and a non-zero port; on success the
  // host is lower-cased.
  Status validate();
  bool operator==(const Target&) const = default;
};

// {"kind":"local"} or {"kind":"ssh","host":...,"user":...,"port":...}
Json to_json(const Target& target);
// The command argument; the error is the reader's description.
Result<Target> parse_target(const Json& value);

// The word in single quotes for a POSIX shell, inner quotes as '\''.
std::string quote(std::string_view word);

}  // namespace norva::agent_environments
