// The whole road in a real process: a copy of this test program, installed in
// a temporary installation and started like `norva-desktop serve --port 0`,
// checks, installs the update and restarts into the new executable, which
// reports how it was started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/directories.hpp"
#include "update_fixture.hpp"

namespace norva::updates {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildServer = "NORVA_UPDATE_TEST_SERVER";
constexpr const char* kChildPubkey = "NORVA_UPDATE_TEST_PUBKEY";
constexpr const char* kProbeReport = "NORVA_UPDATE_PROBE_REPORT";
constexpr int kChildFailed = 3;

// Runs only inside the child started below; skipped in an ordinary run.
TEST(UpdateRestartChild, ChecksInstallsAndRestarts) {
  const char* server = std::getenv(kChildServer);
  const char* pubkey = std::getenv(kChildPubkey);
  if (server == nullptr || pubkey == nullptr) GTEST_SKIP() << "started by UpdateRestart only";

  // A descriptor left without close-on-exec, like a listening socket: the new
  // program must not inherit it.
  ASSERT_GE(::open("/dev/null", O_RDONLY), 0);

  UpdateOptions options;
  options.engine.pubkey = pubkey;  // the running executable is our own: the installed copy
  UpdateState state(std::move(options));
  auto info = update_check(state, "0.3.0", server, "child-key");
  ASSERT_TRUE(info) << info.error();
  ASSERT_TRUE(info->available);
  auto done = update_install(state, {});
  // Only a failure comes back here.
  std::fprintf(stderr, "update_install returned: %s\n", done ? "success" : done.error().c_str());
  std::_Exit(kChildFailed);
}

TEST(UpdateRestart, TheInstalledApplicationRestartsAsTheNewExecutableWithItsArguments) {
  test::TempDir tmp;
  const fs::path inst = tmp.path() / "lib" / "norva-desktop";
  auto self = platform::executable_path();
  ASSERT_TRUE(self);
  testing::lay_out(inst, *self, "old");

  const std::string package = testing::new_package();
  testing::ReleaseServer server;
  server.set("/v1/app/update/" + std::string(updater::os_name()) + "/" + std::string(updater::arch_name()) + "/0.3.0",
             {200, testing::release(testing::kProbeVersion, server.base() + "/pkg", testing::sign(package)).dump()});
  server.set("/pkg", {200, package, false});

  const fs::path report = tmp.path() / "report";
  const std::vector<std::string> args = {"--gtest_filter=UpdateRestartChild.*", "serve", "--port", "0"};
  process::RunOptions o;
  o.program = (inst / "norva-desktop").string();
  o.args = args;
  o.env.set = {{kChildServer, server.base()}, {kChildPubkey, testing::dev_pubkey()}, {kProbeReport, report.string()}};
  o.capture = true;
  o.capture_limit = 1u << 20;
  o.timeout = std::chrono::seconds(120);
  auto r = process::run(o);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->end, process::RunEnd::Exited);
  // The same process, now the new program: its exit is the stand-in's.
  EXPECT_TRUE(r->status.success()) << r->status.text() << "\n" << r->output;

  std::string expected = "exe " + fs::weakly_canonical(inst / "norva-desktop").string() + "\n";
  for (const auto& a : args) expected += "arg " + a + "\n";
  expected += "fds 0\n";
  EXPECT_EQ(testing::read_file(report), expected);

  EXPECT_EQ(testing::read_file(inst / "resources" / "data.txt"), "new");
  EXPECT_EQ(testing::read_file(tmp.path() / "lib" / ".norva-desktop.previous" / "resources" / "data.txt"), "old");
  for (const auto& seen : server.seen()) EXPECT_EQ(seen.authorization, "Bearer child-key") << seen.path;
}

}  // namespace
}  // namespace norva::updates
