// Installation after consent, with the fakes standing in for uv, Python, Node.js/npm and code.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "coding_apps/messages.hpp"
#include "machine.hpp"

namespace norva::coding_apps {
namespace {

using namespace std::chrono_literals;
using testing::ended;
using testing::Machine;
using testing::read_file;
using testing::Session;
using testing::write_file;

const std::string kInstalled = "Installato e verificato; non implica configurazione di provider o modelli.";
const std::string kAiderConsent =
    "Consenso richiesto per verifiche CLI e installazione Aider in appdata; Python 3.12 da verificare dopo consenso, "
    "nessun download Python. Ambiente dedicato, non sandbox OS; nessuna configurazione provider.";

// Runs one install through a fresh Session, passing the app's own slot so the result is both
// returned and stored there; accept defaults to true, and passing false refuses consent.
CodingAppStatus run_install(Machine& m, CodingAppsState& state, AppId app, bool accept = true) {
  Session s(m, state);
  return install(s.ctx, app, state.slot(app), accept);
}

// The environment every command-line tool's command must see, and nothing else.
Json isolated(Machine& m, AppId app, const std::string& path) {
  // Per-app runtime directory under the machine root, for example root/runtime/aider; it becomes
  // HOME and USERPROFILE and the base of the XDG, temp and npm paths below.
  const std::string r = (m.root / "runtime" / std::string(info(app).id)).string();
  // The uv tool paths hang off the machine root itself, not the runtime directory, so the Aider
  // binary lands in root/aider/bin, where the scenario writes it and the tests expect it.
  const std::string tools = m.root.string();
  // Callers compare a command's whole environment to this object with exact equality, so any
  // variable the parent process leaks through, or any missing one, fails the test.
  return Json{{"PATH", path},
              {"LANG", "C.UTF-8"},
              {"LC_ALL", "C.UTF-8"},
              {"HOME", r},
              {"USERPROFILE", r},
              {"XDG_CONFIG_HOME", r + "/config"},
              {"XDG_CACHE_HOME", r + "/cache"},
              {"XDG_DATA_HOME", r + "/data"},
              {"TMPDIR", r + "/tmp"},
              {"TMP", r + "/tmp"},
              {"TEMP", r + "/tmp"},
              {"NPM_CONFIG_USERCONFIG", r + "/empty-user-npmrc"},
              {"NPM_CONFIG_GLOBALCONFIG", r + "/empty-global-npmrc"},
              {"NPM_CONFIG_CACHE", r + "/cache/npm"},
              {"UV_TOOL_DIR", tools + "/aider/tools"},
              {"UV_TOOL_BIN_DIR", tools + "/aider/bin"},
              {"UV_PYTHON_DOWNLOADS", "never"},
              {"UV_NO_CONFIG", "1"},
              {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
              {"PYTHONNOUSERSITE", "1"},
              {"GIT_CONFIG_NOSYSTEM", "1"},
              {"GIT_CONFIG_GLOBAL", "/dev/null"},
              {"CI", "1"}};
}

// Builds a scenario rule: the answer gains the program name and its argument match, and keeps
// fields such as stdout, exit or write_file that say how the matched command responds.
Json rule(const std::string& program, const Json& match, Json answer) {
  answer["program"] = program;
  answer["match"] = match;
  return answer;
}

// uv and a Python 3.12; the install leaves an `aider` that reports `reported`.
Json aider_scenario(Machine& m, const std::string& reported = "0.86.2", Json install_answer = Json::object()) {
  // Whatever extra fields the caller passes are kept; the install also writes an executable aider
  // script that echoes `reported`, so the post-install version check reads exactly that value
  // back.
  install_answer["write_file"] = {{"path", (m.root / "aider/bin/aider").string()},
                                  {"content", "#!/bin/sh\necho aider " + reported + "\n"},
                                  {"mode", "755"}};
  // The rules sit at fixed indexes (0 uv version, 1 Python version, 2 the uv install, matched by
  // --no-config and any further arguments), and tests patch them by position; any other command
  // exits 1.
  return Json{{"rules",
               {rule("uv", {"--version"}, {{"stdout", "uv 0.5.4 (c6b9b1a 2024-11-20)\n"}}),
                rule("python3.12", {"-I", "--version"}, {{"stdout", "Python 3.12.4\n"}}),
                rule("uv", {"--no-config", "**"}, install_answer)}},
              {"default", {{"exit", 1}}}};
}

// Node.js counterpart: node version, npm version through npm-cli.js, an npm install that writes
// the opencode launcher, and a launcher check printing `reported`; unmatched commands exit 1.
Json opencode_scenario(Machine& m, const std::string& reported = "1.18.29") {
  // Like rule, but the command is matched by a regular expression instead of an exact argument
  // list.
  auto regex = [](const std::string& program, const std::string& re, Json answer) {
    answer["program"] = program;
    answer["regex"] = re;
    return answer;
  };
  return Json{{"rules",
               {rule("node", {"--version"}, {{"stdout", "v20.11.1\n"}}),
                regex("node", "npm-cli\\.js --version$", {{"stdout", "10.8.2\n"}}),
                regex("node", "npm-cli\\.js --prefix ",
                      {{"write_file",
                        {{"path", (m.root / "opencode/node_modules/.bin/opencode").string()},
                         {"content", "#!/usr/bin/env node\n"},
                         {"mode", "755"}}}}),
                regex("node", "/opencode --version$", {{"stdout", reported + "\n"}})}},
              {"default", {{"exit", 1}}}};
}

// Checks the full resulting status, the exact three commands, and that every command sees only the
// isolated environment and the runtime working directory.
TEST(CodingAppsInstall, ConsentedAiderRunsTheExactUvCommandInItsOwnEnvironment) {
  Machine m;
  m.fake("uv");
  m.fake("python3.12");
  m.scenario(aider_scenario(m));
  CodingAppsState state(m.options());
  auto status = run_install(m, state, AppId::Aider);

  // Starts from the app's initial status and sets only the fields an install should change, so a
  // change to any other field fails the exact comparison.
  CodingAppStatus expected = CodingAppStatus::initial(AppId::Aider);
  expected.installed = true;
  expected.installed_version = "0.86.2";
  expected.source = "managed";
  expected.status = "installed";
  expected.reason = kInstalled;
  expected.command = (m.root / "aider/bin/aider").string();
  EXPECT_EQ(status, expected);
  EXPECT_EQ(state.slot(AppId::Aider).get(), expected);

  const auto calls = m.calls();
  // Exactly three commands: the uv probe, the Python probe and the install; no other check may
  // run.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].program, "uv");
  EXPECT_EQ(calls[0].argv, std::vector<std::string>{"--version"});
  EXPECT_EQ(calls[1].program, "python3.12");
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"-I", "--version"}));
  EXPECT_EQ(calls[2].program, "uv");
  // The install pins aider-chat to 0.86.2, refuses uv config and Python downloads, and names the
  // probed interpreter by its full path in m.bin.
  EXPECT_EQ(calls[2].argv, (std::vector<std::string>{"--no-config", "--no-python-downloads", "tool", "install",
                                                      "aider-chat==0.86.2", "--with", "pip", "--python",
                                                      (m.bin / "python3.12").string()}));
  // The probes get the same isolated environment and working directory as the install itself.
  for (const auto& c : calls) {
    EXPECT_EQ(c.env, isolated(m, AppId::Aider, m.bin.string())) << c.program;
    EXPECT_EQ(c.cwd, (m.root / "runtime/aider").string());
  }
  // The directories that the environment names for temp, config, cache and data must exist
  // afterwards.
  for (const char* dir : {"tmp", "config", "cache", "data"})
    EXPECT_TRUE(std::filesystem::is_directory(m.root / "runtime/aider" / dir)) << dir;
  EXPECT_FALSE(std::filesystem::exists(m.root / ".reservations/aider")) << "released after verification";

  // Passive detection cannot vouch for it again without running it.
  Session s(m, state);
  // A refresh that does not run the binary can only report discovered, though the source stays
  // managed.
  auto after = refresh(s.ctx, AppId::Aider, state.slot(AppId::Aider));
  EXPECT_EQ(after.status, "discovered");
  EXPECT_EQ(after.source, "managed");
}

// Refused consent must leave no trace at all.
TEST(CodingAppsInstall, WithoutConsentNothingRunsAndNothingIsCreated) {
  Machine m;
  m.fake("uv");
  m.fake("python3.12");
  m.scenario(aider_scenario(m));
  CodingAppsState state(m.options());
  auto status = run_install(m, state, AppId::Aider, false);
  EXPECT_EQ(status.status, "consent_required");
  EXPECT_EQ(status.reason, kAiderConsent);
  EXPECT_TRUE(status.installable);
  EXPECT_FALSE(status.busy);
  EXPECT_TRUE(m.calls().empty());
  // The machine root is never even created, so the consent check comes before any filesystem
  // write.
  EXPECT_FALSE(std::filesystem::exists(m.root));
}

// Pre-releases and other minor versions are rejected, and the search continues across candidate
// names.
TEST(CodingAppsInstall, OnlyAFinalPython312IsUsed) {
  Machine m;
  m.fake("uv");
  for (const char* p : {"python3.12", "python3", "python"}) m.fake(p);
  Json s = aider_scenario(m);
  // Rule 1 is python3.12's check; a release candidate must not count as 3.12.
  s["rules"][1]["stdout"] = "Python 3.12.0rc2\n";
  // python3 reports a 3.12 pre-release with a hyphenated suffix, and python reports 3.11, so no
  // candidate qualifies.
  s["rules"].push_back(rule("python3", {"-I", "--version"}, {{"stdout", "Python 3.12.1-rc1\n"}}));
  s["rules"].push_back(rule("python", {"-I", "--version"}, {{"stdout", "Python 3.11.2\n"}}));
  m.scenario(s);
  CodingAppsState state(m.options());
  auto status = run_install(m, state, AppId::Aider);
  EXPECT_EQ(status, CodingAppStatus::blocked(AppId::Aider, msg::kPythonRequired));
  EXPECT_FALSE(std::filesystem::exists(m.root / ".reservations/aider")) << "nothing ran: released";
  // Four calls: uv --version plus one -I --version per candidate; the install command was never
  // issued.
  EXPECT_EQ(m.calls().size(), 4u) << "uv and the three candidates, no install";

  // A blocked tool may be tried again; the first final 3.12 is the one used.
  s["rules"][4]["stdout"] = "Python 3.12.7\n";
  m.scenario(s);
  // The same state accepts a second attempt after a block.
  status = run_install(m, state, AppId::Aider);
  EXPECT_EQ(status.status, "installed") << status.reason.value_or("");
  // The interpreter path is the last install argument, here m.bin/python.
  EXPECT_EQ(m.calls().back().argv.back(), (m.bin / "python").string());
}

TEST(CodingAppsInstall, ConsentedOpenCodeUsesTheTrustedNodeForNpmAndTheVerification) {
  Machine m;
  m.nodejs();
  m.scenario(opencode_scenario(m));
  CodingAppsState state(m.options());
  auto status = run_install(m, state, AppId::OpenCode);
  EXPECT_EQ(status.status, "installed") << status.reason.value_or("");
  EXPECT_EQ(status.installed_version, "1.18.29");
  EXPECT_EQ(status.source, "managed");
  EXPECT_EQ(status.command, (m.root / "opencode/node_modules/.bin/opencode").string());

  const auto r = m.root / "runtime/opencode";
  const auto calls = m.calls();
  ASSERT_EQ(calls.size(), 4u);
  // After the node probe, PATH puts runtime/opencode/node-bin before m.bin, so the node found
  // first is the linked one.
  const std::string bound = (r / "node-bin").string() + ":" + m.bin.string();
  EXPECT_EQ(calls[0].argv, std::vector<std::string>{"--version"});
  // The first node probe runs before the link exists and sees the plain isolated PATH.
  EXPECT_EQ(calls[0].env, isolated(m, AppId::OpenCode, m.bin.string())) << "no binding for node itself";
  // npm runs as node with npm-cli.js as its first argument, not through an npm launcher.
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{m.npm_cli().string(), "--version"}));
  // npm installs the pinned opencode-ai into the opencode prefix from the configured registry,
  // with audit, fund, update notices and log files turned off.
  EXPECT_EQ(calls[2].argv,
            (std::vector<std::string>{m.npm_cli().string(), "--prefix", (m.root / "opencode").string(), "install",
                                      "opencode-ai@1.18.29", "--registry=" + state.options().npm_registry,
                                      "--no-audit", "--no-fund", "--no-update-notifier", "--logs-max=0"}));
  // Verification runs the installed launcher itself.
  EXPECT_EQ(calls[3].argv,
            (std::vector<std::string>{(m.root / "opencode/node_modules/.bin/opencode").string(), "--version"}));
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].env, isolated(m, AppId::OpenCode, bound)) << i;
    EXPECT_EQ(calls[i].cwd, r.string());
  }
  // An empty registry would still match the argument above as a bare --registry=, so it is checked
  // separately.
  EXPECT_FALSE(state.options().npm_registry.empty());
  // The node-bin/node link must resolve to the same node the machine provides.
  EXPECT_EQ(std::filesystem::canonical(r / "node-bin/node"), m.node());
}

// An existing node-bin/node link to any other target blocks the install rather than being
// replaced.
TEST(CodingAppsInstall, ANodeLinkPointingElsewhereIsNeverOverwritten) {
  Machine m;
  m.nodejs();
  m.scenario(opencode_scenario(m));
  const auto link = m.root / "runtime/opencode/node-bin/node";
  std::filesystem::create_directories(link.parent_path());
  // Pre-creates node-bin/node as a symlink to m.bin/npm instead of node.
  std::filesystem::create_symlink(m.bin / "npm", link);
  CodingAppsState state(m.options());
  auto status = run_install(m, state, AppId::OpenCode);
  EXPECT_EQ(status, CodingAppStatus::blocked(
                        AppId::OpenCode, "Binding Node esistente non corrispondente; nessuna sovrascrittura."));
  EXPECT_EQ(std::filesystem::read_symlink(link), m.bin / "npm");
  // Only the node probe ran before the mismatching link was found; no npm command followed.
  EXPECT_EQ(m.calls().size(), 1u) << "only node --version ran";
  EXPECT_FALSE(std::filesystem::exists(m.root / ".reservations/opencode"));
}

// The install answer outlives the deadline, and the error persists both within the process and
// across a restart.
TEST(CodingAppsInstall, AnOverrunningCommandIsKilledWithItsGroupAndTheErrorStays) {
  Machine m;
  m.fake("uv");
  m.fake("python3.12");
  const auto pid_file = m.base / "sleeper.pid";
  // The install answer adds a sleeper that records its pid and sleeps 120 s, plus a 120000 ms
  // delay, both far beyond the 4 s deadline set below.
  m.scenario(aider_scenario(m, "0.86.2",
                            {{"sleeper", {{"pid_file", pid_file.string()}, {"seconds", 120}}}, {"delay_ms", 120000}}));
  auto options = m.options();
  options.install_deadline = 4s;
  CodingAppsState state(options);
  const auto start = std::chrono::steady_clock::now();
  auto status = run_install(m, state, AppId::Aider);
  // The 30 s bound leaves margin over the 4 s deadline but fails if the call waited for the 120 s
  // answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  EXPECT_EQ(status.status, "error");
  EXPECT_EQ(status.reason, msg::kTimeout);
  EXPECT_FALSE(status.busy);
  EXPECT_FALSE(status.installable);
  EXPECT_EQ(status.command, (m.root / "aider/bin/aider").string());
  ASSERT_TRUE(std::filesystem::exists(pid_file));
  // The sleeper's pid must have ended, showing the whole process group was killed, not just the
  // direct child.
  EXPECT_TRUE(ended(std::stoi(read_file(pid_file)))) << "a process of the group survived";
  // The reservation stays, since the install may or may not have taken effect.
  EXPECT_TRUE(std::filesystem::exists(m.root / ".reservations/aider")) << "the outcome is unknown";

  // No retry in this process: the same answer, nothing run.
  const auto calls = m.calls().size();
  // Repeating the install returns the identical error status.
  EXPECT_EQ(run_install(m, state, AppId::Aider), status);
  Session s(m, state);
  // Index 1 of statuses is Aider's entry, as elsewhere in these tests, and it reports the same
  // error.
  EXPECT_EQ(statuses(s.ctx, state)[1], status);
  // Neither the repeat nor the status listing issued any command.
  EXPECT_EQ(m.calls().size(), calls);

  // After a restart the reservation blocks it until removed by hand.
  CodingAppsState restarted(options);
  // A new state keeps no memory of the error, but it finds the reservation file on disk and
  // blocks.
  EXPECT_EQ(run_install(m, restarted, AppId::Aider), CodingAppStatus::blocked(AppId::Aider, msg::kReservationPresent));
}

// A launcher reporting a version other than the pinned one is an error for both kinds of tool, and
// the installed files and reservation are kept.
TEST(CodingAppsInstall, AVersionOtherThanTheTargetIsAnErrorAndNothingIsRemoved) {
  Machine m;
  m.nodejs();
  // The launcher reports 1.18.30 while npm installed 1.18.29.
  m.scenario(opencode_scenario(m, "1.18.30"));
  CodingAppsState state(m.options());
  auto status = run_install(m, state, AppId::OpenCode);
  EXPECT_EQ(status.status, "error");
  EXPECT_EQ(status.reason, msg::kVersionMismatch);
  EXPECT_FALSE(status.installed);
  EXPECT_TRUE(std::filesystem::exists(m.root / "opencode/node_modules/.bin/opencode"));
  EXPECT_TRUE(std::filesystem::exists(m.root / ".reservations/opencode"));

  // Aider on its own machine: the aider script echoes 0.86.1 against the 0.86.2 target.
  Machine a;
  a.fake("uv");
  a.fake("python3.12");
  a.scenario(aider_scenario(a, "0.86.1"));
  CodingAppsState aider_state(a.options());
  status = run_install(a, aider_state, AppId::Aider);
  EXPECT_EQ(status.reason, msg::kVersionMismatch);
  EXPECT_TRUE(std::filesystem::exists(a.root / "aider/bin/aider"));
}

// Editor extensions are installed into the user's own editor profile, with a minimal, non-isolated
// environment.
TEST(CodingAppsInstall, ConsentedExtensionUsesTheEditorInTheUserProfileAndLeavesAReceipt) {
  Machine m;
  const auto code = m.vscode("1.101.0");
  m.env["DISPLAY"] = ":7";
  // Set in the machine environment only to check that it never reaches the editor; the exact env
  // comparison below fails if it does.
  m.env["NORVA_SECRET"] = "not for children";
  Json installed = Json::array({Machine::extension("Continue.continue", "2.0.0")});
  // The only rule answers code's install call by writing the editor's extensions metadata, so
  // verification reads 2.0.0 from there.
  m.scenario({{"rules",
               {rule("code", {"--install-extension", "Continue.continue@2.0.0", "**"},
                     {{"write_file", {{"path", m.extensions_json().string()}, {"content", installed.dump()}}}})}},
              {"default", {{"exit", 1}}}});
  CodingAppsState state(m.options());
  auto status = run_install(m, state, AppId::Continue);
  EXPECT_EQ(status.status, "installed") << status.reason.value_or("");
  EXPECT_EQ(status.installed_version, "2.0.0");
  EXPECT_EQ(status.source, "managed");
  EXPECT_EQ(status.command, code.string());

  const auto calls = m.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Extension and user data directories are the user's ~/.vscode/extensions and ~/.config/Code,
  // not the runtime directory.
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"--install-extension", "Continue.continue@2.0.0",
                                                      "--extensions-dir", (m.home / ".vscode/extensions").string(),
                                                      "--user-data-dir", (m.home / ".config/Code").string()}));
  // The editor gets PATH, locale, the user's real HOME and DISPLAY only, with none of the
  // isolation variables the command-line tools receive.
  EXPECT_EQ(calls[0].env, (Json{{"PATH", m.bin.string()},
                                {"LANG", "C.UTF-8"},
                                {"LC_ALL", "C.UTF-8"},
                                {"HOME", m.home.string()},
                                {"DISPLAY", ":7"}}));
  // The working directory is still the app's runtime directory.
  EXPECT_EQ(calls[0].cwd, (m.root / "runtime/continue").string());
  // The receipt holds the verified version.
  EXPECT_EQ(read_file(m.root / "receipts/continue"), "2.0.0");
  EXPECT_FALSE(std::filesystem::exists(m.root / ".reservations/continue"));

  Session s(m, state);
  // Index 2 is Continue; after the receipt, passive status reports it as managed.
  EXPECT_EQ(statuses(s.ctx, state)[2].source, "managed");
}

// An extension already listed in the editor metadata is reported as installed without running
// anything.
TEST(CodingAppsInstall, AnExtensionAlreadyPresentIsNeverReinstalled) {
  Machine m;
  m.vscode();
  m.extensions(Json::array({Machine::extension("Continue.continue", "1.9.0")}));
  // Every command would succeed, so only the empty call list proves nothing ran.
  m.scenario({{"default", {{"exit", 0}}}});
  CodingAppsState state(m.options());
  auto status = run_install(m, state, AppId::Continue);
  EXPECT_EQ(status.status, "installed");
  EXPECT_EQ(status.installed_version, "1.9.0");
  EXPECT_EQ(status.source, "external");
  EXPECT_TRUE(m.calls().empty());
  // Not even the reservations directory is created.
  EXPECT_FALSE(std::filesystem::exists(m.root / ".reservations"));
}

// A reservation file that this state did not create blocks the install and is neither removed nor
// rewritten.
TEST(CodingAppsInstall, ALeftoverReservationBlocksAndIsLeftAlone) {
  Machine m;
  m.fake("uv");
  m.fake("python3.12");
  m.scenario(aider_scenario(m));
  // Written before any state exists, as another process would leave it.
  write_file(m.root / ".reservations/aider", "left by a crashed instance");
  CodingAppsState state(m.options());
  EXPECT_EQ(run_install(m, state, AppId::Aider), CodingAppStatus::blocked(AppId::Aider, msg::kReservationPresent));
  EXPECT_EQ(read_file(m.root / ".reservations/aider"), "left by a crashed instance");
  EXPECT_TRUE(m.calls().empty());
}

// While an install runs, statuses returns the cached entries of the other apps and a busy Aider,
// and a second install request starts nothing.
TEST(CodingAppsInstall, StatusDuringAnInstallationIsTheCachedSnapshot) {
  Machine m;
  m.fake("uv");
  m.fake("python3.12");
  m.nodejs();
  const std::string gate_path = (m.base / "install-gate").string();
  // hold_until makes the uv install command wait until the gate at this path is opened.
  m.scenario(aider_scenario(m, "0.86.2", {{"hold_until", gate_path}}));
  CodingAppsState state(m.options());
  std::vector<CodingAppStatus> before;
  {
    Session s(m, state);
    // Snapshot taken before the install starts, for comparing the entries later.
    before = statuses(s.ctx, state);
  }
  // The install runs on another thread and stays held inside the uv call until the gate opens.
  auto running = std::async(std::launch::async, [&] { return run_install(m, state, AppId::Aider); });
  test::Gate gate(gate_path);  // the uv run answers once this is opened

  // A status that came before the installation took Aider's slot would be
  // detecting it and refuse the installation; the page polls once it runs.
  auto uv_started = [&] {
    for (const auto& c : m.calls())
      if (std::find(c.argv.begin(), c.argv.end(), "--no-config") != c.argv.end()) return true;
    return false;
  };
  for (int i = 0; i < 3000 && !uv_started(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(uv_started());
  std::vector<CodingAppStatus> during;
  // Polls up to 1000 times at 5 ms until Aider's entry shows busy.
  for (int i = 0; i < 1000; ++i) {
    Session s(m, state);
    during = statuses(s.ctx, state);
    if (during[1].busy) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(during[1].busy);
  // The other entries equal the earlier snapshot, so they come from the cache rather than fresh
  // detection.
  EXPECT_EQ(during[0], before[0]);
  EXPECT_EQ(during[2], before[2]);
  EXPECT_EQ(during[3], before[3]);
  // A second request for the same tool gets the running one's status back.
  EXPECT_TRUE(run_install(m, state, AppId::Aider).busy);

  gate.open();
  auto done = running.get();
  EXPECT_EQ(done.status, "installed") << done.reason.value_or("");
  // Three calls in total, all from the held install.
  EXPECT_EQ(m.calls().size(), 3u) << "the snapshot and the refused request ran nothing";
}

// Each prerequisite check is made to fail in four ways, and every case must block with that
// prerequisite's message and leave no reservation.
TEST(CodingAppsInstall, APrerequisiteCheckThatFailsToRunLeavesThePrerequisiteUnverified) {
  // Each failing check still prints a version: only the failed run decides.
  struct Failure {
    const char* name;
    Json answer;
  };
  // The failing answers: exit code 1, 300000 units of flood output, stdout bytes ff0a that are not
  // valid UTF-8, and a 60 s delay.
  const Failure failures[] = {
      {"non-zero exit", {{"exit", 1}}},
      {"output too large", {{"flood", 300000}}},
      {"output not UTF-8", {{"stdout_hex", "ff0a"}}},
      {"time-out", {{"delay_ms", 60000}}},
  };
  struct Prerequisite {
    AppId app;
    size_t rule;          // the scenario rule of its check
    const char* version;  // what the check prints before failing
    const char* message;
  };
  // The rule indexes: Aider's rule 0 is the uv probe; OpenCode's rule 0 is node and rule 1 is npm.
  const Prerequisite prerequisites[] = {
      {AppId::Aider, 0, "uv 0.5.4\n", "Prerequisito uv non verificabile."},
      {AppId::OpenCode, 0, "v20.11.1\n", "Prerequisito Node.js non verificabile."},
      {AppId::OpenCode, 1, "10.8.2\n", "Prerequisito npm non verificabile."},
  };
  for (const auto& p : prerequisites) {
    for (const auto& f : failures) {
      SCOPED_TRACE(std::string(p.message) + " / " + f.name);
      Machine m;
      Json scenario;
      if (p.app == AppId::Aider) {
        m.fake("uv");
        m.fake("python3.12");
        scenario = aider_scenario(m);
      } else {
        m.nodejs();
        scenario = opencode_scenario(m);
      }
      Json answer = f.answer;
      answer["stdout"] = p.version;
      // Copies the original rule's program and its match or regex onto the failing answer, then
      // replaces the rule, so the same command now fails.
      for (auto& [key, value] : scenario["rules"][p.rule].items())
        if (key == "program" || key == "match" || key == "regex") answer[key] = value;
      scenario["rules"][p.rule] = answer;
      m.scenario(scenario);
      auto options = m.options();
      // For the time-out case the probe limit drops to 3 s to keep the test short; checks earlier
      // in the order answer at once and still pass.
      if (answer.contains("delay_ms")) options.probe_limit = 3s;  // the checks before it still pass
      CodingAppsState state(options);

      EXPECT_EQ(run_install(m, state, p.app), CodingAppStatus::blocked(p.app, p.message));
      EXPECT_FALSE(std::filesystem::exists(m.root / ".reservations" / std::string(info(p.app).id)))
          << "nothing was installed: the claim is given back";
      // No recorded call carries an install argument.
      for (const auto& c : m.calls())
        EXPECT_EQ(std::find(c.argv.begin(), c.argv.end(), "install"), c.argv.end()) << "no install ran";
    }
  }
}

// When an install runs but its result cannot be confirmed, the status is an error, the installed
// files stay and the reservation is kept.
TEST(CodingAppsInstall, AnInstallationThatCannotBeProvenIsAnErrorAndKeepsItsReservation) {
  {
    SCOPED_TRACE("command-line tool without a recognisable version");
    Machine m;
    m.fake("uv");
    m.fake("python3.12");
    // The aider script echoes "aider dev-build", so the version check finds no version number.
    m.scenario(aider_scenario(m, "dev-build"));
    CodingAppsState state(m.options());
    auto status = run_install(m, state, AppId::Aider);
    EXPECT_EQ(status.status, "error");
    EXPECT_EQ(status.reason, "Versione installata non verificabile.");
    EXPECT_FALSE(status.installed);
    EXPECT_FALSE(status.busy);
    EXPECT_TRUE(std::filesystem::exists(m.root / "aider/bin/aider")) << "nothing is removed";
    EXPECT_TRUE(std::filesystem::exists(m.root / ".reservations/aider"));
  }
  {
    SCOPED_TRACE("extension the editor did not record");
    Machine m;
    m.vscode("1.101.0");
    // `code` says it installed, but the extension list stays empty.
    const std::string wanted = std::string(info(AppId::Cline).extension) + "@" +
                               std::string(info(AppId::Cline).target_version);
    // An empty answer: code succeeds but writes no metadata, so the extension never appears in the
    // list.
    m.scenario({{"rules", {rule("code", {"--install-extension", wanted, "**"}, Json::object())}},
                {"default", {{"exit", 1}}}});
    CodingAppsState state(m.options());
    auto status = run_install(m, state, AppId::Cline);
    EXPECT_EQ(status.status, "error");
    EXPECT_EQ(status.reason, "Estensione assente dai metadati dopo installazione.");
    EXPECT_FALSE(status.installed);
    EXPECT_EQ(m.calls().size(), 1u) << "the install ran";
    // No receipt is written without a verified version.
    EXPECT_FALSE(std::filesystem::exists(m.root / "receipts/cline"));
    EXPECT_TRUE(std::filesystem::exists(m.root / ".reservations/cline"));
  }
}

}  // namespace
}  // namespace norva::coding_apps
