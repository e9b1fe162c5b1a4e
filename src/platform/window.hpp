#pragma once
// The desktop window: one web view showing the embedded page, a bridge for the
// page's commands, events pushed to the page, and links handed to the system.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace norva::platform {

struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 0;
  int height = 0;
  // Lets a WebDriver session (WebKitWebDriver) drive the window's own web view;
  // off unless the window is started for automation.
  bool automation = false;
  // Reported to the automation client as the browser's name and version.
  std::string automation_name;
  std::string version;
};

struct PageFile {
  std::string_view data;
  std::string_view mime;
};

struct WindowHooks {
  // A file of the page by its relative path ("index.html").
  std::function<std::optional<PageFile>(std::string_view path)> page_file;
  // A call of the page; runs on the main thread; `reply` may be called from any thread.
  std::function<void(const std::string& cmd, const Json& args, std::function<void(Result<Json>)> reply)> on_call;
  // Receives the function that pushes an event to the page (callable from any thread).
  std::function<void(std::function<void(const std::string&, const Json&)>)> on_ready;
  // An address the page tried to open outside itself.
  std::function<void(const std::string& url)> open_external;
  // Runs once the window exists, before the first event; an error ends the loop.
  std::function<Status()> setup;
};

// Whether a display is there to open a window on.
bool display_available();

// The toolkit's side (creating the window and running the event loop until the
// user closes it; the setup step that shows and focuses a window by label) is
// reached through desktop_module().

}  // namespace norva::platform
