// local_inventory's Docker part over 256 containers and 256 images with a
// client that takes 30 ms per call: inspections 8 at a time against the same
// inventory run strictly one call after another.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "local_inventory/inventory.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double run_once(size_t parallelism) {
  norva::local_inventory::InventoryOptions o;
  o.parallelism = parallelism;
  const auto t0 = Clock::now();
  const auto inv = norva::local_inventory::docker_inventory(o);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (inv.error || inv.containers.size() != 256 || inv.images.size() != 256) {
    std::fprintf(stderr, "inventory incomplete: %s\n", inv.error ? inv.error->c_str() : "wrong counts");
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const fs::path bin = fs::temp_directory_path() / ("norva-inventory-bench-" + std::to_string(::getpid()));
  fs::create_directories(bin);
  fs::create_symlink(NORVA_BENCH_FAKE_DOCKER, bin / "docker");
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + (path ? path : "")).c_str(), 1);
  for (const char* v : {"DOCKER_HOST", "DOCKER_CONTEXT"}) ::unsetenv(v);

  double parallel = 1e9;
  double serial = 1e9;
  for (int r = 0; r < rounds; ++r) {  // alternated so both see the same load
    parallel = std::min(parallel, run_once(8));
    serial = std::min(serial, run_once(1));
  }
  fs::remove_all(bin);
  std::printf("local_inventory docker part, 256 containers + 256 images, 30 ms per client call (best of %d)\n",
              rounds);
  std::printf("  8 inspections at a time: %.2f s\n", parallel);
  std::printf("  one call after another:  %.2f s\n", serial);
  std::printf("  ratio: %.1fx faster (goal: at least 4x; deadline 30 s)\n", serial / parallel);
  return 0;
}
