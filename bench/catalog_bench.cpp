// catalog_install of an 8 MiB bundle (digest, signature, shape, storing)
// against `minisign -V` checking the same bundle and signature, for both
// signature kinds. Goal: at most 1.5 times minisign's time.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/bundle_json.hpp"
#include "catalog/catalog.hpp"
#include "crypto/base64.hpp"
#include "crypto/minisign.hpp"
#include "crypto/sha256.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A fixed path, so minisign must be installed there.
constexpr const char* kMinisign = "/usr/bin/minisign";
// An odd count, so the median is the single middle run, index 10 of 21.
constexpr int kRuns = 21;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "catalog_bench: %s\n", why.c_str());
  std::exit(1);
}

// True only if minisign ran, exited on its own within 60 s and reported success. A timeout, a
// signal or a nonzero exit all give false.
bool run_minisign(const std::vector<std::string>& args) {
  norva::process::RunOptions o;
  o.program = kMinisign;
  o.args = args;
  o.timeout = std::chrono::seconds(60);
  auto r = norva::process::run(o);
  return r && r->end == norva::process::RunEnd::Exited && r->status.success();
}

// Returns the whole file as bytes; a file that is missing gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// A catalog-like bundle of exactly `size` bytes: many recipe objects with
// strings (some accented), numbers, flags and arrays in each of the eight files.
std::string make_bundle(size_t size) {
  // Each required file gets an items array that grows until it passes per_file − 1024 bytes, which
  // is an eighth of `size` minus room for the head, tail and closing bytes. The rest goes into a
  // padding string of 'x', so the bundle is exactly `size` bytes long.
  std::string files;
  size_t id = 0;
  const size_t per_file = size / 8;
  for (size_t f = 0; f < norva::catalog::kRequiredFiles.size(); ++f) {
    if (f) files += ",\n";
    files += "    \"" + std::string(norva::catalog::kRequiredFiles[f]) + "\": {\n      \"items\": [\n";
    const size_t start = files.size();
    bool first = true;
    while (files.size() - start < per_file - 1024) {
      if (!first) files += ",\n";
      first = false;
      ++id;
      // Each item mixes the kinds of value a JSON reader must handle: accented UTF-8 text and an
      // em dash, integers, decimals, booleans, an array, null and an exponent.
      files += "        {\"id\": \"recipe-" + std::to_string(id) + "\", \"name\": \"Modello quantizzato n. " +
               std::to_string(id) + " — qualità alta, velocità media\", \"params_b\": " + std::to_string(id % 400) +
               "." + std::to_string(id % 10) + ", \"vram_gb\": " + std::to_string(8 + id % 80) +
               ", \"context\": 131072, \"moe\": " + (id % 2 ? "true" : "false") +
               ", \"tags\": [\"chat\", \"code\", \"it\"], \"license\": null, \"score\": -1.25e-3}";
    }
    files += "\n      ]\n    }";
  }
  std::string head = "{\n  \"schema\": 1,\n  \"version\": \"2026.1.15.3\",\n  \"files\": {\n";
  std::string tail = "\n  },\n  \"padding\": \"";
  std::string bundle = head + files + tail;
  if (bundle.size() + 3 > size) die("bundle generator overshot");
  // 3 is the length of the closing quote, newline and brace added next. With 8,388,000 bytes so
  // far and a size of 8,388,608, 605 'x' are added, and the 3 closing bytes bring the total to
  // 8,388,608.
  bundle.append(size - bundle.size() - 3, 'x');
  bundle += "\"\n}";
  return bundle;
}

double elapsed_ms(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Processor time (user + system) of this process's threads or of its reaped children.
double cpu_ms(int who) {
  // RUSAGE_CHILDREN counts only children that have already been waited for, so minisign's time
  // shows up once run() has returned its exit status. RUSAGE_SELF covers every thread of this
  // process.
  rusage u{};
  ::getrusage(who, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Returns the middle element after sorting. For an odd count such as kRuns, this is the true
// median.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs f kRuns times back to back, with no alternation; it is used to time each part on its own.
double median_ms(const std::function<void()>& f) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) times.push_back(elapsed_ms(f));
  return median(times);
}

}  // namespace

int main() {
  // The pid in the name keeps runs in parallel apart. The directory is removed only at the normal
  // end, not when die() exits.
  const fs::path dir = fs::temp_directory_path() / ("norva-catalog-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path pub = dir / "bench.pub", key = dir / "bench.key", bundle_path = dir / "bundle.json";

  // Creates a new key pair for this run inside the temporary directory.
  if (!run_minisign({"-G", "-W", "-p", pub.string(), "-s", key.string()})) die("minisign -G failed");
  // The bundle is as large as the catalog's byte limit allows.
  const std::string bundle = make_bundle(norva::catalog::kMaxBundleBytes);
  write_file(bundle_path, bundle);
  // catalog_install receives the public key and the signature base64-encoded, each as the whole
  // file minisign wrote.
  const std::string pubkey_b64 = norva::crypto::base64_encode(read_file(pub));
  const std::string digest = norva::crypto::sha256_hex(bundle);

  std::printf("catalog_install vs minisign -V, %zu-byte bundle, median of %d runs\n", bundle.size(), kRuns);
  // Two passes: prehashed signatures first, then legacy ones made with minisign -l.
  for (const bool legacy : {false, true}) {
    const fs::path sig = dir / (legacy ? "legacy.minisig" : "prehashed.minisig");
    std::vector<std::string> sign = {"-S", "-s", key.string(), "-m", bundle_path.string(), "-x", sig.string()};
    if (legacy) sign.push_back("-l");
    if (!run_minisign(sign)) die("minisign -S failed");
    const std::string signature_b64 = norva::crypto::base64_encode(read_file(sig));

    // Alternated, so that both see the same load on a shared machine.
    const fs::path data_dir = dir / "data";
    std::vector<double> minisign_times, install_times;
    double minisign_cpu = 0, install_cpu = 0;
    // Each iteration runs one minisign -V and then one catalog_install, taking wall time and
    // processor time around each. die() ends the bench at the first refusal.
    for (int i = 0; i < kRuns; ++i) {
      double c0 = cpu_ms(RUSAGE_CHILDREN);
      minisign_times.push_back(elapsed_ms([&] {
        if (!run_minisign({"-V", "-q", "-p", pub.string(), "-m", bundle_path.string(), "-x", sig.string()})) {
          die("minisign -V refused the bundle");
        }
      }));
      // The change in RUSAGE_CHILDREN before and after is the processor time of this one minisign
      // process.
      minisign_cpu += cpu_ms(RUSAGE_CHILDREN) - c0;
      c0 = cpu_ms(RUSAGE_SELF);
      install_times.push_back(elapsed_ms([&] {
        // Every run writes into the same data_dir.
        auto r = norva::catalog::catalog_install(data_dir, pubkey_b64, bundle, signature_b64, digest);
        if (!r) die("catalog_install refused the bundle: " + r.error());
      }));
      install_cpu += cpu_ms(RUSAGE_SELF) - c0;
    }
    const double minisign_ms = median(minisign_times), install_ms = median(install_times);

    // Where the time goes, for reading the ratio.
    const double sha_ms = median_ms([&] { (void)norva::crypto::sha256_hex(bundle); });
    const auto k = norva::crypto::parse_public_key(read_file(pub));
    const auto s = norva::crypto::parse_signature(read_file(sig));
    const double verify_ms = median_ms([&] { (void)norva::crypto::verify(*k, *s, bundle); });
    const double shape_ms = median_ms([&] { (void)norva::catalog::check_bundle(bundle); });

    // A ratio above 1.50 misses the goal; for example, 30 ms over 24 ms prints 1.25.
    std::printf("%-10s minisign -V %7.2f ms  catalog_install %7.2f ms  ratio %.2f (goal <= 1.50)\n",
                legacy ? "legacy" : "prehashed", minisign_ms, install_ms, install_ms / minisign_ms);
    // The sums over kRuns are divided by kRuns, so these are means per run, not medians.
    std::printf("%-10s processor time per run: minisign %.2f ms, catalog_install %.2f ms (ratio %.2f)\n", "",
                minisign_cpu / kRuns, install_cpu / kRuns, install_cpu / minisign_cpu);
    std::printf("%-10s parts alone: signature %.2f ms | sha256 %.2f ms + shape %.2f ms on a second thread\n", "",
                verify_ms, sha_ms, shape_ms);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
