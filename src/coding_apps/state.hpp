#pragma once
// The shared state of the coding tools: one slot per tool, each with its
// installation lock and its current status.
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "coding_apps/registry.hpp"

namespace norva::coding_apps {

// Reads one variable of the user environment; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// What tests shorten or replace; the defaults are the product's.
struct CodingAppsOptions {
  // The environment a command snapshots; empty: this process's own.
  EnvironmentLookup environment;
  // The directory a program must not come from; nullopt: this process's working directory.
  std::optional<std::filesystem::path> working_dir;
  std::string npm_registry;  // empty: the build's setting
  std::chrono::milliseconds install_deadline{std::chrono::seconds(600)};
  std::chrono::milliseconds probe_limit{std::chrono::seconds(20)};
  // What ends a failed command's process group, and how long it may take.
  std::filesystem::path kill_program = "/bin/kill";
  std::chrono::milliseconds kill_timeout{std::chrono::seconds(10)};
};

class Slot {
 public:
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // Held by an installation of this tool; take it with try_lock only.
  std::mutex& operation() { return operation_; }

  CodingAppStatus get() const {
    std::lock_guard lock(mutex_);
    return status_;
  }
  void set(CodingAppStatus status) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
  }

 private:
  std::mutex operation_;
  mutable std::mutex mutex_;
  CodingAppStatus status_;
};

class CodingAppsState {
 public:
  CodingAppsState();
  explicit CodingAppsState(CodingAppsOptions options);
  CodingAppsState(const CodingAppsState&) = delete;
  CodingAppsState& operator=(const CodingAppsState&) = delete;

  Slot& slot(AppId app) { return slots_[static_cast<std::size_t>(app)]; }
  const CodingAppsOptions& options() const { return options_; }

 private:
  CodingAppsOptions options_;
  std::array<Slot, kAppCount> slots_;
};

}  // namespace norva::coding_apps
