#pragma once
// Where the application keeps its data and finds its resources.
#include <filesystem>
#include <optional>

namespace norva::platform {

inline constexpr const char* kAppIdentifier = "ai.tarvex.private.desktop";

// The running executable's own path.
std::optional<std::filesystem::path> executable_path();

// Per-user data directory: $XDG_DATA_HOME/<id>, else ~/.local/share/<id> (Linux);
// ~/Library/Application Support/<id> (macOS). Not created here.
std::optional<std::filesystem::path> data_dir();

// NORVA_RESOURCE_DIR when set; else "resources" beside the executable; else
// "../share/norva-desktop/resources" relative to it. nullopt when none exists.
std::optional<std::filesystem::path> resource_dir();

}  // namespace norva::platform
