// Host inventory: the readers of each probe's output, then the probes run as
// fakes printing recorded macOS output, and the Linux sources.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "local_inventory/host.hpp"
#include "support/fake_env.hpp"
#include "support/paths.hpp"

namespace norva::local_inventory {
namespace {

namespace fs = std::filesystem;
using test::FakeWorld;
using test::fakes_dir;
using test::fixtures_dir;

// Reads a recorded probe output in binary mode, so carriage returns and any non-text bytes reach
// the parsers unchanged.
std::string fixture(const char* name) {
  std::ifstream in(fixtures_dir() / "local_inventory" / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// read_unsigned takes plain ASCII decimal digits with at most one leading plus sign, for values up
// to UINT64_MAX.
TEST(HostNumbers, UnsignedReading) {
  EXPECT_EQ(read_unsigned("0"), 0u);
  EXPECT_EQ(read_unsigned("+42"), 42u);
  EXPECT_EQ(read_unsigned("18446744073709551615"), UINT64_MAX);
  // Rejected: empty, a lone sign, a minus, a doubled plus, surrounding spaces, a fraction, hex,
  // UINT64_MAX + 1 and a non-ASCII digit.
  for (const char* bad : {"", "+", "-", "-1", "++1", " 1", "1 ", "1.5", "0x10", "18446744073709551616", "١"})
    EXPECT_FALSE(read_unsigned(bad)) << bad;
}

// parse_df reads the Available column of the single line after the header and multiplies it by
// 1024, because -Pk reports 1024-byte blocks.
TEST(HostDf, OneDataLineAndItsAvailableColumn) {
  EXPECT_EQ(parse_df(fixture("df.txt")), uint64_t{150123456} * 1024);
  struct Case {
    const char* out;
    std::optional<uint64_t> want;
  };
  // CRLF line ends and a leading plus are accepted, and a mount point containing a space still
  // leaves Available as the fourth field; a missing mount column, no data line, no output and a
  // negative count all fail.
  const Case cases[] = {
      {"Filesystem 1024-blocks Used Available Capacity Mounted on\r\n/dev/sda1 100 50 +7 50% /\r\n", 7 * 1024},
      {"h\n/dev/sda1 100 50 0 100% /mnt/with space\n", 0},
      // A long device name wrapped onto its own line: two data lines.
      {"h\n/dev/mapper/very-long-name\n 100 50 7 50% /\n", std::nullopt},
      {"h\n/dev/sda1 100 50 7 50%\n", std::nullopt},
      {"h\n", std::nullopt},
      {"", std::nullopt},
      {"h\n/dev/sda1 100 50 -7 50% /\n", std::nullopt},
      {"h\n/dev/sda1 100 50 18014398509481983 50% /\n", uint64_t{18014398509481983} * 1024},
      {"h\n/dev/sda1 100 50 18014398509481984 50% /\n", std::nullopt},  // 2^54 blocks
  };
  // 2^54 - 1 blocks times 1024 is 2^64 - 1024, the largest value that fits; 2^54 blocks would
  // reach 2^64 and overflow, so that case fails.
  for (const Case& c : cases) EXPECT_EQ(parse_df(c.out), c.want) << c.out;
}

TEST(HostVmStat, FreeInactiveSpeculativeTimesPageSize) {
  const std::string small =
      "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"
      "Pages free:                               100.\n"
      "Pages active:                            999.\n"
      "Pages inactive:                           200.\n"
      "Pages speculative:                         50.\n";
  // (100 free + 200 inactive + 50 speculative) * 16384 = 350 * 16384 = 5734400; the 999 active
  // pages are not counted.
  EXPECT_EQ(parse_vm_stat(small), 5734400u);
  // The fixture's free, inactive and speculative counts sum to 454208 pages, or 7441743872 bytes,
  // the ram_available_bytes the Mac inventory tests expect.
  EXPECT_EQ(parse_vm_stat(fixture("vm_stat.txt")), uint64_t{5432 + 445566 + 3210} * 16384);

  // The first line that begins with a key counts; anything unreadable fails.
  EXPECT_EQ(parse_vm_stat("(page size of 4096 bytes)\nPages free: 1.\nPages free: 9.\nPages inactive: 1\n"
                          "Pages speculative: 2..\n"),
            4u * 4096);
  // In the case above, 1 + 1 + 2 = 4 pages: the second free line is ignored, and a missing or
  // doubled trailing dot still reads. Each input here fails: no speculative line, page size 0, no
  // page size, a non-numeric count, a sum that passes UINT64_MAX, and 2^63 pages of 2 bytes
  // reaching 2^64.
  for (const char* bad : {
           "Mach Virtual Memory Statistics: (page size of 16384 bytes)\nPages free: 1.\nPages inactive: 2.\n",
           "Mach Virtual Memory Statistics: (page size of 0 bytes)\nPages free: 1.\nPages inactive: 2.\n"
           "Pages speculative: 3.\n",
           "Mach Virtual Memory Statistics\nPages free: 1.\nPages inactive: 2.\nPages speculative: 3.\n",
           "(page size of 16384 bytes)\nPages free: x.\nPages inactive: 2.\nPages speculative: 3.\n",
           "(page size of 16384 bytes)\nPages free: 18446744073709551615.\nPages inactive: 1.\n"
           "Pages speculative: 0.\n",
           "(page size of 2 bytes)\nPages free: 9223372036854775808.\nPages inactive: 0.\nPages speculative: 0.\n",
           "",
       })
    EXPECT_FALSE(parse_vm_stat(bad)) << bad;
}

// The name is sppci_model when that is a string, else _name; an entry with neither, or one that is
// not an object, is dropped, and the recorded Mac display carries no memory figures.
TEST(HostDisplays, ModelElseNameElseLeftOut) {
  auto recorded = parse_displays(fixture("system_profiler.json"));
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].name, "Apple M2 Pro");
  EXPECT_FALSE(recorded[0].total_bytes);
  EXPECT_FALSE(recorded[0].free_bytes);

  auto mixed = parse_displays(R"({"SPDisplaysDataType":[{"_name":"Only name"},{"sppci_cores":"8"},
      {"_name":"n","sppci_model":7},{"sppci_model":"Model","_name":"n"},"text"]})");
  // Three of five entries survive: "Only name"; "n", because the model 7 is not a string; and
  // "Model", chosen over its name.
  ASSERT_EQ(mixed.size(), 3u);
  EXPECT_EQ(mixed[0].name, "Only name");
  EXPECT_EQ(mixed[1].name, "n");
  EXPECT_EQ(mixed[2].name, "Model");

  // Unparsable text, a non-object root, a non-array list or a missing key all give an empty list
  // rather than an error.
  for (const char* bad : {"", "not json", "[]", R"({"SPDisplaysDataType":{}})", R"({"other":[]})"})
    EXPECT_TRUE(parse_displays(bad).empty()) << bad;
}

// meminfo values are in kB and scaled by 1024; another unit, or a kB value whose byte count passes
// UINT64_MAX, is refused.
TEST(HostLinuxSources, MeminfoAndNvidiaSmi) {
  const std::string meminfo = fixture("meminfo.txt");
  EXPECT_EQ(parse_meminfo(meminfo, "MemTotal:"), uint64_t{16318480} * 1024);
  EXPECT_EQ(parse_meminfo(meminfo, "MemAvailable:"), uint64_t{9876544} * 1024);
  EXPECT_FALSE(parse_meminfo(meminfo, "Missing:"));
  EXPECT_FALSE(parse_meminfo("MemTotal: 12 MB\n", "MemTotal:"));
  EXPECT_FALSE(parse_meminfo("MemTotal: 18446744073709551615 kB\n", "MemTotal:"));

  // nvidia-smi reports MiB, scaled by 1048576; a "[N/A]" free column leaves free_bytes empty while
  // the card is still listed.
  auto gpus = parse_nvidia_smi("NVIDIA GeForce RTX 4090, 24564, 23000\nNVIDIA A100-SXM4-80GB, 81920, [N/A]\n");
  ASSERT_TRUE(gpus);
  ASSERT_EQ(gpus->size(), 2u);
  EXPECT_EQ((*gpus)[0].name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ((*gpus)[0].total_bytes, uint64_t{24564} * 1048576);
  EXPECT_EQ((*gpus)[0].free_bytes, uint64_t{23000} * 1048576);
  EXPECT_EQ((*gpus)[1].total_bytes, uint64_t{81920} * 1048576);
  EXPECT_FALSE((*gpus)[1].free_bytes);
  // The last two fields are the numbers, so a name may itself contain commas; empty output is an
  // empty list, but a line without numbers or with a blank name fails the whole parse.
  EXPECT_EQ(parse_nvidia_smi("Board, rev 2, 100, 50\n")->at(0).name, "Board, rev 2");
  EXPECT_TRUE(parse_nvidia_smi("")->empty());
  EXPECT_FALSE(parse_nvidia_smi("just a name\n"));
  EXPECT_FALSE(parse_nvidia_smi(" , 1, 2\n"));
}

// --- the probes as programs ---------------------------------------------------

Json rule(const std::string& program, std::vector<std::string> match, Json answer) {
  // Adds the program and argument pattern to the answer object, producing one scenario rule for
  // the fake world.
  answer["program"] = program;
  answer["match"] = std::move(match);
  return answer;
}

// A Mac with the recorded output of every probe.
std::vector<Json> mac_rules() {
  return {
      rule("df", {"-Pk", "*"}, {{"stdout", fixture("df.txt")}}),
      rule("sysctl", {"-n", "hw.memsize"}, {{"stdout", "17179869184\n"}}),
      rule("sysctl", {"-n", "hw.optional.arm64"}, {{"stdout", "1\n"}}),
      rule("vm_stat", {}, {{"stdout", fixture("vm_stat.txt")}}),
      rule("system_profiler", {"SPDisplaysDataType", "-json"}, {{"stdout", fixture("system_profiler.json")}}),
  };
}

// Mac probes aimed at the fake programs; meminfo points nowhere and nvidia_smi is empty, so no
// Linux source can add to the result.
HostProbes mac_probes() {
  HostProbes p;
  p.platform = HostPlatform::MacOS;
  const fs::path dir = fakes_dir() / "macos";
  p.df = (dir / "df").string();
  p.sysctl = (dir / "sysctl").string();
  p.vm_stat = (dir / "vm_stat").string();
  p.system_profiler = (dir / "system_profiler").string();
  p.meminfo = "/nonexistent/meminfo";
  p.nvidia_smi = {};
  return p;
}

// Any call that no rule matches exits with status 1.
Json scenario(std::vector<Json> rules) { return Json{{"rules", std::move(rules)}, {"default", {{"exit", 1}}}}; }

TEST(HostInventoryMac, RecordedOutputOfEveryProbe) {
  FakeWorld world(std::vector<std::string>{});
  world.scenario(scenario(mac_rules()));
  test::TempDir data;
  // data/link is a symlink to data/real, so df's argument shows whether the path is resolved
  // before it is measured.
  fs::create_directory(data.path() / "real");
  fs::create_directory_symlink(data.path() / "real", data.path() / "link");

  const HostInventory h = host_inventory(data.path() / "link", mac_probes());
  // From the fixtures: 150123456 blocks * 1024 = 153726418944 bytes of disk, 454208 pages * 16384
  // = 7441743872 bytes available, and hw.optional.arm64 = 1 gives unified_memory true.
  EXPECT_EQ(to_json(h), Json::parse(R"({"os":"macos","arch":"aarch64","ram_total_bytes":17179869184,
      "ram_available_bytes":7441743872,"disk_available_bytes":153726418944,"unified_memory":true,
      "gpus":[{"name":"Apple M2 Pro","total_bytes":null,"free_bytes":null}]})"));

  const auto calls = world.calls();
  // Five calls, one for each recorded rule.
  ASSERT_EQ(calls.size(), 5u);
  // The link is measured where it leads, and every probe runs in the C locale.
  EXPECT_EQ(calls[0].program, "df");
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"-Pk", fs::canonical(data.path() / "real").string()}));
  EXPECT_EQ(calls[4].program, "system_profiler");  // the slowest, last
  for (const auto& c : calls) EXPECT_EQ(c.env.value("LC_ALL", ""), "C") << c.program;
}

TEST(HostInventoryMac, EachFailingProbeEmptiesOnlyItsField) {
  struct Case {
    const char* name;
    std::vector<Json> rules;  // placed before the recorded ones
    Json changes;  // the fields that differ from the full inventory
  };
  const std::string no_speculative =
      "Mach Virtual Memory Statistics: (page size of 16384 bytes)\nPages free: 100.\nPages inactive: 200.\n";
  // A memsize of 1000000 is below the 7441743872 available, so the available figure is dropped; a
  // memsize of 0, or exit 1 despite readable output, leaves the total null. The display cases feed
  // an unterminated JSON object, a lone 0xff byte that is not UTF-8, and 65537 bytes of output,
  // one more than 65536; each empties only gpus.
  const Case cases[] = {
      {"vm_stat without speculative pages", {rule("vm_stat", {}, {{"stdout", no_speculative}})},
       {{"ram_available_bytes", nullptr}}},
      {"available above the total", {rule("sysctl", {"-n", "hw.memsize"}, {{"stdout", "1000000\n"}})},
       {{"ram_total_bytes", 1000000}, {"ram_available_bytes", nullptr}}},
      {"memsize 0", {rule("sysctl", {"-n", "hw.memsize"}, {{"stdout", "0\n"}})}, {{"ram_total_bytes", nullptr}}},
      {"memsize fails", {rule("sysctl", {"-n", "hw.memsize"}, {{"stdout", "17179869184\n"}, {"exit", 1}})},
       {{"ram_total_bytes", nullptr}}},
      {"df wraps the device name",
       {rule("df", {"**"}, {{"stdout", "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                                       "/dev/very-long\n 1 2 3 4% /\n"}})},
       {{"disk_available_bytes", nullptr}}},
      {"not arm64", {rule("sysctl", {"-n", "hw.optional.arm64"}, {{"stdout", "0\n"}})}, {{"unified_memory", false}}},
      {"arm64 absent", {rule("sysctl", {"-n", "hw.optional.arm64"}, {{"exit", 1}})}, {{"unified_memory", false}}},
      {"displays unreadable", {rule("system_profiler", {"**"}, {{"stdout", "{"}})}, {{"gpus", Json::array()}}},
      {"displays not UTF-8", {rule("system_profiler", {"**"}, {{"stdout_hex", "ff"}})}, {{"gpus", Json::array()}}},
      {"displays too long", {rule("system_profiler", {"**"}, {{"flood", 65537}})}, {{"gpus", Json::array()}}},
  };
  FakeWorld world(std::vector<std::string>{});
  test::TempDir data;
  // The reference inventory is computed once from the recorded rules alone; the lambda sets that
  // scenario before host_inventory runs.
  const Json full = to_json([&] {
    world.scenario(scenario(mac_rules()));
    return host_inventory(data.path(), mac_probes());
  }());
  for (const Case& c : cases) {
    // The case's rules come first, and the test relies on the first matching rule winning over the
    // recorded one.
    std::vector<Json> rules = c.rules;
    for (auto& r : mac_rules()) rules.push_back(r);
    world.scenario(scenario(rules));
    Json want = full;
    // Only the listed fields are overwritten, so every other field must still equal the full
    // inventory.
    for (const auto& [field, value] : c.changes.items()) want[field] = value;
    EXPECT_EQ(to_json(host_inventory(data.path(), mac_probes())), want) << c.name;
  }
  // With the total unknown, any available figure is taken.
  std::vector<Json> rules{rule("sysctl", {"-n", "hw.memsize"}, {{"exit", 1}})};
  // Here hw.memsize exits 1, yet the recorded vm_stat sum of 7441743872 bytes still appears.
  for (auto& r : mac_rules()) rules.push_back(r);
  world.scenario(scenario(rules));
  EXPECT_EQ(host_inventory(data.path(), mac_probes()).ram_available_bytes, 7441743872u);
}

TEST(HostInventoryMac, SlowProbeIsKilledAndMissingProgramsEmptyEverything) {
  FakeWorld world(std::vector<std::string>{});
  // vm_stat sleeps 60 s, far beyond the 3-second probe timeout, so finishing within 30 s shows the
  // probe was killed.
  std::vector<Json> rules{rule("vm_stat", {}, {{"stdout", fixture("vm_stat.txt")}, {"delay_ms", 60000}})};
  for (auto& r : mac_rules()) rules.push_back(r);
  world.scenario(scenario(rules));
  HostProbes p = mac_probes();
  p.timeout = std::chrono::seconds(3);  // room for the quick probes on a loaded machine
  test::TempDir data;
  const auto started = std::chrono::steady_clock::now();
  const HostInventory slow = host_inventory(data.path(), p);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "killed, not waited for";
  // Only the slow probe's field is lost; the memsize total and the display list still arrive.
  EXPECT_FALSE(slow.ram_available_bytes);
  EXPECT_EQ(slow.ram_total_bytes, 17179869184u);
  EXPECT_EQ(slow.gpus.size(), 1u);

  // With every probe program missing, all measured fields are null or empty and unified_memory is
  // false, while os and arch are still reported.
  HostProbes missing = mac_probes();
  missing.df = "/nonexistent/df";
  missing.sysctl = "/nonexistent/sysctl";
  missing.vm_stat = "/nonexistent/vm_stat";
  missing.system_profiler = "/nonexistent/system_profiler";
  EXPECT_EQ(to_json(host_inventory(data.path(), missing)),
            Json::parse(R"({"os":"macos","arch":"aarch64","ram_total_bytes":null,"ram_available_bytes":null,
                "disk_available_bytes":null,"unified_memory":false,"gpus":[]})"));
  // A directory that cannot be resolved is not measured at all.
  world.scenario(scenario(mac_rules()));
  // Calls are cleared so the check below sees only the two inventories that follow.
  world.clear_calls();
  EXPECT_FALSE(host_inventory(data.path() / "gone", mac_probes()).disk_available_bytes);
  EXPECT_FALSE(host_inventory(std::nullopt, mac_probes()).disk_available_bytes);
  for (const auto& c : world.calls()) EXPECT_NE(c.program, "df");
}

// inventory_dir returns the given path only when it is an existing directory; a missing path, no
// path at all, or a regular file falls back to the current working directory.
TEST(HostInventoryDir, DataDirectoryElseWorkingDirectory) {
  test::TempDir data;
  EXPECT_EQ(inventory_dir(data.path()), data.path());
  EXPECT_EQ(inventory_dir(data.path() / "missing"), fs::current_path());
  EXPECT_EQ(inventory_dir(std::nullopt), fs::current_path());
  std::ofstream(data.path() / "file") << "x";
  EXPECT_EQ(inventory_dir(data.path() / "file"), fs::current_path());
}

// Uses this machine's default memory source and the temp directory, with nvidia-smi pointed
// nowhere, so only the GPU list is known in advance to be empty.
TEST(HostInventoryLinux, RealMemoryAndDiskOnThisMachine) {
  HostProbes p;
  p.platform = HostPlatform::Linux;
  p.nvidia_smi = {"/nonexistent/nvidia-smi"};
  const HostInventory h = host_inventory(fs::temp_directory_path(), p);
  EXPECT_EQ(h.os, "linux");
#if defined(__x86_64__)
  // Checked only on x86_64 builds, where the reported architecture is known.
  EXPECT_EQ(h.arch, "x86_64");
#endif
  ASSERT_TRUE(h.ram_total_bytes);
  ASSERT_TRUE(h.ram_available_bytes);
  // Loose bounds for a real machine: more than 64 MiB of total RAM, and available never above
  // total.
  EXPECT_GT(*h.ram_total_bytes, uint64_t{64} << 20);
  EXPECT_LE(*h.ram_available_bytes, *h.ram_total_bytes);
  EXPECT_TRUE(h.disk_available_bytes);
  EXPECT_FALSE(h.unified_memory);
  EXPECT_TRUE(h.gpus.empty());
}

TEST(HostInventoryLinux, GpusFromATrustedNvidiaSmi) {
  FakeWorld world(std::vector<std::string>{});
  world.scenario(scenario({rule("nvidia-smi", {"**"}, {{"stdout", "NVIDIA L4, 23034, 22000\n"}})}));
  test::TempDir dir;
  std::ofstream(dir.path() / "meminfo") << "MemTotal: 1000 kB\nMemAvailable: 2000 kB\n";

  HostProbes p;
  p.platform = HostPlatform::Linux;
  p.meminfo = dir.path() / "meminfo";
  // The first candidate does not exist and is passed over; the fake in the fakes directory is the
  // one run.
  p.nvidia_smi = {"/nonexistent/nvidia-smi", fakes_dir() / "nvidia-smi"};
  const HostInventory h = host_inventory(std::nullopt, p);
  // 1000 kB * 1024 = 1024000 bytes; the 2000 kB available exceeds that total, so it is dropped.
  EXPECT_EQ(h.ram_total_bytes, 1024000u);
  EXPECT_FALSE(h.ram_available_bytes);  // above the total
  ASSERT_EQ(h.gpus.size(), 1u);
  EXPECT_EQ(h.gpus[0].name, "NVIDIA L4");
  // 23034 MiB shifted left by 20 is 23034 * 1048576 bytes.
  EXPECT_EQ(h.gpus[0].total_bytes, uint64_t{23034} << 20);
  const auto calls = world.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Name, total and free memory as CSV with no header and no units, the format parse_nvidia_smi
  // reads.
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"--query-gpu=name,memory.total,memory.free",
                                                     "--format=csv,noheader,nounits"}));

  // A copy anyone may rewrite is never run.
  fs::copy_file(fakes_dir() / "nvidia-smi", dir.path() / "nvidia-smi");
  // fs::perms::all is mode 0777, writable by every user.
  fs::permissions(dir.path() / "nvidia-smi", fs::perms::all);
  p.nvidia_smi = {dir.path() / "nvidia-smi"};
  world.clear_calls();
  // No GPU is listed and no call is recorded, so the copy was never executed.
  EXPECT_TRUE(host_inventory(std::nullopt, p).gpus.empty());
  EXPECT_TRUE(world.calls().empty());
}

}  // namespace
}  // namespace norva::local_inventory
