/*
 * Finds and loads the optional desktop module once, and routes the credential store through it.
 * desktop_module tries two paths relative to the executable's directory. It loads the first
 * regular file that opens and exports the entry symbol, and it keeps the returned table for the
 * rest of the process. system_credentials asks that table for a store and otherwise returns a
 * local store whose every call fails with the unavailable message. display_available looks only at
 * the X11 and Wayland environment variables.
 */
#include "platform/desktop_module.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "platform/directories.hpp"

namespace norva::platform {
namespace fs = std::filesystem;

const DesktopModule* desktop_module() {
  // The lambda runs once, under the thread-safe initialisation of a function-local static; a
  // nullptr result is kept too, so a module installed later is not picked up.
  static const DesktopModule* module = [] () -> const DesktopModule* {
    auto exe = executable_path();
    if (!exe) return nullptr;
    const fs::path dir = exe->parent_path();
    for (const fs::path& candidate : {dir / kDesktopModuleName, dir / ".." / "lib" / "norva-desktop" / kDesktopModuleName}) {
      std::error_code ec;
      if (!fs::is_regular_file(candidate, ec)) continue;
      // RTLD_NOW resolves every symbol at load, so a module whose toolkit libraries are absent
      // fails here and the next candidate is tried, instead of failing at its first call.
      void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) continue;
      using Entry = const DesktopModule* (*)();
      auto entry = reinterpret_cast<Entry>(::dlsym(handle, kDesktopModuleEntry));
      // The handle stays open, since the returned table points to functions inside the module.
      if (entry != nullptr) return entry();
    }
    return nullptr;
  }();
  return module;
}

bool display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  // An empty variable counts as unset: DISPLAY="" with WAYLAND_DISPLAY unset gives false.
  return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

namespace {

// Without the module there is no credential store: the page keeps secrets in memory.
class NoStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(const std::string&) override { return fail(kCredentialStoreUnavailable); }
  Status set(const std::string&, const std::string&) override { return fail(kCredentialStoreUnavailable); }
  Status remove(const std::string&) override { return fail(kCredentialStoreUnavailable); }
};

}  // namespace

CredentialStore& system_credentials() {
  // This fallback is returned when there is no module, when the module has no credentials
  // function, or when that function gives nullptr.
  static NoStore none;
  const DesktopModule* m = desktop_module();
  if (m != nullptr && m->credentials != nullptr) {
    if (CredentialStore* s = m->credentials()) return *s;
  }
  return none;
}

}  // namespace norva::platform
