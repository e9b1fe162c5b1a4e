// update_check and update_install through the dispatcher, against a loopback
// release server and a temporary installation.
#include <gtest/gtest.h>

#include "update_fixture.hpp"

namespace norva::updates {
namespace {

using testing::Bridge;
using testing::ReleaseServer;
namespace fs = std::filesystem;

// The path where publish serves the package; release documents point to server_.base() plus this
// path.
constexpr const char* kPackagePath = "/download/norva-desktop.tar.gz";

// "os-arch", the key under "platforms" in a release document that holds this platform's package.
std::string platform_key() { return std::string(updater::os_name()) + "-" + std::string(updater::arch_name()); }
// The path update_check asks for when the current version is 0.3.0, with kMarkers filled in.
std::string check_path() {
  return "/v1/app/update/" + std::string(updater::os_name()) + "/" + std::string(updater::arch_name()) + "/0.3.0";
}

class UpdateCommands : public ::testing::Test {
 protected:
  // The package and its signature are built once and shared by every test in the suite. They are
  // held through static pointers and freed in TearDownTestSuite.
  static void SetUpTestSuite() {
    package_ = new std::string(testing::new_package());
    signature_ = new std::string(testing::sign(*package_));
  }
  static void TearDownTestSuite() {
    delete package_;
    delete signature_;
  }

  // Each test starts from an installation laid out with the update_probe helper and "old" content.
  // before_ records it so tests can prove it was left untouched.
  void SetUp() override {
    inst_ = tmp_.path() / "app";
    testing::lay_out(inst_, test::helper("update_probe"), "old");
    before_ = testing::snapshot(inst_);
  }

  // restart is replaced by a recorder returning success, so an install records the installed paths
  // instead of restarting the test process.
  UpdateOptions options() {
    UpdateOptions o;
    o.engine.pubkey = testing::dev_pubkey();
    o.engine.executable = inst_ / "norva-desktop";
    o.restart = [this](const updater::Installed& i) {
      restarts_.push_back(i);
      return Status{};
    };
    return o;
  }

  // The release document for `version`, its package served at kPackagePath.
  void publish(const std::string& version, const std::string& package, const std::string& signature,
               bool content_length = true) {
    // Passing false for content_length serves the package without a Content-Length header, which
    // the progress test treats as chunked.
    server_.set(check_path(), {200, testing::release(version, server_.base() + kPackagePath, signature).dump()});
    server_.set(kPackagePath, {200, package, content_length});
  }

  // Sends the base URL with a trailing slash. On failure it records the error and returns a null
  // Json so the caller's comparisons fail, not crash.
  Json check(Bridge& b, const std::string& api_key = "key") {
    auto r = b.call("update_check", {{"cpUrl", server_.base() + "/"}, {"apiKey", api_key}});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }

  // Nothing beside the installation but the installation.
  std::vector<std::string> beside_installation() const {
    // Tests expect only "app" here, so a failed install must leave no staging or backup directory
    // behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_.path())) names.push_back(e.path().filename().string());
    return names;
  }

  static std::string* package_;
  static std::string* signature_;
  test::TempDir tmp_;
  fs::path inst_;
  std::map<std::string, std::string> before_;
  ReleaseServer server_;
  std::vector<updater::Installed> restarts_;
};

std::string* UpdateCommands::package_ = nullptr;
std::string* UpdateCommands::signature_ = nullptr;

// The key " \tsecret-key \n" is trimmed to "secret-key" and sent as "Bearer secret-key". The check
// makes exactly one request.
TEST_F(UpdateCommands, CheckReportsTheNewerReleaseAndSendsTheTrimmedKey) {
  publish(testing::kProbeVersion, *package_, *signature_);
  Bridge b(options());
  EXPECT_EQ(check(b, " \tsecret-key \n").dump(),
            R"({"available":true,"current_version":"0.3.0","version":"0.9.0","notes":"Novità",)"
            R"("date":"2025-06-01 9:30:00.0 +00:00:00"})");
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, check_path());
  EXPECT_EQ(seen[0].authorization, "Bearer secret-key");
}

// Each round first makes 0.9.0 pending, then answers with something not newer: the same version, a
// "v" prefix, an older one, a pre-release of 0.3.0, build metadata, or an empty 204. That check
// clears the pending release, so install has nothing.
TEST_F(UpdateCommands, AReleaseThatIsNotNewerLeavesNothingToInstall) {
  Bridge b(options());
  for (const char* version : {"0.3.0", "v0.3.0", "0.2.9", "0.3.0-rc.1", "0.3.0+build.7", "204"}) {
    publish(testing::kProbeVersion, *package_, *signature_);
    ASSERT_EQ(check(b)["available"], true);  // something is pending ...
    if (std::string(version) == "204") {
      server_.set(check_path(), {204, ""});
    } else {
      publish(version, *package_, *signature_);
    }
    // ... until a check finds nothing newer.
    EXPECT_EQ(check(b).dump(), R"({"available":false,"current_version":"0.3.0"})") << version;
    auto r = b.call("update_install");
    ASSERT_FALSE(r) << version;
    EXPECT_EQ(r.error(), kNothingToInstall);
  }
  EXPECT_TRUE(restarts_.empty());
  EXPECT_EQ(testing::snapshot(inst_), before_);
}

// Install only uses a release remembered by a check; with none it fails without any request.
TEST_F(UpdateCommands, InstallWithoutACheckHasNothingToInstall) {
  Bridge b(options());
  auto r = b.call("update_install");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kNothingToInstall);
  EXPECT_TRUE(server_.seen().empty());
}

// The download fails with 500 and the pending release is dropped. A second install needs a new
// check, and no progress event was sent.
TEST_F(UpdateCommands, AFailedInstallTakesThePendingReleaseWithIt) {
  publish(testing::kProbeVersion, *package_, *signature_);
  server_.set(kPackagePath, {500, "no"});
  Bridge b(options());
  check(b);
  auto first = b.call("update_install");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Download request failed with status: 500 Internal Server Error");
  auto second = b.call("update_install");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kNothingToInstall);
  EXPECT_TRUE(b.events().empty());
  EXPECT_TRUE(restarts_.empty());
  EXPECT_EQ(testing::snapshot(inst_), before_);
}

// Runs with and without Content-Length. Each round uses a fresh directory and clears restarts_ so
// rounds don't see each other's installs.
TEST_F(UpdateCommands, InstallReportsCumulativeProgressReplacesTheInstallationAndRestarts) {
  for (bool content_length : {true, false}) {
    SCOPED_TRACE(content_length ? "with content length" : "chunked, no content length");
    test::TempDir tmp;
    inst_ = tmp.path() / "app";
    testing::lay_out(inst_, test::helper("update_probe"), "old");
    restarts_.clear();
    publish(testing::kProbeVersion, *package_, *signature_, content_length);
    Bridge b(options());
    check(b, "k");
    auto r = b.call("update_install");
    ASSERT_TRUE(r) << r.error();

    auto events = b.events();
    ASSERT_GT(events.size(), 1u);
    uint64_t last = 0;
    for (const Json& e : events) {
      EXPECT_EQ(e["event"], kProgressEvent);
      const uint64_t downloaded = e["payload"]["downloaded"].get<uint64_t>();
      // downloaded is cumulative and rises strictly. total is the package size only when the
      // length was announced, and null otherwise.
      EXPECT_GT(downloaded, last);
      last = downloaded;
      if (content_length) {
        EXPECT_EQ(e["payload"]["total"], package_->size());
      } else {
        EXPECT_TRUE(e["payload"]["total"].is_null()) << e.dump();
      }
    }
    EXPECT_EQ(last, package_->size());

    // Replaced, the old files kept aside, and restarted from the new executable.
    ASSERT_EQ(restarts_.size(), 1u);
    EXPECT_EQ(restarts_[0].directory, fs::weakly_canonical(inst_));
    EXPECT_EQ(restarts_[0].executable, fs::weakly_canonical(inst_) / "norva-desktop");
    EXPECT_EQ(testing::read_file(inst_ / "resources" / "data.txt"), "new");
    EXPECT_TRUE(fs::exists(inst_ / "resources" / "padding.bin"));
    EXPECT_EQ(testing::read_file(restarts_[0].previous / "resources" / "data.txt"), "old");
    // The old files are kept in a hidden sibling named after the installation directory,
    // ".app.previous".
    EXPECT_EQ(restarts_[0].previous, tmp.path() / ".app.previous");

    // The download carried the key too.
    for (const auto& s : server_.seen()) EXPECT_EQ(s.authorization, "Bearer k") << s.path;

    // The next start drops the kept files.
    ASSERT_TRUE(updater::remove_previous_installation(inst_ / "norva-desktop"));
    EXPECT_FALSE(fs::exists(tmp.path() / ".app.previous"));
  }
}

TEST_F(UpdateCommands, APackageThatFailsVerificationLeavesTheInstallationUntouched) {
  std::string tampered = *package_;
  // XOR with 0x01 flips the lowest bit of the middle byte, so the bytes no longer match the
  // signature.
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x01);
  const std::string foreign = testing::new_package("com.example.other");
  // A package whose executable path leaves the package, refused like a package for another
  // application.
  const std::string escaping = testing::new_package("ai.tarvex.private.desktop", "../norva-desktop");
  const std::string not_a_tarball = "this is not a gzip tarball";
  struct Case {
    const char* name;
    std::string version;
    std::string package;
    std::string signature;
    std::string message_part;
  } cases[] = {
      {"tampered bytes", testing::kProbeVersion, tampered, *signature_, "non supera la verifica della firma"},
      {"signature of other bytes", testing::kProbeVersion, *package_, testing::sign("other"),
       "non supera la verifica della firma"},
      {"signature that is not one", testing::kProbeVersion, *package_, "bm90IGEgc2lnbmF0dXJl",
       "non supera la verifica della firma"},
      {"announced as another version", "0.9.1", *package_, *signature_, "versione diversa"},
      {"another application", testing::kProbeVersion, foreign, testing::sign(foreign), "descrizione dell'installazione"},
      {"executable named outside the package", testing::kProbeVersion, escaping, testing::sign(escaping),
       "descrizione dell'installazione"},
      {"not a tarball", testing::kProbeVersion, not_a_tarball, testing::sign(not_a_tarball), "archivio illeggibile"},
  };
  // Every case ends with "installazione non modificata" and leaves the installation as
  // snapshotted, with no leftovers beside it and no restart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.version, c.package, c.signature);
    Bridge b(options());
    check(b);
    auto r = b.call("update_install");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.message_part), std::string::npos) << r.error();
    EXPECT_TRUE(r.error().ends_with("installazione non modificata")) << r.error();
    EXPECT_EQ(testing::snapshot(inst_), before_);
    EXPECT_EQ(beside_installation(), std::vector<std::string>{"app"});
    EXPECT_TRUE(restarts_.empty());
  }
}

TEST_F(UpdateCommands, AForeignDirectoryUnderTheNameKeptForThePreviousVersionIsNotRemoved) {
  // The directory the updater would use for the old files already exists and was not made by it.
  // The install refuses and leaves the notes in place.
  testing::write_file(tmp_.path() / ".app.previous" / "notes.txt", "mine");
  publish(testing::kProbeVersion, *package_, *signature_);
  Bridge b(options());
  check(b);
  auto r = b.call("update_install");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with("installazione non modificata")) << r.error();
  EXPECT_EQ(testing::read_file(tmp_.path() / ".app.previous" / "notes.txt"), "mine");
  EXPECT_EQ(testing::snapshot(inst_), before_);
  EXPECT_TRUE(restarts_.empty());
}

TEST_F(UpdateCommands, OnlyAnInstallationIsReplaced) {
  // A loose executable (a build directory, say) has no installation.json beside it.
  const fs::path loose = tmp_.path() / "build";
  fs::create_directories(loose);
  // The copy has no installation.json beside it, so it is refused and the directory still holds
  // only the copy.
  fs::copy_file(test::helper("update_probe"), loose / "norva-desktop");
  UpdateOptions o = options();
  o.engine.executable = loose / "norva-desktop";
  publish(testing::kProbeVersion, *package_, *signature_);
  Bridge b(std::move(o));
  check(b);
  auto r = b.call("update_install");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("non è un'installazione aggiornabile"), std::string::npos) << r.error();
  EXPECT_EQ(fs::directory_iterator(loose)->path().filename(), "norva-desktop");
  EXPECT_TRUE(restarts_.empty());
}

TEST_F(UpdateCommands, ACopyThePackageManagerInstalledIsReportedButNeverReplaced) {
  // The Debian package's installation.json names its owner; any value counts.
  for (const Json& owner : {Json("dpkg"), Json(nullptr)}) {
    SCOPED_TRACE(owner.dump());
    Json marker = Json::parse(testing::read_file(inst_ / "installation.json"));
    marker[updater::kManagedByKey] = owner;
    testing::write_file(inst_ / "installation.json", marker.dump());
    before_ = testing::snapshot(inst_);
    publish(testing::kProbeVersion, *package_, *signature_);
    Bridge b(options());
    EXPECT_EQ(check(b)["version"], testing::kProbeVersion);
    // The request count after the check; it must not grow, so install refuses before downloading.
    const size_t requests = server_.seen().size();

    // Asked twice: the same answer, nothing downloaded, nothing replaced.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = b.call("update_install");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), updater::kManagedCopy);
    }
    EXPECT_EQ(server_.seen().size(), requests);
    EXPECT_TRUE(b.events().empty());

    // The engine itself refuses too, even with the package already in hand.
    updater::Config config = options().engine;
    config.current_version = "0.3.0";
    // Builds the engine directly at the check URL and hands it the package bytes, so the refusal
    // does not depend on the bridge.
    auto found = updater::UpdaterBuilder(config).endpoints({server_.base() + check_path()}).build()->check();
    ASSERT_TRUE(found && *found);
    auto installed = (*found)->install(*package_);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), updater::kManagedCopy);

    EXPECT_EQ(testing::snapshot(inst_), before_);
    EXPECT_EQ(beside_installation(), std::vector<std::string>{"app"});
    EXPECT_TRUE(restarts_.empty());
  }
}

// Each case costs exactly one request, so the count checked afterwards shows the refused redirect
// was not followed. A pre-release of 10000 digits exceeds the 256-character version limit.
TEST_F(UpdateCommands, CheckFailuresSayWhatWasWrong) {
  const std::string doc_ok = testing::release(testing::kProbeVersion, server_.base() + kPackagePath, *signature_).dump();
  Json other_platform = testing::release(testing::kProbeVersion, server_.base() + kPackagePath, *signature_);
  // Keeps only a windows-x86_64 entry that copies this platform's package, so the document is
  // valid but has nothing for this platform.
  other_platform["platforms"] = {{"windows-x86_64", other_platform["platforms"][platform_key()]}};
  const std::string elsewhere_http =
      testing::release(testing::kProbeVersion, "http://192.168.1.10:1/pkg.tar.gz", *signature_).dump();
  // Another name for the same server is another origin.
  const std::string other_origin = "http://localhost:" + std::to_string(server_.port()) + "/doc";
  struct Case {
    const char* name;
    ReleaseServer::Answer answer;
    std::string message;
  } cases[] = {
      {"server error", {500, "oops"}, "il server di aggiornamento ha risposto con lo stato 500 Internal Server Error"},
      {"not JSON", {200, "<html>"}, "descrizione della versione non valida: non è un oggetto JSON"},
      {"no version", {200, R"({"notes":"x"})"}, "descrizione della versione non valida: manca `version`"},
      {"a 10,000-digit pre-release",
       {200, testing::release("0.9.0-" + std::string(10000, '9'), server_.base() + kPackagePath, *signature_).dump()},
       "descrizione della versione non valida: `version`: versione più lunga di 256 caratteri"},
      {"no package for us", {200, other_platform.dump()}, "nessun pacchetto per questa piattaforma: " + platform_key()},
      {"package over plain http elsewhere", {200, elsewhere_http},
       "indirizzo rifiutato: gli aggiornamenti passano solo per https (o per lo stesso server http locale)"},
      {"redirect to another http origin", {302, "", true, other_origin},
       "indirizzo rifiutato: gli aggiornamenti passano solo per https (o per lo stesso server http locale)"},
  };
  server_.set("/doc", {200, doc_ok});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set(check_path(), c.answer);
    Bridge b(options());
    auto r = b.call("update_check", {{"cpUrl", server_.base()}, {"apiKey", "k"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
  EXPECT_EQ(server_.seen().size(), std::size(cases));  // the refused redirect was not followed

  // A redirect within the same local origin is followed, with the key.
  server_.set(check_path(), {307, "", true, server_.base() + "/doc"});
  Bridge b(options());
  EXPECT_EQ(check(b)["version"], testing::kProbeVersion);
  EXPECT_EQ(server_.seen().back().path, "/doc");
  EXPECT_EQ(server_.seen().back().authorization, "Bearer key");
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // Saves each variable's old value, or nullopt when it was unset, before overwriting it.
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  // Restores saved values and unsets variables that had none.
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(UpdateCommands, CheckAndDownloadGoThroughTheProxyOfTheEnvironment) {
  ReleaseServer proxy;
  // Empty no_proxy and NO_PROXY make sure no proxy exception applies.
  ScopedEnv env({{"http_proxy", proxy.base()}, {"no_proxy", ""}, {"NO_PROXY", ""}});
  // A private address nobody answers on: only the proxy can serve it.
  const std::string origin = "http://10.255.255.1:9";
  // The proxy sees the absolute URL as the path, so its answers are keyed by origin plus path.
  proxy.set(origin + check_path(), {200, testing::release(testing::kProbeVersion, origin + "/pkg", *signature_).dump()});
  proxy.set(origin + "/pkg", {200, *package_});
  Bridge b(options());
  auto r = b.call("update_check", {{"cpUrl", origin}, {"apiKey", "k"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["available"], true);
  auto installed = b.call("update_install");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(restarts_.size(), 1u);
  auto seen = proxy.seen();
  // Both the check and the download went through the proxy, and the real server got nothing.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, origin + "/pkg");
  EXPECT_TRUE(server_.seen().empty());
}

TEST_F(UpdateCommands, AKeyThatWouldEndTheHeaderLineIsRefusedBeforeAnyRequest) {
  publish(testing::kProbeVersion, *package_, *signature_);
  Bridge b(options());
  // CR, LF, NUL and DEL in the key are all refused before any request is sent.
  const std::vector<std::string> keys = {"abc\r\nX-Injected: 1", "abc\ndef", std::string("a\0b", 3), "a\x7f"};
  for (const std::string& key : keys) {
    auto r = b.call("update_check", {{"cpUrl", server_.base()}, {"apiKey", key}});
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error(), "intestazione di richiesta non valida: Authorization");
  }
  EXPECT_TRUE(server_.seen().empty());
}

TEST_F(UpdateCommands, ArgumentsAreReadWithTheBridgesMessages) {
  Bridge b(options());
  // A missing apiKey is reported in the bridge's own words for a missing argument. A public host
  // over plain http gets kHttpsRequired.
  auto r = b.call("update_check", {{"cpUrl", server_.base()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `apiKey` for command `update_check`: command update_check missing required key apiKey");
  auto bad = b.call("update_check", {{"cpUrl", "http://cp.example.com"}, {"apiKey", "k"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kHttpsRequired);
}

}  // namespace
}  // namespace norva::updates
