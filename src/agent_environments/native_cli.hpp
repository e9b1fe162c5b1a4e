#pragma once
// How the agent environments reach a Docker engine: the local client against
// the verified local endpoint, or `ssh` to a remote Linux host whose own client
// talks to its own socket. Every run has a deadline, bounded output and a fixed
// environment.
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_environments/manifest.hpp"
#include "core/result.hpp"
#include "docker/docker.hpp"
#include "platform/process.hpp"

namespace norva::agent_environments {

using Millis = std::chrono::milliseconds;

// Variables that could point a Docker client at another engine: removed from
// every child here and unset in the remote command.
inline constexpr std::array<std::string_view, 7> kDockerVariables = {
    "DOCKER_HOST", "DOCKER_CONTEXT", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH", "DOCKER_TLS", "BUILDX_BUILDER",
    "BUILDKIT_HOST"};
// The engine a remote install talks to, on the remote host.
inline constexpr std::string_view kRemoteSocket = "unix:///var/run/docker.sock";
// The most a child may print (a build context is captured too).
inline constexpr size_t kCaptureLimit = 1048576;

// The one set of operations the requests need; NativeCli is the real one.
class Cli {
 public:
  virtual ~Cli() = default;
  // Prepares runs against the target; local targets check the endpoint here.
  virtual Status connect(const Target& target) = 0;
  // One Docker client run (args without the program); the captured output, or
  // empty text without capture. Every failure is alike to the callers.
  virtual Result<std::string> docker(const std::vector<std::string>& args, Millis timeout,
                                     const std::optional<std::string>& input, bool capture) = 0;
  // The build context of `context` as a ustar stream of its two files.
  virtual Result<std::string> archive(const std::filesystem::path& root, std::string_view context) = 0;
};

// Deadlines and the polling bound; tests shorten them.
struct CliOptions {
  docker::Options docker;  // the local endpoint check
  Millis archive_timeout{std::chrono::seconds(20)};
  Millis poll_interval{25};
};

// A child to run: a bare program name is looked up on our PATH.
struct Command {
  std::string program;
  std::vector<std::string> args;
  process::Environment env;
  std::optional<std::filesystem::path> cwd;
};

// Runs the child: input fed when given (else the null device), output captured
// up to kCaptureLimit bytes when asked (else the null device), standard error
// discarded, killed with its process group at the deadline. Fails on a start
// failure, a non-zero exit, a signal, the deadline, a failed write, or output
// that is incomplete or too long.
Result<std::string> process(const Command& command, Millis timeout, const std::optional<std::string>& input,
                            bool capture, Millis poll_interval = Millis(25));

// The remote command: every word quoted, joined by spaces.
std::string ssh_command(const std::vector<std::string>& docker_args);
// The full argument list of `ssh` for a validated target.
std::vector<std::string> ssh_arguments(const Target& target, const std::vector<std::string>& docker_args);

class NativeCli final : public Cli {
 public:
  explicit NativeCli(CliOptions options = {}) : options_(options) {}

  Status connect(const Target& target) override;
  Result<std::string> docker(const std::vector<std::string>& args, Millis timeout,
                             const std::optional<std::string>& input, bool capture) override;
  Result<std::string> archive(const std::filesystem::path& root, std::string_view context) override;

  const std::optional<std::string>& endpoint() const { return endpoint_; }

 private:
  enum class Connection { None, Local, Ssh };
  CliOptions options_;
  std::optional<std::string> endpoint_;
  Connection connection_ = Connection::None;
  Target remote_;
};

}  // namespace norva::agent_environments
