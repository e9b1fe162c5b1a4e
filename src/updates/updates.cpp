/*
 * Checks for and installs the application's own updates from a control-plane server.
 * update_endpoint turns the configured server address into the update address, accepting https, or
 * http only to a local host. update_check builds an updater engine with that address, a Bearer
 * header and the options' timeout, then stores the release it found, or none, in UpdateState.
 * update_install needs an earlier successful check: it takes that release out, downloads it with
 * cumulative progress, installs it and passes the result to the restart hook.
 */
#include "updates/updates.hpp"

#include <utility>

#include "core/text.hpp"
#include "crypto/updater_pubkey.hpp"
#include "url/url.hpp"

namespace norva::updates {
namespace {

// Plain HTTP is for the machine itself and private networks only.
bool local_host(const url::Host& host) {
  // Opaque and empty hosts fall to the default case and are refused for plain HTTP.
  switch (host.kind) {
    case url::HostKind::domain:
      return host.name == "localhost";
    case url::HostKind::ipv4: {
      const uint32_t ip = host.ipv4;
      return (ip >> 24) == 10 || (ip >> 24) == 127 || (ip & 0xFFF00000u) == 0xAC100000u ||
             (ip & 0xFFFF0000u) == 0xC0A80000u;
    }
    case url::HostKind::ipv6:
      // Only ::1 passes; every other IPv6 address fails, private or not.
      return host.ipv6 == std::array<uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    default:
      return false;
  }
}

}  // namespace

Json to_json(const UpdateInfo& info) {
  Json j = Json::object();
  j["available"] = info.available;
  j["current_version"] = info.current_version;
  if (info.version) j["version"] = *info.version;
  if (info.notes) j["notes"] = *info.notes;
  if (info.date) j["date"] = *info.date;
  return j;
}

Json to_json(const Progress& progress) {
  Json j = Json::object();
  j["downloaded"] = progress.downloaded;
  // An unknown total is sent as null, so the key is always present.
  j["total"] = progress.total ? Json(*progress.total) : Json(nullptr);
  return j;
}

Status UpdateState::store(std::optional<updater::Update> update) {
  PoisonMutex::Guard guard(mutex_);
  if (guard.poisoned()) return fail(kStateUnavailable);
  // update_check also stores an empty optional, so a check that finds nothing clears an earlier
  // release.
  pending_ = std::move(update);
  return {};
}

Result<updater::Update> UpdateState::take() {
  PoisonMutex::Guard guard(mutex_);
  if (guard.poisoned()) return fail(kStateUnavailable);
  if (!pending_) return fail(kNothingToInstall);
  // Moved out and reset, so the same release cannot be taken twice.
  updater::Update update = std::move(*pending_);
  pending_.reset();
  return update;
}

Result<std::string> update_endpoint(std::string_view cp_url) {
  std::string_view base = text::trim_white_space(cp_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const std::string address = std::string(base) + kUpdatePath;
  auto parsed = url::parse(address);
  if (!parsed) return fail(std::string(kBadServerUrl) + parsed.error());
  const bool secure = parsed->scheme == "https";
  // http also needs a host; an address without one fails below.
  const bool local_http = parsed->scheme == "http" && parsed->host && local_host(*parsed->host);
  if (!secure && !local_http) return fail(kHttpsRequired);
  return url::serialize(*parsed);
}

Result<UpdateInfo> update_check(UpdateState& state, std::string_view current_version, std::string_view cp_url,
                                std::string_view api_key) {
  const UpdateOptions& options = state.options();
  // A copy, so the version and key set for this check leave the shared options unchanged.
  updater::Config config = options.engine;
  config.current_version = std::string(current_version);
  if (config.pubkey.empty()) config.pubkey = std::string(crypto::updater_pubkey());

  NORVA_TRY(auto endpoint, update_endpoint(cp_url));
  // The API key is trimmed of white space before it goes into the header.
  NORVA_TRY(auto updater, updater::UpdaterBuilder(std::move(config))
                              .endpoints({endpoint})
                              .header("Authorization", "Bearer " + std::string(text::trim_white_space(api_key)))
                              .timeout(options.timeout)
                              .build());
  NORVA_TRY(auto found, updater.check());

  UpdateInfo info;
  info.current_version = std::string(current_version);
  // found is empty when there is no newer release; info then has available false.
  if (found) {
    const updater::Update& u = *found;
    info.available = true;
    info.version = u.version();
    info.notes = u.notes();
    if (u.date()) info.date = u.date()->text();
  }
  // Reached only when every step above succeeded; a failed check returns early and keeps the
  // earlier release.
  NORVA_TRY(state.store(std::move(found)));
  return info;
}

Status update_install(UpdateState& state, const std::function<void(const Progress&)>& on_progress) {
  // Refused before anything is downloaded, and without taking the pending
  // release: the answer stays the same however often the user asks.
  const updater::Config& engine = state.options().engine;
  // Checked before take, so a refusal keeps the pending release.
  if (auto allowed = updater::self_update_allowed(engine.executable, engine.identifier); !allowed)
    return fail(allowed.error());
  NORVA_TRY(auto update, state.take());

  Progress progress;
  // Chunks of 100 and then 50 bytes report downloaded 100 and then 150.
  NORVA_TRY(auto package, update.download([&](size_t chunk, std::optional<uint64_t> total) {
    progress.downloaded += chunk;
    progress.total = total;
    if (on_progress) on_progress(progress);
  }));
  NORVA_TRY(auto installed, update.install(package));
  return state.options().restart(installed);
}

}  // namespace norva::updates
