// Entry of the desktop module: the window and the credential store.
#include "platform/desktop_module.hpp"

namespace norva::platform {
CredentialStore& libsecret_store();
Status gtk_run_window(const WindowConfig& config, const WindowHooks& hooks);
Status gtk_show_and_focus(const std::string& label);
}  // namespace norva::platform

extern "C" __attribute__((visibility("default"))) const norva::platform::DesktopModule* norva_desktop_module() {
  static const norva::platform::DesktopModule module{
      &norva::platform::gtk_run_window,
      &norva::platform::gtk_show_and_focus,
      [] { return &norva::platform::libsecret_store(); },
  };
  return &module;
}
