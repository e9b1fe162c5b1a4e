// Passive detection: file system only, never a program.
#include <gtest/gtest.h>

#include "coding_apps/messages.hpp"
#include "machine.hpp"

namespace norva::coding_apps {
namespace {

using testing::by_id;
using testing::Machine;
using testing::Session;
using testing::write_file;

// Expected blocking and status reasons, compared word for word with what detection reports.
const std::string kCodeRequired = "Richiesta CLI VS Code 'code' nel PATH; nessun editor viene autoinstallato.";
const std::string kUvRequired = "Richiesti uv e Python 3.12 gia disponibili; nessun download automatico di Python.";
const std::string kOpenCodeConsent =
    "OpenCode MIT: consenso richiesto per verifiche CLI, download e script postinstall ufficiali npm con i permessi "
    "utente. Node assoluto e npm-cli.js verificati; ambiente dedicato, non sandbox OS. Prerequisiti runtime "
    "verificati solo dopo consenso.";
const std::string kDiscovered =
    "Eseguibile rilevato senza eseguirlo: versione, funzionalita e configurazione non verificate. Riutilizzare "
    "manualmente; reinstallazione bloccata.";

// Builds a Session over the machine and runs passive detection with the given state. The overload
// below uses a fresh state, so nothing held in a state carries over between its calls.
std::vector<CodingAppStatus> detect(Machine& m, CodingAppsState& state) {
  Session s(m, state);
  return statuses(s.ctx, state);
}

std::vector<CodingAppStatus> detect(Machine& m) {
  CodingAppsState state(m.options());
  return detect(m, state);
}

// An extension list whose JSON text is exactly `bytes` long.
Json list_of_size(size_t bytes) {
  Json entry = Machine::extension("some.other", "1.0.0");
  entry["pad"] = "";
  const size_t bare = Json::array({entry}).dump().size();
  entry["pad"] = std::string(bytes - bare, 'x');
  return Json::array({entry});
}

// version() returns the first word of at least three dot-separated numeric parts, with one
// optional leading "v" dropped and a suffix after "-" or "+" kept. A word that carries a comma
// does not count, so the following word is taken. A 64-character word is accepted and a
// 66-character one is not.
TEST(CodingAppsVersion, RecognisesTheFirstThreePartNumericWord) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"aider 0.86.2\n", "0.86.2"},
      {"v1.18.29", "1.18.29"},
      {"uv 0.5.4 (c6b9b1a 2024-11-20)", "0.5.4"},
      {"Python 3.12.0rc2", std::nullopt},          // third part not numeric
      {"Python 3.12.1-rc1", "3.12.1-rc1"},         // suffix kept for the caller to judge
      {"1.2.3+build.5 2.0.0", "1.2.3+build.5"},
      {"1.2 1.2.3.4 1..3 .1.2", std::nullopt},
      {"vv1.2.3", std::nullopt},                   // only one "v" is dropped
      {"1.2.3, 4.5.6", "4.5.6"},                   // "," is not a version character
      {std::string(62, '1') + ".2.3", std::nullopt},  // 66 characters
      {std::string(60, '1') + ".2.3", std::string(60, '1') + ".2.3"},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(version(text), expected) << text;
}

// This machine as the issue describes it: Node.js and npm, no uv, no code.
TEST(CodingAppsDetection, NodeWithoutUvOrCodeOffersOpenCodeAndStartsNothing) {
  // Only OpenCode is available, with its consent reason and a command under root. The other three
  // are blocked for missing uv or the editor CLI. Detection neither runs a program nor creates
  // root.
  Machine m;
  m.nodejs();
  auto list = detect(m);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].id, "opencode");
  EXPECT_EQ(list[1].id, "aider");
  EXPECT_EQ(list[2].id, "continue");
  EXPECT_EQ(list[3].id, "cline");

  const auto& opencode = list[0];
  EXPECT_EQ(opencode.status, "available");
  EXPECT_TRUE(opencode.installable);
  EXPECT_FALSE(opencode.installed);
  EXPECT_EQ(opencode.source, std::nullopt);
  EXPECT_EQ(opencode.reason, kOpenCodeConsent);
  EXPECT_EQ(opencode.command, (m.root / "opencode/node_modules/.bin/opencode").string());
  EXPECT_EQ(list[1], CodingAppStatus::blocked(AppId::Aider, kUvRequired));
  EXPECT_EQ(list[2], CodingAppStatus::blocked(AppId::Continue, kCodeRequired));
  EXPECT_EQ(list[3], CodingAppStatus::blocked(AppId::Cline, kCodeRequired));

  EXPECT_TRUE(m.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(m.root)) << "detection creates nothing";
}

// Once every prerequisite is present, all four are available. The default scenario would answer
// any run with exit 0, yet the call log stays empty.
TEST(CodingAppsDetection, EveryToolInstallableAndStillNothingStarted) {
  Machine m;
  m.nodejs();
  m.fake("uv");
  m.fake("python3.12");
  m.vscode("1.101.0");
  m.scenario({{"default", {{"exit", 0}, {"stdout", "1.0.0"}}}});
  for (const auto& s : detect(m)) {
    EXPECT_EQ(s.status, "available") << s.id << ": " << s.reason.value_or("");
    EXPECT_TRUE(s.installable) << s.id;
  }
  EXPECT_TRUE(m.calls().empty()) << "a fake was started by passive detection";
}

// The PATH mixes a relative entry, a world-writable directory, the base directory, a missing
// directory, a link to bin, an empty entry and bin itself. Only bin survives, twice, because
// duplicates are kept. The tool environment carries only HOME.
TEST(CodingAppsDetection, SearchPathKeepsOnlyTrustedAbsoluteDirectories) {
  Machine m;
  auto open_dir = m.base / "open";
  std::filesystem::create_directories(open_dir);
  std::filesystem::permissions(open_dir, std::filesystem::perms(0777));
  auto linked = m.base / "linked";
  std::filesystem::create_directory_symlink(m.bin, linked);
  m.env["PATH"] = "relative/bin:" + open_dir.string() + ":" + m.base.string() + ":/nonexistent:" + linked.string() +
                  "::" + m.bin.string();
  CodingAppsState state(m.options());
  SystemCli cli(state.options());
  // The working directory and a world-writable one go; a link becomes what it names.
  EXPECT_EQ(cli.path(), m.bin.string() + ":" + m.bin.string());
  EXPECT_EQ(cli.env(), (Variables{{"HOME", m.home.string()}}));
  EXPECT_FALSE(cli.vscode_custom());
}

// The editor CLI is found through links with its version, user data and extensions directories. It
// is not found when reached only through an untrusted directory, or when the program itself is
// world-writable. Restoring 0755 makes it available again.
TEST(CodingAppsDetection, CodeIsFollowedThroughLinksButNotTakenFromUntrustedPlaces) {
  Machine m;
  const auto real_code = m.vscode("1.101.0");
  {
    CodingAppsState state(m.options());
    SystemCli cli(state.options());
    auto editor = cli.editor();
    ASSERT_TRUE(editor) << editor.error();
    EXPECT_EQ(editor->cli, real_code);
    EXPECT_EQ(editor->version, "1.101.0");
    EXPECT_EQ(editor->user_data_dir, m.home / ".config/Code");
    EXPECT_EQ(editor->extensions_dir, m.home / ".vscode/extensions");
  }

  // The same layout reached only from a world-writable directory, from the
  // working directory, or as a world-writable program: not found.
  std::filesystem::remove(m.bin / "code");
  auto open_dir = m.base / "open";
  std::filesystem::create_directories(open_dir);
  std::filesystem::create_symlink(real_code, open_dir / "code");
  std::filesystem::permissions(open_dir, std::filesystem::perms(0777));
  std::filesystem::create_symlink(real_code, m.base / "code");
  m.env["PATH"] = open_dir.string() + ":" + m.base.string() + ":" + m.bin.string();
  auto list = detect(m);
  EXPECT_EQ(by_id(list, "continue").reason, kCodeRequired);

  std::filesystem::create_symlink(real_code, m.bin / "code");
  std::filesystem::permissions(real_code, std::filesystem::perms(0777));
  list = detect(m);
  EXPECT_EQ(by_id(list, "continue").reason, kCodeRequired);
  std::filesystem::permissions(real_code, std::filesystem::perms(0755));
  EXPECT_EQ(by_id(detect(m), "continue").status, "available");
}

TEST(CodingAppsDetection, MovedVsCodeLocationsBlockBothExtensions) {
  // Any one of these variables, set to another place, blocks both extensions with the inventory
  // message.
  for (const char* variable : {"XDG_CONFIG_HOME", "VSCODE_PORTABLE", "VSCODE_EXTENSIONS", "VSCODE_USER_DATA_DIR",
                               "VSCODE_AGENT_FOLDER"}) {
    Machine m;
    m.vscode();
    m.env[variable] = (m.home / "elsewhere").string();
    auto list = detect(m);
    EXPECT_EQ(list[2], CodingAppStatus::blocked(AppId::Continue, msg::kVsCodeInventory)) << variable;
    EXPECT_EQ(list[3], CodingAppStatus::blocked(AppId::Cline, msg::kVsCodeInventory)) << variable;
  }
}

TEST(CodingAppsDetection, UnofficialVsCodeLayoutsAndProfilesGiveTheInventoryMessage) {
  // Each change makes the editor's layout unverifiable, so both extensions get the inventory
  // message. An extensions.json of 262145 bytes is refused, and one of exactly 262144 bytes is
  // read.
  const std::pair<const char*, std::function<void(Machine&)>> cases[] = {
      {"portable data beside the program", [](Machine& m) { std::filesystem::create_directory(m.base / "vscode/data"); }},
      {"another product's package.json",
       [](Machine& m) {
         write_file(m.base / "vscode/resources/app/package.json", R"({"name":"cursor","version":"1.101.0"})");
       }},
      {"a version that is not one",
       [](Machine& m) {
         write_file(m.base / "vscode/resources/app/package.json", R"({"name":"code-oss","version":"1.101"})");
       }},
      {"package.json through a link",
       [](Machine& m) {
         auto pkg = m.base / "vscode/resources/app/package.json";
         std::filesystem::rename(pkg, m.base / "real-package.json");
         std::filesystem::create_symlink(m.base / "real-package.json", pkg);
       }},
      {"an extra profile", [](Machine& m) { std::filesystem::create_directories(m.home / ".config/Code/User/profiles"); }},
      {"user data behind a link",
       [](Machine& m) {
         std::filesystem::create_directories(m.base / "config-elsewhere");
         std::filesystem::create_directory_symlink(m.base / "config-elsewhere", m.home / ".config");
       }},
      {"no extensions.json", [](Machine& m) { std::filesystem::remove(m.extensions_json()); }},
      {"extensions.json not a list", [](Machine& m) { m.extensions(Json::object()); }},
      {"extensions.json over 256 KiB", [](Machine& m) { m.extensions(list_of_size(262145)); }},
      {"code outside a bin directory",
       [](Machine& m) {
         std::filesystem::rename(m.base / "vscode/bin", m.base / "vscode/tools");
         std::filesystem::remove(m.bin / "code");
         std::filesystem::create_symlink(m.base / "vscode/tools/code", m.bin / "code");
       }},
  };
  for (const auto& [what, change] : cases) {
    Machine m;
    m.vscode();
    change(m);
    auto list = detect(m);
    EXPECT_EQ(list[2].reason, msg::kVsCodeInventory) << what;
    EXPECT_EQ(list[3].reason, msg::kVsCodeInventory) << what;
  }
  // A list of exactly the limit is read.
  Machine m;
  m.vscode();
  m.extensions(list_of_size(262144));
  EXPECT_EQ(std::filesystem::file_size(m.extensions_json()), 262144u);
  EXPECT_EQ(detect(m)[2].status, "available");
}

// Extension ids are matched ignoring case. A single match is reported as installed and external,
// with the editor CLI as its command. Two entries for one id block that extension alone, and a
// version written with a leading "v" is refused.
TEST(CodingAppsDetection, ExtensionsAreMatchedIgnoringCaseOnceAndOnlyWithExactVersions) {
  const std::string installed =
      "Estensione rilevata dai soli metadati standard; funzionalita e configurazione non verificate. Nessuna "
      "reinstallazione.";
  Machine m;
  const auto code = m.vscode();
  m.extensions(Json::array({Machine::extension("CONTINUE.Continue", "1.9.0")}));
  auto list = detect(m);
  CodingAppStatus expected = CodingAppStatus::initial(AppId::Continue);
  expected.installed = true;
  expected.installed_version = "1.9.0";
  expected.source = "external";
  expected.status = "installed";
  expected.reason = installed;
  expected.command = code.string();
  EXPECT_EQ(list[2], expected);
  EXPECT_EQ(list[3].status, "available");

  m.extensions(Json::array({Machine::extension("continue.continue", "1.9.0"), Machine::extension("Continue.continue", "2.0.0")}));
  list = detect(m);
  EXPECT_EQ(list[2], CodingAppStatus::blocked(AppId::Continue, msg::kVsCodeInventory));
  EXPECT_EQ(list[3].status, "available") << "Cline's entry is not in question";

  m.extensions(Json::array({Machine::extension("saoudrizwan.claude-dev", "v4.1.17")}));
  EXPECT_EQ(detect(m)[3], CodingAppStatus::blocked(AppId::Cline, msg::kVsCodeInventory));
}

// A receipt makes an extension managed only when it is a regular file, not a link, whose whole
// content equals the installed version. Otherwise the extension is external.
TEST(CodingAppsDetection, ReceiptsDecideManagedOrExternal) {
  Machine m;
  m.vscode();
  m.extensions(Json::array({Machine::extension("Continue.continue", "2.0.0")}));
  EXPECT_EQ(detect(m)[2].source, "external") << "from the marketplace: no receipt";

  write_file(m.root / "receipts/continue", "2.0.0");
  EXPECT_EQ(detect(m)[2].source, "managed");

  m.extensions(Json::array({Machine::extension("Continue.continue", "2.1.0")}));
  EXPECT_EQ(detect(m)[2].source, "external") << "upgraded by the user";

  m.extensions(Json::array({Machine::extension("Continue.continue", "2.0.0")}));
  write_file(m.root / "receipts/continue", "2.0.0\n");
  EXPECT_EQ(detect(m)[2].source, "external") << "the whole content must be the version";

  std::filesystem::remove(m.root / "receipts/continue");
  write_file(m.base / "forged", "2.0.0");
  std::filesystem::create_symlink(m.base / "forged", m.root / "receipts/continue");
  EXPECT_EQ(detect(m)[2].source, "external") << "a receipt behind a link is not ours";
}

// Versions are compared part by part as numbers. 1.99.3 meets Continue's 1.70 but not Cline's
// 1.101, since 99 is less than 101, and 0.200.0 fails both because the first part decides. An
// available extension's command is the editor's bin/code.
TEST(CodingAppsDetection, EditorVersionGatesEachExtension) {
  const std::string continue_old = "Continue richiede VS Code >=1.70; aggiornare manualmente l'editor.";
  const std::string cline_old = "Cline richiede VS Code >=1.101; aggiornare manualmente l'editor.";
  struct Case {
    const char* version;
    std::string continue_reason, cline_reason;  // empty: available
  };
  const Case cases[] = {
      {"1.99.3", "", cline_old}, {"1.101.0", "", ""}, {"1.69.9", continue_old, cline_old},
      {"2.0.0", "", ""},         {"0.200.0", continue_old, cline_old},
  };
  for (const auto& c : cases) {
    Machine m;
    m.vscode(c.version);
    auto list = detect(m);
    for (const auto& [status, reason] : {std::pair{list[2], c.continue_reason}, std::pair{list[3], c.cline_reason}}) {
      if (reason.empty()) {
        EXPECT_EQ(status.status, "available") << c.version << " " << status.id;
        EXPECT_EQ(status.command, (m.base / "vscode/bin/code").string());
      } else {
        EXPECT_EQ(status, CodingAppStatus::blocked(status.id == "continue" ? AppId::Continue : AppId::Cline, reason))
            << c.version;
      }
    }
  }
}

TEST(CodingAppsDetection, NpmMustBeTheOfficialModuleBesideTrustedNode) {
  // Each case removes or alters one part of the node and npm layout, and OpenCode is blocked with
  // that part's own reason: missing node, missing npm, a shell wrapper, npm-cli.js outside its
  // expected directory, or package metadata that is missing or names another tool.
  const std::pair<const char*, std::function<void(Machine&)>> cases[] = {
      {"Richiesto Node.js su percorso assoluto attendibile.", [](Machine& m) { std::filesystem::remove(m.bin / "node"); }},
      {"Richiesto npm con modulo npm-cli.js verificabile; wrapper personalizzati non supportati.",
       [](Machine& m) { std::filesystem::remove(m.bin / "npm"); }},
      {"npm deve risolvere al modulo npm-cli.js ufficiale, non a un wrapper shell.",
       [](Machine& m) {
         std::filesystem::remove(m.bin / "npm");
         write_file(m.bin / "npm", "#!/bin/sh\nexec node \"$0-cli.js\" \"$@\"\n");
         std::filesystem::permissions(m.bin / "npm", std::filesystem::perms(0755));
       }},
      {"npm deve risolvere al modulo npm-cli.js ufficiale, non a un wrapper shell.",
       [](Machine& m) {
         auto cli = m.npm_cli();
         std::filesystem::rename(cli.parent_path(), cli.parent_path().parent_path() / "scripts");
         std::filesystem::remove(m.bin / "npm");
         std::filesystem::create_symlink(cli.parent_path().parent_path() / "scripts/npm-cli.js", m.bin / "npm");
       }},
      {"Metadati npm non verificabili.",
       [](Machine& m) {
         write_file(m.npm_cli().parent_path().parent_path() / "package.json", R"({"name":"pnpm","version":"9.0.0"})");
       }},
      {"Metadati npm non verificabili.",
       [](Machine& m) { std::filesystem::remove(m.npm_cli().parent_path().parent_path() / "package.json"); }},
  };
  for (const auto& [reason, change] : cases) {
    Machine m;
    m.nodejs();
    change(m);
    EXPECT_EQ(detect(m)[0], CodingAppStatus::blocked(AppId::OpenCode, reason));
  }
}

TEST(CodingAppsDetection, ThisMachinesOwnNpmLayoutIsAccepted) {
  // Runs only where both programs exist in /usr/bin.
  if (!std::filesystem::exists("/usr/bin/npm") || !std::filesystem::exists("/usr/bin/node"))
    GTEST_SKIP() << "no Node.js with npm in /usr/bin";
  Machine m;
  m.env["PATH"] = "/usr/bin";
  CodingAppsState state(m.options());
  SystemCli cli(state.options());
  auto npm = cli.npm();
  ASSERT_TRUE(npm) << npm.error();
  EXPECT_EQ(npm->npm_cli.filename(), "npm-cli.js");
  EXPECT_EQ(npm->node, std::filesystem::canonical("/usr/bin/node"));
}

// Aider found on PATH is reported as discovered and external, and is neither installable nor run.
// A managed copy under root takes its place as the command.
TEST(CodingAppsDetection, CommandLineToolsFoundAreDiscoveredNeverRun) {
  Machine m;
  m.fake("uv");
  m.fake("python3");
  m.fake("uv", "aider");
  auto aider = detect(m)[1];
  EXPECT_EQ(aider.status, "discovered");
  EXPECT_EQ(aider.source, "external");
  EXPECT_EQ(aider.command, (m.bin / "aider").string());
  EXPECT_FALSE(aider.installable);
  EXPECT_FALSE(aider.installed);
  EXPECT_EQ(aider.reason, kDiscovered);

  write_file(m.root / "aider/bin/aider", "#!/bin/sh\n");
  aider = detect(m)[1];
  EXPECT_EQ(aider.source, "managed") << "the managed program comes first";
  EXPECT_EQ(aider.command, (m.root / "aider/bin/aider").string());
  EXPECT_TRUE(m.calls().empty());
}

// Aider needs both uv and a Python. A managed directory without a usable CLI blocks it as a
// leftover. A reservation file blocks it while the file exists, even with the same state across
// calls, and removing the file by hand is enough to clear the block.
TEST(CodingAppsDetection, LeftoversAndMissingPrerequisitesBlockAider) {
  const std::string python = msg::kPythonRequired;
  const std::string leftover =
      "Directory gestita gia presente ma CLI non verificabile; ripristino manuale richiesto, nessuna sovrascrittura.";
  Machine m;
  m.fake("uv");
  EXPECT_EQ(detect(m)[1].reason, python);
  m.fake("python", "python");
  EXPECT_EQ(detect(m)[1].status, "available");

  std::filesystem::create_directories(m.root / "aider/tools");
  EXPECT_EQ(detect(m)[1], CodingAppStatus::blocked(AppId::Aider, leftover));
  std::filesystem::remove_all(m.root / "aider");

  write_file(m.root / ".reservations/aider", "");
  CodingAppsState state(m.options());
  EXPECT_EQ(detect(m, state)[1], CodingAppStatus::blocked(AppId::Aider, msg::kReservationPresent));
  EXPECT_EQ(detect(m, state)[1].status, "blocked") << "until the file is removed by hand";
  std::filesystem::remove(m.root / ".reservations/aider");
  EXPECT_EQ(detect(m, state)[1].status, "available");

  std::filesystem::remove(m.bin / "uv");
  EXPECT_EQ(detect(m)[1].reason, kUvRequired);
}

}  // namespace
}  // namespace norva::coding_apps
