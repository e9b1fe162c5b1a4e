#include "catalog/catalog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "catalog/bundle_json.hpp"
#include "core/text.hpp"
#include "crypto/base64.hpp"
#include "crypto/minisign.hpp"
#include "crypto/sha256.hpp"

namespace norva::catalog {

namespace {

constexpr std::string_view kTooLarge = "catalogo troppo grande";
constexpr std::string_view kNoKey = "chiave pubblica dell'updater non configurata";
constexpr std::string_view kBadKey = "chiave pubblica non valida";
constexpr std::string_view kBadSignature = "firma del catalogo non valida";
constexpr std::string_view kSignatureMismatch = "firma del catalogo non corrispondente";
constexpr std::string_view kDigestMismatch = "sha256 del catalogo diverso da quello annunciato dal server";
constexpr std::string_view kNotUtf8 = "catalogo non UTF-8";
constexpr std::string_view kIgnoredLocal = "[catalog] copia locale ignorata: ";

// From this size on the digest and the shape check get a thread of their own.
constexpr size_t kParallelFrom = 1024 * 1024;

std::string os_error(int error) { return std::system_category().message(error); }

bool same_digest(std::string_view announced, std::string_view computed) {
  if (announced.size() != computed.size()) return false;
  for (size_t i = 0; i < announced.size(); ++i) {
    char a = announced[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != computed[i]) return false;  // `computed` is lower case already
  }
  return true;
}

// Size, key, signature: the steps before the bundle's shape.
Status verify_signature(std::string_view pubkey_b64, std::string_view bundle, std::string_view signature) {
  if (bundle.size() > kMaxBundleBytes) return fail(std::string(kTooLarge));

  // Line breaks inside the base64 are tolerated: the text may arrive wrapped.
  const auto key_file = crypto::base64_decode(text::trim_white_space(pubkey_b64), crypto::Base64Spaces::Skip);
  if (!key_file) return fail(std::string(kBadKey));
  const auto key = crypto::parse_public_key(text::utf8_lossy(*key_file));
  if (!key) return fail(std::string(kBadKey) + ": " + key.error());

  const auto signature_file = crypto::base64_decode(text::trim_white_space(signature), crypto::Base64Spaces::Skip);
  if (!signature_file) return fail(std::string(kBadSignature));
  const auto sig = crypto::parse_signature(text::utf8_lossy(*signature_file));
  if (!sig) return fail(std::string(kBadSignature) + ": " + sig.error());

  if (!crypto::verify(*key, *sig, bundle)) return fail(std::string(kSignatureMismatch));
  return {};
}

struct Checked {
  std::string sha256;
  Result<std::string> version;  // or the first failing step's message
};

// The digest and the verification. An empty key gives the missing-key message.
// For large bundles the digest and the shape check run on a second thread
// beside the signature check (they take about as long); the outcome is the
// same as doing the steps in order, and a shape computed for a bundle whose
// signature fails is thrown away unread.
Checked digest_and_verify(std::string_view pubkey_b64, std::string_view bundle, std::string_view signature) {
  Checked out{{}, fail(std::string(kNoKey))};
  Result<std::string> shape = fail(std::string());
  const bool shape_worth_it = !pubkey_b64.empty() && bundle.size() <= kMaxBundleBytes;

  std::exception_ptr side_error;  // handed back to the caller's thread
  std::optional<std::jthread> side;
  if (bundle.size() >= kParallelFrom) {
    try {
      side.emplace([&out, &shape, &side_error, bundle, shape_worth_it] {
        try {
          out.sha256 = crypto::sha256_hex(bundle);
          if (shape_worth_it) shape = check_bundle(bundle);
        } catch (...) {
          side_error = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread to spare: do it all in turn.
    }
  }
  Status signature_ok = fail(std::string(kNoKey));
  if (!pubkey_b64.empty()) signature_ok = verify_signature(pubkey_b64, bundle, signature);
  if (side) {
    side->join();
    if (side_error) std::rethrow_exception(side_error);
  } else {
    out.sha256 = crypto::sha256_hex(bundle);
    if (signature_ok) shape = check_bundle(bundle);
  }
  out.version = signature_ok ? std::move(shape) : Result<std::string>(fail(std::move(signature_ok.error())));
  return out;
}

Status write_all(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(os_error(errno));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(os_error(error));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && errno != EINTR) return fail(os_error(errno));
  return {};
}

// Writes ".<name>.tmp" beside the target and renames it over the target.
Status replace_file(const std::filesystem::path& dir, const std::string& name, std::string_view bytes) {
  const std::filesystem::path temp = dir / ("." + name + ".tmp");
  Status written = write_all(temp, bytes);
  if (written && ::rename(temp.c_str(), (dir / name).c_str()) != 0) written = fail(os_error(errno));
  if (!written) ::unlink(temp.c_str());
  return written;
}

// The whole file, or the system's reason; past `limit` bytes the rest is not read.
Result<std::string> read_file(const std::filesystem::path& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  std::string data;
  char buffer[65536];
  while (data.size() < limit) {
    const size_t want = std::min(sizeof buffer, limit - data.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(os_error(error));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

void log_ignored(std::string_view reason) {
  std::string line(kIgnoredLocal);
  line += reason;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Json to_json(const CatalogInfo& info) {
  Json j = Json::object();
  j["version"] = info.version;
  j["sha256"] = info.sha256;
  if (info.bundle) j["bundle"] = *info.bundle;
  return j;
}

std::filesystem::path catalog_dir(const std::filesystem::path& data_dir) { return data_dir / "catalog"; }

Result<std::string> verify_bundle(std::string_view pubkey_b64, std::string_view bundle, std::string_view signature) {
  NORVA_TRY(verify_signature(pubkey_b64, bundle, signature));
  return check_bundle(bundle);
}

Result<CatalogInfo> catalog_install(const Result<std::filesystem::path>& data_dir, std::string_view pubkey_b64,
                                    std::string_view bundle, std::string_view signature, std::string_view sha256) {
  Checked checked = digest_and_verify(pubkey_b64, bundle, signature);
  // The announced digest is judged first; an empty one is not checked, one of
  // only spaces is (and fails). It may come pasted, with a no-break space.
  if (!sha256.empty() && !same_digest(text::trim_white_space(sha256), checked.sha256))
    return fail(std::string(kDigestMismatch));
  NORVA_TRY(std::string version, std::move(checked.version));

  if (!data_dir) return fail(data_dir.error());
  const std::filesystem::path dir = catalog_dir(*data_dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message());

  // Signature first, then the bundle: a failure between the two leaves a pair
  // that no longer verifies, which catalog_local reports and ignores.
  NORVA_TRY(replace_file(dir, "bundle.json.sig", text::trim_white_space(signature)));
  NORVA_TRY(replace_file(dir, "bundle.json", bundle));
  return CatalogInfo{std::move(version), std::move(checked.sha256), std::nullopt};
}

std::optional<CatalogInfo> catalog_local(const Result<std::filesystem::path>& data_dir, std::string_view pubkey_b64) {
  if (pubkey_b64.empty() || !data_dir) return std::nullopt;
  const std::filesystem::path dir = catalog_dir(*data_dir);

  // One byte past the limit is enough for the size check to refuse it.
  auto bundle = read_file(dir / "bundle.json", kMaxBundleBytes + 1);
  if (!bundle) {
    log_ignored(bundle.error());
    return std::nullopt;
  }
  auto signature = read_file(dir / "bundle.json.sig", std::string::npos);
  if (!signature) {
    log_ignored(signature.error());
    return std::nullopt;
  }
  Checked checked = digest_and_verify(pubkey_b64, *bundle, *signature);
  if (!checked.version) {
    log_ignored(checked.version.error());
    return std::nullopt;
  }
  if (!text::valid_utf8(*bundle)) {
    log_ignored(kNotUtf8);
    return std::nullopt;
  }
  return CatalogInfo{std::move(*checked.version), std::move(checked.sha256), std::move(*bundle)};
}

}  // namespace norva::catalog
