#include "platform/credentials.hpp"

namespace norva::platform {
namespace {

// A build without a credential store: the page keeps secrets in memory only.
class NoStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(const std::string&) override { return fail(kCredentialStoreUnavailable); }
  Status set(const std::string&, const std::string&) override { return fail(kCredentialStoreUnavailable); }
  Status remove(const std::string&) override { return fail(kCredentialStoreUnavailable); }
};

}  // namespace

CredentialStore& system_credentials() {
  static NoStore store;
  return store;
}

}  // namespace norva::platform
