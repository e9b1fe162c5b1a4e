#pragma once
// The self-update engine: asks a release address whether a newer version
// exists, downloads its package, checks the package's minisign signature
// against the build's key and only then replaces the installed directory, and
// restarts the application from the new files.
//
// An installation is the directory that holds the executable together with an
// "installation.json" naming the application; `cmake --install` lays it out
// as <prefix>/lib/norva-desktop/ and an update package is that directory's
// contents as a gzip tarball.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "platform/directories.hpp"
#include "url/url.hpp"

namespace norva::updater {

// Names that fill the release address and pick the package: "linux"/"macos"
// and "x86_64"/"aarch64".
std::string_view os_name();
std::string_view arch_name();

// --- versions and release dates -----------------------------------------

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata, never compared
  std::string text() const;        // normalised: no leading "v"
};

inline constexpr size_t kMaxVersionLength = 256;

// Semantic version text of at most kMaxVersionLength characters, an optional
// leading "v" allowed.
Result<Version> parse_version(std::string_view text);
// Precedence: <0, 0, >0.
int compare(const Version& a, const Version& b);

struct DateTime {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  uint32_t nanosecond = 0;
  int offset_seconds = 0;  // local time minus UTC
  // "2025-06-01 9:30:00.0 +00:00:00": hour without leading zero, the
  // fraction without trailing zeros (one digit at least), offset as h:m:s.
  std::string text() const;
};

// An RFC 3339 date-time ("2025-06-01T09:30:00Z", "...T09:30:00.25+02:00").
Result<DateTime> parse_rfc3339(std::string_view text);

// --- installations ------------------------------------------------------

inline constexpr const char* kInstallationFile = "installation.json";
// The member of installation.json that names the package manager owning a
// copy (the Debian package writes "dpkg"). Such a copy is never replaced here.
inline constexpr const char* kManagedByKey = "managed_by";
inline constexpr std::string_view kManagedCopy =
    "questa copia dell'applicazione è stata installata dal sistema di pacchetti: si aggiorna con il "
    "gestore dei pacchetti (per esempio apt), non da qui; installazione non modificata";

// The static configuration of the engine plus what tests replace.
struct Config {
  std::string current_version;
  std::string pubkey;  // base64 of a minisign public-key file
  std::string identifier = platform::kAppIdentifier;
  std::string target = std::string(os_name());
  std::string arch = std::string(arch_name());
  // The running executable; nullopt: our own.
  std::optional<std::filesystem::path> executable;
  size_t max_document_bytes = 1u << 20;
  size_t max_package_bytes = 512u << 20;
  std::chrono::milliseconds connect_timeout{30000};
  int max_redirects = 10;
  // The unpacker and how long it and the new executable's version probe may take.
  std::string tar_program = "tar";
  std::string tar_search_path = "/usr/bin:/bin";
  std::chrono::milliseconds unpack_timeout{300000};
  std::chrono::milliseconds probe_timeout{20000};
};

// Where an installation was replaced: the new files are in `directory`, the
// old ones in `previous` until the new executable has started.
struct Installed {
  std::filesystem::path directory;
  std::filesystem::path previous;
  std::filesystem::path executable;
};

// Per received chunk: its length and the size the server announced (nullopt
// when it sent none).
using ChunkCallback = std::function<void(size_t chunk, std::optional<uint64_t> total)>;

struct Header {
  std::string name;
  std::string value;
};

// A release newer than the running version, as found by a check.
class Update {
 public:
  const std::string& version() const { return version_; }
  const std::string& current_version() const { return config_.current_version; }
  const std::optional<std::string>& notes() const { return notes_; }
  const std::optional<DateTime>& date() const { return date_; }
  const std::string& download_url() const { return download_url_; }

  // The package's bytes. A server answer other than success fails with
  // "Download request failed with status: " and the status.
  Result<std::string> download(const ChunkCallback& on_chunk) const;
  // Verifies the signature before anything else, then replaces the installation.
  Result<Installed> install(std::string_view package) const;

 private:
  friend class Updater;
  Config config_;
  std::string version_;
  std::optional<std::string> notes_;
  std::optional<DateTime> date_;
  std::string download_url_;
  std::string signature_;  // base64 of the minisign signature file
  std::vector<Header> headers_;
  std::chrono::milliseconds timeout_{0};
  std::optional<url::Url> http_origin_;  // the plain-HTTP origin a local endpoint allows
};

class Updater {
 public:
  // Tries the endpoints in order; nullopt when the release is not newer (or
  // the server answers 204).
  Result<std::optional<Update>> check() const;

 private:
  friend class UpdaterBuilder;
  Config config_;
  std::vector<std::string> endpoints_;
  std::vector<Header> headers_;
  std::chrono::milliseconds timeout_{0};
};

class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(Config config) : config_(std::move(config)) {}
  // Addresses may hold the markers {{target}}, {{arch}} and {{current_version}}.
  UpdaterBuilder& endpoints(std::vector<std::string> urls);
  // Sent with the check and with the package download (never across origins on a redirect).
  UpdaterBuilder& header(std::string name, std::string value);
  UpdaterBuilder& timeout(std::chrono::milliseconds limit);
  Result<Updater> build() const;

 private:
  Config config_;
  std::vector<std::string> endpoints_;
  std::vector<Header> headers_;
  std::chrono::milliseconds timeout_{0};
};

// Starts the new executable in place of this process with the same arguments
// and environment. Returns only when that failed, after putting the previous
// installation back.
Status restart(const Installed& installed);

// Fails with kManagedCopy when the running copy belongs to a package manager;
// anything else passes (a directory that is no installation at all is refused
// by install() with its own message).
Status self_update_allowed(const std::optional<std::filesystem::path>& executable = std::nullopt,
                           std::string_view identifier = platform::kAppIdentifier);

// Called by a freshly started application: drops the installation an update
// kept until now. Nothing happens outside an installation.
Status remove_previous_installation(const std::optional<std::filesystem::path>& executable = std::nullopt,
                                    std::string_view identifier = platform::kAppIdentifier);

}  // namespace norva::updater
