/*
 * Gathers the host facts: operating system, architecture, total and available memory, free disk
 * space under a given directory, unified memory and the graphics processors. host_inventory fixes
 * os and arch, measures the disk with df, then runs the platform's probes; every external probe
 * runs under the same deadline with LC_ALL=C and captured output, and any failure only leaves its
 * own field empty or false. The parse_* readers are pure and return nullopt rather than a wrapped
 * or partial number, so a bad figure is shown as unknown. On Linux a GPU tool is run only after
 * trusted_program accepts its resolved file and directory.
 */
#include "local_inventory/host.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <system_error>

#include "core/text.hpp"
#include "docker/docker.hpp"

namespace norva::local_inventory {
namespace fs = std::filesystem;
namespace {

// Internal probe messages: execute_inner wants one, nobody ever sees it.
constexpr std::string_view kHostUnavailable = "Dati host non disponibili.";
constexpr std::string_view kDiskUnavailable = "Spazio disco host non disponibile.";

// df -Pk counts 1024-byte blocks: any count below 2^54 times 2^10 stays below 2^64, so the
// multiplication in parse_df cannot overflow.
constexpr uint64_t kDiskBlocksLimit = uint64_t{1} << 54;
constexpr uint64_t kMiB = 1024 * 1024;

// The product, or nullopt when it does not fit in 64 bits.
std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Lines split at "\n" (a "\r" before it dropped); a final line end adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Empty lines in the middle are kept: "a\n\nb" gives "a", "", "b", which is why parse_df's exact
  // count of two fails on a blank line.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Runs of the characters accepted by space() separate words, so leading, trailing or repeated
// blanks never produce an empty word.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The two common targets are named at compile time; any other build asks uname at run time and
// falls back to "unknown".
std::string arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  struct utsname u {};
  if (::uname(&u) == 0) return u.machine;
  return "unknown";
#endif
}

// Owned by root or by us and writable by nobody else, as is the directory
// holding it: a GPU query must not run a program another user could swap in.
bool trusted_program(const fs::path& path) {
  std::error_code ec;
  // Resolving symlinks first means the checks apply to the real file and its real directory; a
  // missing path or a broken link fails here.
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  const auto safe = [](const fs::path& p, bool file) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    if (file ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return false;
    // Only root or this process's effective user may own the file or directory.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    // A directory needs no execute check; the file must also have its owner's execute bit.
    return !file || (st.st_mode & S_IXUSR) != 0;
  };
  return safe(real, true) && safe(real.parent_path(), false);
}

// No directory gives no figure. The canonical path is measured so df reports the file system
// holding the resolved directory; the request matches host_output's except for its message.
std::optional<uint64_t> disk_available(const std::optional<fs::path>& dir, const HostProbes& p) {
  if (!dir) return std::nullopt;
  std::error_code ec;
  const fs::path real = fs::canonical(*dir, ec);
  if (ec) return std::nullopt;
  docker::RunRequest r;
  r.command.program = p.df;
  r.command.args = {"-Pk", real.string()};
  r.command.env = process::Environment::inherited();
  r.command.env.set.emplace_back("LC_ALL", "C");
  r.timeout = p.timeout;
  r.capture = true;
  r.message = std::string(kDiskUnavailable);
  auto out = docker::execute_inner(r);
  if (!out) return std::nullopt;
  return parse_df(*out);
}

// At most 64 KiB is kept: a longer file is silently cut, and only a hard read error gives nullopt;
// reaching end of file early is normal, gcount giving the bytes read.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(65536, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

void probe_macos(HostInventory& h, const HostProbes& p) {
  // A total of zero or an unreadable one leaves the total unknown.
  if (auto out = host_output(p.sysctl, {"-n", "hw.memsize"}, p.timeout)) {
    auto total = read_unsigned(text::trim(*out));
    if (total && *total != 0) h.ram_total_bytes = total;
  }
  if (auto out = host_output(p.vm_stat, {}, p.timeout)) {
    auto available = parse_vm_stat(*out);
    // An available figure above the known total is discarded rather than shown.
    if (available && (!h.ram_total_bytes || *available <= *h.ram_total_bytes)) h.ram_available_bytes = available;
  }
  // Only an exact "1" sets unified memory; a failed probe leaves it false.
  if (auto out = host_output(p.sysctl, {"-n", "hw.optional.arm64"}, p.timeout))
    h.unified_memory = text::trim(*out) == "1";
  // The slowest probe last.
  if (auto out = host_output(p.system_profiler, {"SPDisplaysDataType", "-json"}, p.timeout))
    h.gpus = parse_displays(*out);
}

void probe_linux(HostInventory& h, const HostProbes& p) {
  // A missing or unreadable meminfo leaves both memory fields unknown.
  if (auto meminfo = read_small_file(p.meminfo)) {
    auto total = parse_meminfo(*meminfo, "MemTotal:");
    if (total && *total != 0) h.ram_total_bytes = total;
    auto available = parse_meminfo(*meminfo, "MemAvailable:");
    if (available && (!h.ram_total_bytes || *available <= *h.ram_total_bytes)) h.ram_available_bytes = available;
  }
  h.unified_memory = false;
  // Only the first candidate that passes trusted_program is run: the break follows even when its
  // output fails, so later candidates are tried only when earlier ones are untrusted.
  for (const fs::path& smi : p.nvidia_smi) {
    if (!trusted_program(smi)) continue;
    if (auto out = host_output(smi.string(), {"--query-gpu=name,memory.total,memory.free", "--format=csv,noheader,nounits"},
                               p.timeout)) {
      // A malformed listing leaves the GPU list empty rather than partly filled.
      if (auto gpus = parse_nvidia_smi(*out)) h.gpus = std::move(*gpus);
    }
    break;
  }
}

// Unknown numbers become JSON null, never zero.
Json optional_number(const std::optional<uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json to_json(const HostInventory& host) {
  Json gpus = Json::array();
  for (const Gpu& g : host.gpus)
    gpus.push_back(Json{{"name", g.name}, {"total_bytes", optional_number(g.total_bytes)},
                        {"free_bytes", optional_number(g.free_bytes)}});
  return Json{{"os", host.os},
              {"arch", host.arch},
              {"ram_total_bytes", optional_number(host.ram_total_bytes)},
              {"ram_available_bytes", optional_number(host.ram_available_bytes)},
              {"disk_available_bytes", optional_number(host.disk_available_bytes)},
              {"unified_memory", host.unified_memory},
              {"gpus", std::move(gpus)}};
}

HostPlatform build_platform() {
#if defined(__APPLE__)
  return HostPlatform::MacOS;
#else
  return HostPlatform::Linux;
#endif
}

std::optional<std::string> host_output(const std::string& program, const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout) {
  docker::RunRequest r;
  r.command.program = program;
  r.command.args = args;
  r.command.env = process::Environment::inherited();
  r.command.env.set.emplace_back("LC_ALL", "C");
  r.timeout = timeout;
  r.capture = true;
  r.message = std::string(kHostUnavailable);
  auto out = docker::execute_inner(r);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// The platform comes from the probes, so tests can probe macOS output on any build.
HostInventory host_inventory(const std::optional<fs::path>& dir, const HostProbes& probes) {
  HostInventory h;
  if (probes.platform == HostPlatform::MacOS) {
    // The product is built for Apple silicon only.
    h.os = "macos";
    h.arch = "aarch64";
  } else {
    h.os = "linux";
    h.arch = arch_name();
  }
  // The disk is measured first and the same way on both platforms.
  h.disk_available_bytes = disk_available(dir, probes);
  if (probes.platform == HostPlatform::MacOS) {
    probe_macos(h, probes);
  } else {
    probe_linux(h, probes);
  }
  return h;
}

// Every filesystem error is read through the error code, so nothing throws; a data path that is
// missing or not a directory falls back to the working directory.
std::optional<fs::path> inventory_dir(const std::optional<fs::path>& data_dir) {
  std::error_code ec;
  if (data_dir && fs::is_directory(*data_dir, ec)) return *data_dir;
  fs::path cwd = fs::current_path(ec);
  if (ec || cwd.empty()) return std::nullopt;
  return cwd;
}

// Example: "+42" gives 42; "-1", " 1" and "" give nullopt (trimming is the caller's);
// 18446744073709551616 overflows on the final add and gives nullopt.
std::optional<uint64_t> read_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value))
      return std::nullopt;
  }
  return value;
}

// The POSIX layout is Filesystem, 1024-blocks, Used, Available, Capacity, Mounted on, so fields[3]
// is Available; example: 1000 blocks give 1,024,000 bytes.
std::optional<uint64_t> parse_df(std::string_view output) {
  const auto lines = lines_of(output);
  if (lines.size() != 2) return std::nullopt;  // the header and exactly one data line
  const auto fields = words_of(lines[1]);
  if (fields.size() < 6) return std::nullopt;
  auto blocks = read_unsigned(fields[3]);
  if (!blocks || *blocks >= kDiskBlocksLimit) return std::nullopt;
  return *blocks * 1024;
}

// The first line must name the page size. Example: page size 16384 with 100 free, 50 inactive and
// 10 speculative pages gives 160 × 16384 = 2,621,440 bytes.
std::optional<uint64_t> parse_vm_stat(std::string_view output) {
  const auto lines = lines_of(output);
  if (lines.empty()) return std::nullopt;
  constexpr std::string_view kPageSize = "page size of ";
  const size_t at = lines[0].find(kPageSize);
  if (at == std::string_view::npos) return std::nullopt;
  const auto after = words_of(lines[0].substr(at + kPageSize.size()));
  if (after.empty()) return std::nullopt;
  const auto page_size = read_unsigned(after[0]);
  if (!page_size || *page_size == 0) return std::nullopt;

  uint64_t pages = 0;
  // Each of the three keys must be present and readable, else the whole figure is unknown; only
  // the first line with a key is read.
  for (std::string_view key : {"Pages free:", "Pages inactive:", "Pages speculative:"}) {
    std::optional<uint64_t> count;
    bool found = false;
    for (std::string_view line : lines) {
      if (!line.starts_with(key)) continue;
      found = true;
      std::string_view rest = text::trim(line.substr(key.size()));
      while (rest.ends_with('.')) rest.remove_suffix(1);
      count = read_unsigned(rest);
      break;
    }
    if (!found || !count) return std::nullopt;
    if (__builtin_add_overflow(pages, *count, &pages)) return std::nullopt;
  }
  return checked_mul(pages, *page_size);
}

// Malformed or unexpected JSON yields an empty list, not a failure; entries without either name
// are skipped, and no memory figures are known here.
std::vector<Gpu> parse_displays(std::string_view output) {
  std::vector<Gpu> gpus;
  const Json j = parse_json(output);
  if (j.is_discarded() || !j.is_object()) return gpus;
  auto displays = j.find("SPDisplaysDataType");
  if (displays == j.end() || !displays->is_array()) return gpus;
  for (const Json& e : *displays) {
    if (!e.is_object()) continue;
    auto model = e.find("sppci_model");
    auto name = e.find("_name");
    // The model name is preferred over the entry's _name.
    if (model != e.end() && model->is_string()) {
      gpus.push_back(Gpu{model->get<std::string>(), std::nullopt, std::nullopt});
    } else if (name != e.end() && name->is_string()) {
      gpus.push_back(Gpu{name->get<std::string>(), std::nullopt, std::nullopt});
    }
  }
  return gpus;
}

// Only the first line starting with the key is read, and its value must end with " kB". Example:
// "MemTotal:   16384 kB" gives 16,777,216 bytes; a missing key gives nullopt.
std::optional<uint64_t> parse_meminfo(std::string_view text, std::string_view key) {
  for (std::string_view line : lines_of(text)) {
    if (!line.starts_with(key)) continue;
    std::string_view rest = text::trim(line.substr(key.size()));
    if (!rest.ends_with(" kB")) return std::nullopt;
    rest.remove_suffix(3);
    auto kib = read_unsigned(text::trim(rest));
    if (!kib) return std::nullopt;
    return checked_mul(*kib, 1024);
  }
  return std::nullopt;
}

// Blank lines are skipped, but any other malformed line fails the whole listing. Example: "Board
// A, rev 2, 8192, 6000" splits at the last two commas into name "Board A, rev 2", total 8192 MiB =
// 8,589,934,592 bytes and free 6000 MiB = 6,291,456,000 bytes.
std::optional<std::vector<Gpu>> parse_nvidia_smi(std::string_view output) {
  std::vector<Gpu> gpus;
  for (std::string_view line : lines_of(output)) {
    if (text::trim(line).empty()) continue;
    // Names may hold commas; the two numbers never do.
    const size_t second = line.rfind(',');
    // A comma at position 0 leaves no name and would make second - 1 wrap to npos, which rfind
    // treats as searching from the end.
    if (second == std::string_view::npos || second == 0) return std::nullopt;
    const size_t first = line.rfind(',', second - 1);
    if (first == std::string_view::npos) return std::nullopt;
    Gpu g;
    g.name = std::string(text::trim(line.substr(0, first)));
    if (g.name.empty()) return std::nullopt;
    // "[N/A]" where a board reports no dedicated memory: unknown, not a failure.
    if (auto mib = read_unsigned(text::trim(line.substr(first + 1, second - first - 1))))
      g.total_bytes = checked_mul(*mib, kMiB);
    // An unreadable free figure stays unknown, like the total.
    if (auto mib = read_unsigned(text::trim(line.substr(second + 1)))) g.free_bytes = checked_mul(*mib, kMiB);
    gpus.push_back(std::move(g));
  }
  return gpus;
}

}  // namespace norva::local_inventory
