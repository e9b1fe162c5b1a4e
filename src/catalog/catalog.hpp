#pragma once
// The signed catalog bundle kept in the data directory: installed after
// verification against the updater public key, read back verified again.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace norva::catalog {

inline constexpr size_t kMaxBundleBytes = 8 * 1024 * 1024;

struct CatalogInfo {
  std::string version;
  std::string sha256;                 // 64 lower-case hexadecimal digits
  std::optional<std::string> bundle;  // only when read back by catalog_local
};

// {"version", "sha256"[, "bundle"]}, in that order.
Json to_json(const CatalogInfo& info);

// <data_dir>/catalog
std::filesystem::path catalog_dir(const std::filesystem::path& data_dir);

// Size, public key (base64 of a minisign public-key file), signature (base64 of
// a minisign signature file, either kind), then the bundle's shape. The
// bundle's version, or the message for the user.
Result<std::string> verify_bundle(std::string_view pubkey_b64, std::string_view bundle, std::string_view signature);

// Checks the announced digest (empty: not checked) and the signature, then
// stores bundle.json and bundle.json.sig under catalog_dir(). `data_dir` is
// the resolved data directory or the message for its absence, reported only
// when the bundle is otherwise good; an empty `pubkey_b64` means none was
// configured. The result carries no `bundle`.
Result<CatalogInfo> catalog_install(const Result<std::filesystem::path>& data_dir, std::string_view pubkey_b64,
                                    std::string_view bundle, std::string_view signature, std::string_view sha256);

// The stored catalog verified again, with its text; nullopt when there is no
// usable copy (the reason goes to standard error unless the key or the
// directory is missing).
std::optional<CatalogInfo> catalog_local(const Result<std::filesystem::path>& data_dir, std::string_view pubkey_b64);

}  // namespace norva::catalog
