#pragma once
// The application's own updates from the control plane: which update address
// is acceptable, the release found by the last check, and its installation
// with progress for the page.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/poison.hpp"
#include "core/result.hpp"
#include "platform/updater.hpp"

namespace norva::updates {

inline constexpr const char* kUpdatePath = "/v1/app/update/{{target}}/{{arch}}/{{current_version}}";
inline constexpr const char* kBadServerUrl = "indirizzo server non valido: ";
inline constexpr const char* kHttpsRequired = "gli aggiornamenti richiedono un server https (http solo in locale)";
inline constexpr const char* kStateUnavailable = "stato aggiornamento non disponibile";
inline constexpr const char* kNothingToInstall = "nessun aggiornamento da installare: ricontrolla";
inline constexpr const char* kProgressEvent = "update-progress";

struct UpdateInfo {
  bool available = false;
  std::string current_version;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
};
Json to_json(const UpdateInfo& info);

struct Progress {
  uint64_t downloaded = 0;
  std::optional<uint64_t> total;
};
Json to_json(const Progress& progress);

// What the production engine uses; tests point it at their own installation and key.
struct UpdateOptions {
  std::chrono::milliseconds timeout{600000};
  // current_version is always the running one; an empty pubkey is the build's key.
  updater::Config engine;
  std::function<Status(const updater::Installed&)> restart = updater::restart;
};

// The release found by the last successful check, until an install takes it.
class UpdateState {
 public:
  explicit UpdateState(UpdateOptions options = {}) : options_(std::move(options)) {}
  const UpdateOptions& options() const { return options_; }

  // Replaces whatever was pending (nothing empties it).
  Status store(std::optional<updater::Update> update);
  // Takes the pending release out, leaving none behind.
  Result<updater::Update> take();

 private:
  UpdateOptions options_;
  PoisonMutex mutex_;
  std::optional<updater::Update> pending_;
};

// `cpUrl` turned into the update address (markers left in), or the message.
Result<std::string> update_endpoint(std::string_view cp_url);

Result<UpdateInfo> update_check(UpdateState& state, std::string_view current_version, std::string_view cp_url,
                                std::string_view api_key);

// Downloads, installs and restarts; returns only when something failed (or
// when a test's restart hook returns).
Status update_install(UpdateState& state, const std::function<void(const Progress&)>& on_progress);

}  // namespace norva::updates
