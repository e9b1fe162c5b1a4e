#pragma once
// The desktop toolkit (GTK, WebKitGTK, libsecret) lives in a module of its own,
// loaded only when the window opens or a credential is asked for, so `serve`
// and `invoke` start without it.
#include <filesystem>
#include <optional>

#include "platform/credentials.hpp"
#include "platform/window.hpp"

namespace norva::platform {

struct DesktopModule {
  Status (*run_window)(const WindowConfig&, const WindowHooks&);
  Status (*show_and_focus)(const std::string& label);
  CredentialStore* (*credentials)();
};

inline constexpr const char* kDesktopModuleName = "libnorva-desktop-gtk.so";
inline constexpr const char* kDesktopModuleEntry = "norva_desktop_module";

// The module beside the executable (or in ../lib/norva-desktop/ of an
// installation), loaded once; nullptr when it is not there or does not load.
const DesktopModule* desktop_module();

}  // namespace norva::platform
