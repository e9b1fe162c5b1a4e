// norva-dev-cp: a local control plane for development, tests and demos.
//
//   norva-dev-cp [--port N] [--seed FILE] [--catalog-dir D] [--catalog-key K] [--quiet]
//
// Listens on 127.0.0.1 only (default port 8787, 0 = any free port) and prints
// one line, http://127.0.0.1:PORT, once it accepts connections. Requests are
// logged to standard error as method, path and status (no query, no body, no
// header), unless --quiet. Exit codes: 1 when it cannot start, 2 for a bad
// command line.
#include <signal.h>
#include <sys/utsname.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "catalog_data.hpp"
#include "http_server.hpp"
#include "seed.hpp"
#include "service.hpp"
#include "signing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace norva::devcp;

constexpr const char* kUsage =
    "uso: norva-dev-cp [--port N] [--seed FILE] [--catalog-dir D] [--catalog-key K] [--quiet]\n";

struct Args {
  int port = 8787;
  std::optional<std::string> seed;
  std::optional<std::string> catalog_dir;
  std::string catalog_key = NORVA_DEV_CP_KEY;
  bool quiet = false;
};

std::optional<Args> parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--port") {
      const char* v = value();
      if (!v) return std::nullopt;
      char* end = nullptr;
      const long p = std::strtol(v, &end, 10);
      if (*v == '\0' || *end != '\0' || p < 0 || p > 65535) return std::nullopt;
      a.port = static_cast<int>(p);
    } else if (arg == "--seed") {
      const char* v = value();
      if (!v) return std::nullopt;
      a.seed = v;
    } else if (arg == "--catalog-dir") {
      const char* v = value();
      if (!v) return std::nullopt;
      a.catalog_dir = v;
    } else if (arg == "--catalog-key") {
      const char* v = value();
      if (!v) return std::nullopt;
      a.catalog_key = v;
    } else if (arg == "--quiet") {
      a.quiet = true;
    } else {
      return std::nullopt;
    }
  }
  return a;
}

std::optional<std::string> read_text(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(limit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > limit) return std::nullopt;
  return text;
}

std::string this_platform() {
  utsname u{};
  uname(&u);
  std::string arch = u.machine;
  if (arch == "amd64") arch = "x86_64";
  if (arch == "arm64") arch = "aarch64";
#ifdef __APPLE__
  return "macos-" + arch;
#else
  return "linux-" + arch;
#endif
}

int die(const std::string& message) {
  std::fprintf(stderr, "norva-dev-cp: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse_args(argc, argv);
  if (!args) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // Signals are taken by one thread with sigwait, so block them everywhere first.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::optional<std::string> seed_text;
  if (args->seed) {
    seed_text = read_text(*args->seed, 4u << 20);
    if (!seed_text) return die("seed illeggibile o oltre 4 MiB: " + *args->seed);
  }
  auto seed = load_seed(seed_text);
  if (!seed) return die(seed.error());

  // The page's own catalog files; until they exist, the small fixture.
  norva::Result<CatalogData> catalog = norva::fail("");
  if (args->catalog_dir) {
    catalog = load_catalog_dir(*args->catalog_dir);
    if (!catalog) return die("catalogo in " + *args->catalog_dir + ": " + catalog.error());
  } else {
    catalog = load_catalog_dir(NORVA_DEV_CP_CATALOG_DIR);
    if (!catalog) {
      const std::string why = catalog.error();
      catalog = load_catalog_dir(NORVA_DEV_CP_FALLBACK_CATALOG_DIR);
      if (!catalog) return die("catalogo di riserva: " + catalog.error());
      if (!args->quiet)
        std::fprintf(stderr, "norva-dev-cp: catalogo della pagina non usabile (%s): uso %s\n", why.c_str(),
                     NORVA_DEV_CP_FALLBACK_CATALOG_DIR);
    }
  }

  auto key_text = read_text(args->catalog_key, 4096);
  if (!key_text) return die("chiave di firma illeggibile: " + args->catalog_key);
  auto key = parse_secret_key(*key_text);
  if (!key) return die("chiave di firma " + args->catalog_key + ": " + key.error());

  ServiceOptions options;
  options.product_version = NORVA_PRODUCT_VERSION;
  options.platform = this_platform();
  auto service = Service::create(std::move(*seed), std::move(*catalog), *key, std::move(options));
  if (!service) return die(service.error());

  std::mutex log_mutex;
  ServerOptions server_options;
  server_options.port = static_cast<uint16_t>(args->port);
  if (!args->quiet) {
    server_options.log = [&log_mutex](const std::string& line) {
      std::lock_guard lock(log_mutex);
      std::fprintf(stderr, "norva-dev-cp: %s\n", line.c_str());
    };
  }
  HttpServer server(**service, server_options);
  auto port = server.start();
  if (!port) return die(port.error());
  (*service)->set_base_url("http://127.0.0.1:" + std::to_string(*port));
  std::printf("http://127.0.0.1:%u\n", static_cast<unsigned>(*port));
  std::fflush(stdout);

  std::atomic<bool> signalled{false};
  std::thread waiter([&server, &signalled, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    signalled = true;
    server.stop();
  });
  server.wait();
  // A server that ended on its own still has the signal thread waiting.
  if (!signalled) kill(getpid(), SIGTERM);
  waiter.join();
  return 0;
}
