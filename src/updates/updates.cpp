#include "updates/updates.hpp"

#include <utility>

#include "crypto/updater_pubkey.hpp"
#include "url/url.hpp"

namespace norva::updates {
namespace {

// Length of the white-space character (Unicode White_Space) that `s` starts
// with, 0 when it starts with something else.
size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  if ((b(0) >= 0x09 && b(0) <= 0x0D) || b(0) == 0x20) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    const unsigned cp = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if ((b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80 &&
        (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000))
      return 3;
  }
  return 0;
}

// Length of the white-space character that `s` ends with.
size_t trailing_space(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const std::string_view tail = s.substr(s.size() - n);
    if (leading_space(tail) == n) return n;
  }
  return 0;
}

std::string_view trim_space(std::string_view s) {
  while (size_t n = leading_space(s)) s.remove_prefix(n);
  while (size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

// Plain HTTP is for the machine itself and private networks only.
bool local_host(const url::Host& host) {
  switch (host.kind) {
    case url::HostKind::domain:
      return host.name == "localhost";
    case url::HostKind::ipv4: {
      const uint32_t ip = host.ipv4;
      return (ip >> 24) == 10 || (ip >> 24) == 127 || (ip & 0xFFF00000u) == 0xAC100000u ||
             (ip & 0xFFFF0000u) == 0xC0A80000u;
    }
    case url::HostKind::ipv6:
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
  j["total"] = progress.total ? Json(*progress.total) : Json(nullptr);
  return j;
}

Status UpdateState::store(std::optional<updater::Update> update) {
  PoisonMutex::Guard guard(mutex_);
  if (guard.poisoned()) return fail(kStateUnavailable);
  pending_ = std::move(update);
  return {};
}

Result<updater::Update> UpdateState::take() {
  PoisonMutex::Guard guard(mutex_);
  if (guard.poisoned()) return fail(kStateUnavailable);
  if (!pending_) return fail(kNothingToInstall);
  updater::Update update = std::move(*pending_);
  pending_.reset();
  return update;
}

Result<std::string> update_endpoint(std::string_view cp_url) {
  std::string_view base = trim_space(cp_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const std::string address = std::string(base) + kUpdatePath;
  auto parsed = url::parse(address);
  if (!parsed) return fail(std::string(kBadServerUrl) + parsed.error());
  const bool secure = parsed->scheme == "https";
  const bool local_http = parsed->scheme == "http" && parsed->host && local_host(*parsed->host);
  if (!secure && !local_http) return fail(kHttpsRequired);
  return url::serialize(*parsed);
}

Result<UpdateInfo> update_check(UpdateState& state, std::string_view current_version, std::string_view cp_url,
                                std::string_view api_key) {
  const UpdateOptions& options = state.options();
  updater::Config config = options.engine;
  config.current_version = std::string(current_version);
  if (config.pubkey.empty()) config.pubkey = std::string(crypto::updater_pubkey());

  auto endpoint = update_endpoint(cp_url);
  if (!endpoint) return fail(endpoint.error());
  auto updater = updater::UpdaterBuilder(std::move(config))
                     .endpoints({*endpoint})
                     .header("Authorization", "Bearer " + std::string(trim_space(api_key)))
                     .timeout(options.timeout)
                     .build();
  if (!updater) return fail(updater.error());
  auto found = updater->check();
  if (!found) return fail(found.error());

  UpdateInfo info;
  info.current_version = std::string(current_version);
  if (*found) {
    const updater::Update& u = **found;
    info.available = true;
    info.version = u.version();
    info.notes = u.notes();
    if (u.date()) info.date = u.date()->text();
  }
  if (auto s = state.store(std::move(*found)); !s) return fail(s.error());
  return info;
}

Status update_install(UpdateState& state, const std::function<void(const Progress&)>& on_progress) {
  // Refused before anything is downloaded, and without taking the pending
  // release: the answer stays the same however often the user asks.
  const updater::Config& engine = state.options().engine;
  if (auto allowed = updater::self_update_allowed(engine.executable, engine.identifier); !allowed)
    return fail(allowed.error());
  auto update = state.take();
  if (!update) return fail(update.error());

  Progress progress;
  auto package = update->download([&](size_t chunk, std::optional<uint64_t> total) {
    progress.downloaded += chunk;
    progress.total = total;
    if (on_progress) on_progress(progress);
  });
  if (!package) return fail(package.error());

  auto installed = update->install(*package);
  if (!installed) return fail(installed.error());
  return state.options().restart(*installed);
}

}  // namespace norva::updates
