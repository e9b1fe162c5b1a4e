#pragma once
// Secrets of the page (the control-plane key, a remembered password) live in
// the operating system's credential store, never in web storage.
#include <optional>
#include <string>

#include "core/result.hpp"

namespace norva::platform {

inline constexpr const char* kCredentialStoreUnavailable = "Archivio credenziali non disponibile.";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual Result<std::optional<std::string>> get(const std::string& key) = 0;
  virtual Status set(const std::string& key, const std::string& value) = 0;
  virtual Status remove(const std::string& key) = 0;
};

// The system's store (libsecret on Linux); every call fails with the
// unavailable message where there is none.
CredentialStore& system_credentials();

}  // namespace norva::platform
