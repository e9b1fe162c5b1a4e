// norva-desktop: the window, `serve` (the same page and bridge over loopback
// HTTP) or `invoke` (one command from the terminal), all on one dispatcher.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "assets/assets.hpp"
#include "platform/open_url.hpp"
#include "platform/updater.hpp"
#include "platform/desktop_module.hpp"
#include "platform/window.hpp"
#include "platform/directories.hpp"
#include "shell/app.hpp"
#include "shell/dispatcher.hpp"
#include "shell/main_loop.hpp"
#include "shell/registry.hpp"
#include "shell/serve.hpp"

namespace {

using namespace norva;

// Printed to standard error on bad invoke or serve arguments, and to standard output for --help.
constexpr const char* kUsage =
    "Usage:\n"
    "  norva-desktop                          open the window\n"
    "  norva-desktop serve [--port N]         serve the page and the bridge on 127.0.0.1\n"
    "  norva-desktop invoke <command> [json]  run one command and print its result\n"
    "  norva-desktop --help | --version\n";

// Lets WebDriver drive the window (WebKitWebDriver starts the product with it);
// without it the window cannot be automated.
// Every failure to bring the window up starts with this.
constexpr const char* kStartupFailed = "error while running NorvaAI Quorvane desktop: ";

// What the window's command line asks for. Anything it does not name is left
// alone: desktop launchers and session managers pass arguments of their own.
struct WindowArgs {
  bool help = false;
  bool version = false;
  bool automation = false;
};

// apply is a plain function pointer; the captureless lambdas in the table convert to it, which
// lets the table be constexpr.
struct WindowOption {
  std::string_view name;
  bool takes_value;  // as `--name value` or `--name=value`
  void (*apply)(WindowArgs&, std::string_view value);
};

// None of these options takes a value, so only the exact-name branch of the parser is reached by
// them.
constexpr WindowOption kWindowOptions[] = {
    {"--help", false, [](WindowArgs& a, std::string_view) { a.help = true; }},
    {"-h", false, [](WindowArgs& a, std::string_view) { a.help = true; }},
    {"--version", false, [](WindowArgs& a, std::string_view) { a.version = true; }},
    {"--automation", false, [](WindowArgs& a, std::string_view) { a.automation = true; }},
};

// Arguments matching no option are skipped, and each argument is compared with the options in
// table order until the first match. For example, {"--foo", "-h"} ignores "--foo" and sets help.
WindowArgs parse_window_args(const std::vector<std::string>& args) {
  WindowArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    for (const WindowOption& option : kWindowOptions) {
      const std::string_view name = option.name;
      if (arg == name) {
        std::string_view value;
        // A value-taking option given as the last argument gets an empty value instead of reading
        // past the end.
        if (option.takes_value && i + 1 < args.size()) value = args[++i];
        option.apply(out, value);
        break;
      }
      // For an option named "--x", "--x=5" applies value "5", while "--xy" does not match because
      // the character after the name must be '='.
      if (option.takes_value && arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
        option.apply(out, arg.substr(name.size() + 1));
        break;
      }
    }
  }
  return out;
}

// The assembled application lives as long as the process: nothing is torn
// down at exit, so gateways and containers keep running after we leave.
struct Application {
  shell::AppHandle app;
  shell::StateRegistry states;
  shell::Dispatcher* dispatcher = nullptr;

  Application()
      : app(shell::AppConfig{}, platform::data_dir(), platform::resource_dir()) {
    app::register_states(states);
    dispatcher = new shell::Dispatcher(app, states, app::command_table());
  }
};

Application& application() {
  // Built on first call and deliberately leaked, so no destructor runs at exit and running
  // gateways and containers are left alone.
  static Application* a = new Application();
  return *a;
}

// _Exit skips static destructors and atexit handlers and does not flush stdio buffers, so both
// streams are flushed by hand first.
[[noreturn]] void quit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// args[0] is the command name and args[1], when present, is a JSON object. Returns 2 for missing
// arguments, 1 for bad JSON or a failed command, and 0 after printing the result.
int run_invoke(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  Json json_args = Json::object();
  if (args.size() >= 2) {
    // Parsing without exceptions marks bad input as discarded. For example, "[1]" parses but is
    // refused because it is not an object.
    json_args = Json::parse(args[1], nullptr, false);
    if (json_args.is_discarded() || !json_args.is_object()) {
      std::fputs("Argomenti non validi: serve un oggetto JSON.\n", stderr);
      return 1;
    }
  }
  Application& a = application();
  // Events have no page here; they go to standard error, one JSON line each.
  a.app.set_event_sink([](const std::string& event, const Json& payload) {
    Json line = Json::object();
    line["event"] = event;
    line["payload"] = payload;
    std::fprintf(stderr, "%s\n", line.dump().c_str());
  });
  std::promise<Result<Json>> done;
  auto future = done.get_future();
  a.dispatcher->dispatch(args[0], json_args, [&done](Result<Json> r) { done.set_value(std::move(r)); });
  // Blocks until the dispatcher calls the reply, whichever thread it is called on.
  Result<Json> r = future.get();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::printf("%s\n", r->dump().c_str());
  return 0;
}

// Only "--port N" is accepted; anything else prints the usage and returns 2. The port defaults to
// 0, and the address printed below uses the port that start() reports as bound.
int run_serve(const std::vector<std::string>& args) {
  uint16_t port = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--port" && i + 1 < args.size()) {
      char* end = nullptr;
      unsigned long v = std::strtoul(args[i + 1].c_str(), &end, 10);
      // Rejects no digits, trailing characters and values above 65535. For example, "80x" and
      // "70000" both return 2.
      if (end == args[i + 1].c_str() || *end != '\0' || v > 65535) {
        std::fputs("serve: --port takes a number from 0 to 65535\n", stderr);
        return 2;
      }
      port = static_cast<uint16_t>(v);
      ++i;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }

  // Signals are taken by one thread; every other thread (and child) is spared them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  // Blocked before any other thread is created, so every later thread inherits the mask and only
  // the sigwait thread receives the three signals.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // A previous version kept for a failed restart is not needed once this one runs.
  (void)updater::remove_previous_installation();
  Application& a = application();
  shell::MainLoop main_loop;
  shell::ServeOptions options;
  options.port = port;
  const char* env_token = std::getenv("NORVA_BRIDGE_TOKEN");
  options.assets = [](std::string_view path) -> std::optional<shell::Asset> {
    auto file = assets::find(path);
    if (!file) return std::nullopt;
    return shell::Asset{file->data, file->mime};
  };
  // An empty NORVA_BRIDGE_TOKEN counts as unset and falls back to a random token.
  options.token = env_token != nullptr && *env_token != '\0' ? env_token : shell::random_token();
  // The server is never deleted; the event sink below keeps using it for the rest of the process.
  auto* server = new shell::BridgeServer(*a.dispatcher, main_loop, options);
  a.app.set_event_sink([server](const std::string& e, const Json& p) { server->publish(e, p); });
  auto bound = server->start();
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().c_str());
    return 1;
  }
  // The token travels in the address fragment together with the bound port.
  std::printf("http://127.0.0.1:%u/#token=%s\n", static_cast<unsigned>(*bound), options.token.c_str());
  std::fflush(stdout);

  // Waits for SIGINT, SIGTERM or SIGHUP, then stops the main loop. run() then returns and main
  // exits through quit.
  std::thread([stop_signals, &main_loop]() mutable {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    main_loop.quit();
  }).detach();
  main_loop.run();
  return 0;
}

#if defined(NORVA_HAVE_WINDOW)
// Building the application's context needs more stack than the main thread is
// guaranteed to have: it gets a thread of its own with 8 MiB.
bool build_context_on_big_stack() {
  // The first call to application() happens on this big-stack thread, so it is constructed here
  // and later calls reuse it.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  static bool built = false;
  auto body = [](void*) -> void* {
    application();
    // Passes when index.html is embedded, and also when there are no assets at all.
    built = assets::find("index.html").has_value() || assets::count() == 0;
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, nullptr) != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    quit(101);
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return built;
}

int run_window(const WindowArgs& options) {
  if (!platform::display_available()) {
    std::fprintf(stderr, "%sno display (neither DISPLAY nor WAYLAND_DISPLAY is set); start `norva-desktop serve` and "
                 "open the printed address\n", kStartupFailed);
    return 1;
  }
  // Failure here means assets exist but none of them is index.html.
  if (!build_context_on_big_stack()) {
    std::fputs("the embedded page has no index.html\n", stderr);
    return 101;
  }
  (void)updater::remove_previous_installation();
  const platform::DesktopModule* module = platform::desktop_module();
  if (module == nullptr) {
    std::fprintf(stderr, "%sthe desktop module (libnorva-desktop-gtk.so) is missing\n", kStartupFailed);
    return 1;
  }
  Application& a = application();
  const shell::AppConfig& cfg = a.app.config();
  platform::WindowHooks hooks;
  hooks.page_file = [](std::string_view path) -> std::optional<platform::PageFile> {
    auto f = assets::find(path);
    if (!f) return std::nullopt;
    return platform::PageFile{f->data, f->mime};
  };
  // The window's reply callback is handed to the dispatcher as the command's completion.
  hooks.on_call = [&a](const std::string& cmd, const Json& args, std::function<void(Result<Json>)> reply) {
    a.dispatcher->dispatch(cmd, args, std::move(reply));
  };
  // Events reach the page through the push function only once the window reports it is ready.
  hooks.on_ready = [&a](std::function<void(const std::string&, const Json&)> push) {
    a.app.set_event_sink(std::move(push));
  };
  hooks.open_external = [](const std::string& url) {
    // Only addresses accepted by openable_url are opened, and the opener's result is ignored.
    if (platform::openable_url(url)) (void)platform::open_url(url);
  };
  // Uses the label "main", the same label given to the window below.
  hooks.setup = [module] { return module->show_and_focus("main"); };
  platform::WindowConfig window;
  window.label = "main";
  window.title = cfg.window_title;
  window.width = cfg.window_width;
  window.height = cfg.window_height;
  window.automation = options.automation;
  window.automation_name = cfg.product_name;
  window.version = cfg.version;
  auto st = module->run_window(window, hooks);
  if (!st) {
    std::fprintf(stderr, "%s%s\n", kStartupFailed, st.error().c_str());
    return 1;
  }
  return 0;
}
#else
// Builds without a window always refuse and point to serve.
int run_window(const WindowArgs&) {
  std::fprintf(stderr, "%sthis build has no window; start `norva-desktop serve` and open the printed address\n",
               kStartupFailed);
  return 1;
}
#endif

}  // namespace

// invoke and serve are recognised only as the first argument, and both end through quit with their
// own exit code. Any other arguments go to the window parser.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "invoke" || args[0] == "serve")) {
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    quit(args[0] == "invoke" ? run_invoke(rest) : run_serve(rest));
  }
  const WindowArgs window = parse_window_args(args);
  if (window.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (window.version) {
    // The version comes from a default AppConfig without building the Application.
    std::printf("%s\n", shell::AppConfig{}.version.c_str());
    return 0;
  }
  quit(run_window(window));
}
