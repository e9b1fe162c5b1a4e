#pragma once
// Everything the coding tools need from the machine: finding trusted programs,
// reading VS Code's and npm's metadata, the tool root's files, and running a
// planned command. `SystemCli` is the real one; tests may put another behind `Cli`.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coding_apps/registry.hpp"
#include "coding_apps/state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace norva::coding_apps {

namespace fs = std::filesystem;
using Variables = std::vector<std::pair<std::string, std::string>>;

// The VS Code installation found.
struct Editor {
  fs::path cli;  // the `code` program
  std::string version;
  fs::path extensions_dir;
  fs::path user_data_dir;
};

struct PackageMetadata {
  std::string name;
  std::string version;
};

struct ExtensionMetadata {
  std::string id;  // identifier.id
  std::string version;
};

struct NpmPaths {
  fs::path node;     // the Node.js program
  fs::path npm_cli;  // npm's npm-cli.js
};

// A planned command.
struct Invocation {
  fs::path program;                 // absolute
  std::vector<std::string> args;
  Variables env;                    // the isolated environment; empty: the user snapshot
  fs::path cwd;                     // runtime/<tool id>
  std::optional<fs::path> node;     // the Node.js program to bind as node-bin/node
  bool capture = false;             // standard output is returned

  bool operator==(const Invocation&) const = default;
};

// An installation's claim on its tool across processes.
class Reservation {
 public:
  virtual ~Reservation() = default;
  virtual Status release() = 0;
};

class Cli {
 public:
  virtual ~Cli() = default;
  virtual std::optional<fs::path> find(const std::string& name) const = 0;
  virtual bool exists(const fs::path& path) const = 0;
  virtual Status prepare(const fs::path& root, AppId app) = 0;
  virtual std::optional<std::string> receipt(const fs::path& root, AppId app) const = 0;
  virtual Status save_receipt(const fs::path& root, AppId app) = 0;
  virtual Result<std::string> run(const Invocation& invocation, std::chrono::milliseconds timeout) = 0;
  virtual bool supported() const = 0;
  virtual Result<NpmPaths> npm() const = 0;
  virtual Result<Editor> editor() const = 0;
  virtual Result<std::optional<std::string>> inventory(const Editor& editor, AppId app) const = 0;
  virtual Result<std::unique_ptr<Reservation>> reserve(const fs::path& root, AppId app) = 0;
};

// The user environment as a command found it when it started.
class SystemCli final : public Cli {
 public:
  explicit SystemCli(const CodingAppsOptions& options);

  // The trusted search path, joined again with ':'.
  const std::string& path() const { return path_; }
  // HOME, USERPROFILE, APPDATA, LOCALAPPDATA, XDG_CONFIG_HOME, XDG_DATA_HOME,
  // XDG_RUNTIME_DIR, DISPLAY, WAYLAND_DISPLAY, SystemRoot: those set, in this order.
  const Variables& env() const { return env_; }
  // A VS Code location was moved by the environment.
  bool vscode_custom() const { return vscode_custom_; }

  bool trusted(const fs::path& path) const;

  std::optional<fs::path> find(const std::string& name) const override;
  bool exists(const fs::path& path) const override;
  Status prepare(const fs::path& root, AppId app) override;
  std::optional<std::string> receipt(const fs::path& root, AppId app) const override;
  Status save_receipt(const fs::path& root, AppId app) override;
  Result<std::string> run(const Invocation& invocation, std::chrono::milliseconds timeout) override;
  bool supported() const override;
  Result<NpmPaths> npm() const override;
  Result<Editor> editor() const override;
  Result<std::optional<std::string>> inventory(const Editor& editor, AppId app) const override;
  Result<std::unique_ptr<Reservation>> reserve(const fs::path& root, AppId app) override;

 private:
  std::optional<fs::path> cwd_;
  std::string path_;
  Variables env_;
  bool vscode_custom_ = false;
  fs::path kill_program_;
  std::chrono::milliseconds kill_timeout_;

  std::optional<std::string> variable(std::string_view name) const;
  void end_group(pid_t pid) const;
};

// The first word that is a three-part numeric version (one leading "v" dropped,
// any "-"/"+" suffix kept).
std::optional<std::string> version(std::string_view text);

// `path` trusted relative to the working directory `cwd`: absolute, resolvable,
// not `cwd` itself, and nothing from it up to the root writable by others.
bool trusted(const fs::path& path, const std::optional<fs::path>& cwd);

// Where the tool's own program is (or will be) under the tool root.
fs::path managed_program(const fs::path& root, AppId app);

// A metadata file: no link anywhere on its path, a regular file, at most 256 KiB, JSON.
Result<Json> metadata(const fs::path& path);
Result<PackageMetadata> package_metadata(const fs::path& path);
Result<std::vector<ExtensionMetadata>> extensions_metadata(const fs::path& path);

inline constexpr std::size_t kMetadataLimit = 262144;
inline constexpr std::size_t kOutputLimit = 262144;

}  // namespace norva::coding_apps
