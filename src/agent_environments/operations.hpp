#pragma once
// agent_environment_status and agent_environment_install: one operation at a
// time in the whole process, busy answers instead of queues, and no install
// after one whose outcome on the engine was not confirmed.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_environments/manifest.hpp"
#include "agent_environments/native_cli.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace norva::agent_environments {

struct AgentEnvironmentStatus {
  std::string agent_id;
  std::string name;     // the agent id until the manifest was read
  std::string version;  // empty until the manifest was read
  Target target;
  bool installed = false;
  std::optional<std::string> image_id;
  std::string status = "checking";
  bool busy = false;
  bool configuration_required = true;
  // agent_running is always null: agents are never started.
  std::optional<std::string> error;
  std::optional<std::string> message;

  static AgentEnvironmentStatus fresh(std::string agent_id, Target target);
  // Status "error" with the message; installed, image id and busy cleared, the rest kept.
  AgentEnvironmentStatus failure(std::string_view message) const;
  bool operator==(const AgentEnvironmentStatus&) const = default;
};

// Members in the page's order.
Json to_json(const AgentEnvironmentStatus& status);

enum class Mode { Status, Install, InstallWithoutConsent };

inline constexpr size_t kStatusCacheLimit = 64;

// Deadlines and the runner to use; tests shorten the one and replace the other.
struct Options {
  Millis query_timeout{std::chrono::seconds(20)};
  Millis install_timeout{std::chrono::seconds(1200)};
  CliOptions cli;
  // A new, unconnected runner per request; NativeCli when empty.
  std::function<std::unique_ptr<Cli>(const CliOptions&)> make_cli;
};

// The bookkeeping shared by every request of the process.
class Inner {
 public:
  // The process-wide one, made on first use.
  static std::shared_ptr<Inner> process();

  enum class Begin {
    Started,  // `answer` is now `current`, busy; run it and finish it
    Blocked,  // an install after an unconfirmed one: refuse it
    Busy,     // another operation runs: `answer` is the busy reply
  };
  // Starts the operation of `status` when idle (and, for installs, not
  // blocked); otherwise says why not. Holds the lock only for this.
  std::pair<Begin, AgentEnvironmentStatus> begin(AgentEnvironmentStatus status, Mode mode);

  // Copies, for the page and the tests.
  std::optional<AgentEnvironmentStatus> current() const;
  std::optional<AgentEnvironmentStatus> cached(const std::string& agent_id, const Target& target) const;
  size_t cached_count() const;
  bool blocked() const;

 private:
  friend class Operation;
  using Key = std::pair<std::string, Target>;
  const AgentEnvironmentStatus* find_cached(const std::string& agent_id, const Target& target) const;

  mutable std::mutex mutex_;
  std::optional<AgentEnvironmentStatus> current_;
  std::vector<std::pair<Key, AgentEnvironmentStatus>> statuses_;  // at most kStatusCacheLimit
  bool blocked_ = false;
};

// The operation in progress. Ending without finish (the worker failed) clears
// `current` and blocks installs when the engine may have been changed.
class Operation {
 public:
  explicit Operation(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  ~Operation();

  void publish(const AgentEnvironmentStatus& status);
  AgentEnvironmentStatus finish(AgentEnvironmentStatus status);
  void mark_mutated() { mutated_ = true; }

 private:
  std::shared_ptr<Inner> inner_;
  bool mutated_ = false;
  bool finished_ = false;
};

// The whole request on the calling (blocking) thread, after the bundle was found.
AgentEnvironmentStatus request(Cli& cli, const std::filesystem::path& root, const std::shared_ptr<Inner>& inner,
                               AgentEnvironmentStatus status, Mode mode, const Options& options);

// Platform probe, image check and, when installing, the pull or build.
Status execute(Cli& cli, const std::filesystem::path& root, const Agent& agent, AgentEnvironmentStatus& status,
               Operation& operation, bool install, const Options& options);

// The id of the agent's verified image on the connected engine, nullopt when absent.
Result<std::optional<std::string>> installed(Cli& cli, const Agent& agent, std::string_view platform,
                                             std::string_view unavailable, const Options& options);

// A read-only client run under the query deadline; any failure is `message`.
Result<std::string> query(Cli& cli, const std::vector<std::string>& args, std::string_view message,
                          const Options& options);

// The state the registry holds. Every copy shares the process-wide Inner.
class AgentEnvironmentsState {
 public:
  // The one instance of the process, made on first use; the registry holds it too.
  static std::shared_ptr<AgentEnvironmentsState> shared();

  AgentEnvironmentsState() : AgentEnvironmentsState(Options{}, Inner::process()) {}
  AgentEnvironmentsState(Options options, std::shared_ptr<Inner> inner)
      : options_(std::move(options)), inner_(std::move(inner)) {}

  // The command entry: never fails, every outcome is a status record.
  AgentEnvironmentStatus dispatch(const std::optional<std::filesystem::path>& resource_dir, std::string agent_id,
                                  Target target, Mode mode) const;

  const Inner& inner() const { return *inner_; }
  const Options& options() const { return options_; }

 private:
  Options options_;
  std::shared_ptr<Inner> inner_;
};

}  // namespace norva::agent_environments
