/*
 * Resolves the paths the application needs from the environment and from the running executable.
 * resource_dir and the desktop module's loader build their candidate locations from
 * executable_path's parent directory. data_dir follows the XDG base-directory rule on Linux and
 * Application Support on macOS. Every function reports absence as nullopt instead of failing, and
 * none creates a directory.
 */
#include "platform/directories.hpp"

#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <cstdlib>
#include <system_error>
#include <vector>

namespace norva::platform {
namespace fs = std::filesystem;

std::optional<fs::path> executable_path() {
#if defined(__linux__)
  std::error_code ec;
  // The link target is the absolute path of the running binary; any error, such as /proc not being
  // mounted, gives nullopt.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
#elif defined(__APPLE__)
  uint32_t size = 0;
  // The first call, with no buffer, fails and stores the size needed in `size`; the second call
  // fills the buffer of that size.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  std::error_code ec;
  // The path given by dyld may contain symlinks or ".." parts; resolving them makes parent_path
  // the real directory.
  auto p = fs::weakly_canonical(buf.data(), ec);
  if (ec) return std::nullopt;
  return p;
#else
  return std::nullopt;
#endif
}

std::optional<fs::path> data_dir() {
  const char* home = std::getenv("HOME");
#if defined(__APPLE__)
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home) / "Library" / "Application Support" / kAppIdentifier;
#else
  // Only an absolute XDG_DATA_HOME is used: "data" is ignored and the path falls back to
  // ~/.local/share/<id>.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/')
    return fs::path(xdg) / kAppIdentifier;
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home) / ".local" / "share" / kAppIdentifier;
#endif
}

std::optional<fs::path> resource_dir() {
  // The override is returned without checking that it exists, unlike the two candidates below.
  if (const char* env = std::getenv("NORVA_RESOURCE_DIR"); env != nullptr && *env != '\0') return fs::path(env);
  auto exe = executable_path();
  if (!exe) return std::nullopt;
  std::error_code ec;
  const fs::path dir = exe->parent_path();
  for (const fs::path& candidate : {dir / "resources", dir / ".." / "share" / "norva-desktop" / "resources"}) {
    // Example: /opt/n/bin/../share/norva-desktop/resources becomes
    // /opt/n/share/norva-desktop/resources. An error from is_directory counts as "not a
    // directory", and the next candidate is tried.
    if (fs::is_directory(candidate, ec)) return candidate.lexically_normal();
  }
  return std::nullopt;
}

}  // namespace norva::platform
