/*
 * Keeps the page's secrets in the desktop keyring through libsecret, each item found by a single
 * "key" attribute of one schema. get, set and remove use blocking libsecret calls. Any GError
 * becomes the shared unavailable message, so callers see one kind of failure whatever went wrong.
 * A lookup that finds nothing succeeds with an empty value, which is distinct from a failure.
 * libsecret_store returns one process-wide instance, which the desktop module hands out.
 */
#include <libsecret/secret.h>

#include "platform/credentials.hpp"

namespace norva::platform {
namespace {

// Items are matched by this schema name and attribute, so changing either leaves items stored
// earlier unreachable.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};  // the attribute list ends at the first unnamed entry
    v.name = "ai.tarvex.private.desktop.Credential";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0].name = "key";
    v.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return v;
  }();
  return &s;
}

class LibsecretStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(const std::string& key) override {
    GError* error = nullptr;
    // A null value without an error means no item has that key.
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "key", key.c_str(), nullptr);
    if (error != nullptr) {
      g_error_free(error);
      return fail(kCredentialStoreUnavailable);
    }
    if (value == nullptr) return std::optional<std::string>{};
    std::string out(value);
    secret_password_free(value);
    return std::optional<std::string>{std::move(out)};
  }

  Status set(const std::string& key, const std::string& value) override {
    GError* error = nullptr;
    // The label is what keyring managers display. Storing the same key again replaces the item
    // that has the same attributes.
    const std::string label = "NorvaAI Quorvane: " + key;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                             nullptr, &error, "key", key.c_str(), nullptr);
    // The error is freed whether or not the store succeeded; only `ok` decides the result.
    if (error != nullptr) g_error_free(error);
    if (!ok) return fail(kCredentialStoreUnavailable);
    return {};
  }

  Status remove(const std::string& key) override {
    GError* error = nullptr;
    // Clearing a key that has no item sets no error, so removing an absent key succeeds.
    secret_password_clear_sync(schema(), nullptr, &error, "key", key.c_str(), nullptr);
    if (error != nullptr) {
      g_error_free(error);
      return fail(kCredentialStoreUnavailable);
    }
    return {};
  }
};

}  // namespace

CredentialStore& libsecret_store() {
  static LibsecretStore store;
  return store;
}

}  // namespace norva::platform
