#pragma once
// What the page matches catalog recipes against: memory, disk where we keep
// our data, unified memory and the graphics processors. Every probe is a short
// program under a deadline; a probe that fails only empties its own field.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace norva::local_inventory {

struct Gpu {
  std::string name;
  std::optional<uint64_t> total_bytes;
  std::optional<uint64_t> free_bytes;
};

struct HostInventory {
  std::string os;
  std::string arch;
  std::optional<uint64_t> ram_total_bytes;
  std::optional<uint64_t> ram_available_bytes;
  std::optional<uint64_t> disk_available_bytes;
  bool unified_memory = false;
  std::vector<Gpu> gpus;
};

// { os, arch, ram_total_bytes, ram_available_bytes, disk_available_bytes, unified_memory, gpus }
Json to_json(const HostInventory& host);

enum class HostPlatform { MacOS, Linux };

// The platform this build probes: macOS on Apple builds, Linux otherwise.
HostPlatform build_platform();

// Program paths, the probe deadline and the platform; tests point these at
// fakes that print recorded output. The defaults are the product's.
struct HostProbes {
  HostPlatform platform = build_platform();
  std::string df = "df";  // looked up on our PATH
  std::string sysctl = "/usr/sbin/sysctl";
  std::string vm_stat = "/usr/bin/vm_stat";
  std::string system_profiler = "/usr/sbin/system_profiler";
  std::filesystem::path meminfo = "/proc/meminfo";
  // Tried in order; only a file nobody else could have replaced is run.
  std::vector<std::filesystem::path> nvidia_smi = {"/usr/bin/nvidia-smi", "/usr/local/bin/nvidia-smi"};
  std::chrono::milliseconds timeout{std::chrono::seconds(5)};
};

// The probe's standard output, or nothing when it did not start, failed, timed
// out, printed too much or printed invalid UTF-8. LC_ALL=C is added.
std::optional<std::string> host_output(const std::string& program, const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout);

// Never fails. `dir` is the directory whose file system is measured.
HostInventory host_inventory(const std::optional<std::filesystem::path>& dir, const HostProbes& probes = {});

// The data directory when it exists as a directory, else the working
// directory, else none.
std::optional<std::filesystem::path> inventory_dir(const std::optional<std::filesystem::path>& data_dir);

// --- the readers of the probes' output (pure) ------------------------------------

// Digits with at most one leading "+", fitting 64 bits.
std::optional<uint64_t> read_unsigned(std::string_view text);
// `df -Pk`: the Available column of the one data line, in bytes.
std::optional<uint64_t> parse_df(std::string_view output);
// `vm_stat`: (free + inactive + speculative) pages times the page size.
std::optional<uint64_t> parse_vm_stat(std::string_view output);
// `system_profiler SPDisplaysDataType -json`: the display adapters' names.
std::vector<Gpu> parse_displays(std::string_view output);
// /proc/meminfo: one "Key:   <n> kB" value in bytes.
std::optional<uint64_t> parse_meminfo(std::string_view text, std::string_view key);
// nvidia-smi name,memory.total,memory.free as csv without header or units (MiB).
std::optional<std::vector<Gpu>> parse_nvidia_smi(std::string_view output);

}  // namespace norva::local_inventory
