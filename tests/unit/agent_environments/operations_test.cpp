// Requests against the fake docker (locally or through the fake ssh): order of
// the checks, image proof, installs, busy answers and the block after an
// unconfirmed install.
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "agent_environments/messages.hpp"
#include "agent_environments/operations.hpp"
#include "docker/docker.hpp"
#include "scene.hpp"

namespace norva::agent_environments {
namespace {

namespace fs = std::filesystem;
using namespace test;

// Copies a string_view message constant into a std::string, so it can be compared with the
// optional string fields of a status.
std::string text(std::string_view s) { return std::string(s); }

// Takes everything after the first '@' in the install image, e.g. "repo@sha256:abc" gives
// "sha256:abc". With no '@', npos + 1 wraps to 0 and the whole string comes back.
std::string digest_of(const Agent& a) { return a.install.image.substr(a.install.image.find('@') + 1); }

// Agno absent until a build, which then lists and labels it; arch as Docker reports images.
std::vector<Json> agno_world(const Agent& a, const std::string& engine = "linux/amd64",
                             const std::string& arch = "amd64") {
  // The "built" flag starts unset, so a listing first answers empty. The build rule sets the flag,
  // and only then do the listing row and the labelled inspection answer. A status sees
  // not_installed, while an install builds and then finds the image.
  return concat({endpoint_rules(),
                 {platform_rule(engine), listing_rule(build_row(a, kId1) + "\n", {"built"}), listing_rule("", {"!built"}),
                  rule(on_host({"build", "**"}), {{"set", {"built"}}})},
                 inspect_rules(a, kId1, metadata(kId1, arch, labels_of(a)), {"built"})});
}

// Hermes Agent as pulled: Docker lists Docker Hub images without the registry.
std::string hermes_row(const Agent& a) {
  return image_row("nousresearch/hermes-agent", "<none>", digest_of(a), kId2);
}
std::vector<Json> hermes_inspections(const Agent& a) {
  // A pulled image carries no labels (nullptr). It is recognised only by a repo-digest entry of
  // the form name@digest.
  return inspect_rules(a, kId2, metadata(kId2, "amd64", nullptr, {"nousresearch/hermes-agent@" + digest_of(a)}));
}

// inner is shared by every run in a test, so the status cache, the current operation and the
// install block carry over from one run to the next. Replacing inner resets them.
struct AgentEnvOps : ::testing::Test {
  ScopedEnv env;
  FakeWorld world;
  std::shared_ptr<Inner> inner = std::make_shared<Inner>();
  Agent agno = agent("agno");
  Agent hermes = agent("hermes-agent");

  // Each call builds a fresh AgentEnvironmentsState over the same inner. resource_dir defaults to
  // the test bundle, and passing nullopt stands for a missing bundle.
  AgentEnvironmentStatus run(const std::string& id, Target target, Mode mode, Options options = fast_options(),
                             std::optional<fs::path> resource_dir = resources()) {
    AgentEnvironmentsState state(std::move(options), inner);
    return state.dispatch(resource_dir, id, std::move(target), mode);
  }

  // Pulls and builds the fakes saw.
  std::vector<std::vector<std::string>> mutations() const {
    // Collects only the build and pull argvs among the recorded docker calls. Tests use it to show
    // whether anything was changed on the host.
    std::vector<std::vector<std::string>> out;
    for (auto& argv : docker_argvs(world.calls()))
      if (argv[0] == "build" || argv[0] == "pull") out.push_back(argv);
    return out;
  }
};

// A Status run on an absent image answers not_installed, with no id, busy flag or error. It stores
// exactly that status in the cache under (agno, local) and leaves no current operation.
TEST_F(AgentEnvOps, StatusOfAnAbsentImageIsRememberedForItsPair) {
  world.scenario(scenario_of(agno_world(agno)));
  const auto s = run("agno", Target::local(), Mode::Status);
  EXPECT_EQ(s.status, "not_installed");
  EXPECT_EQ(s.name, agno.name);
  EXPECT_EQ(s.version, agno.version);
  EXPECT_FALSE(s.installed);
  EXPECT_FALSE(s.image_id);
  EXPECT_FALSE(s.busy);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.message, text(kNotInstalledMessage));
  EXPECT_EQ(inner->cached("agno", Target::local()), s);
  EXPECT_FALSE(inner->current());
  EXPECT_TRUE(mutations().empty());
}

TEST_F(AgentEnvOps, ChecksComeInOrderBeforeAnythingRuns) {
  world.scenario(scenario_of(agno_world(agno)));
  // Consent is asked once the manifest gave the name and version.
  auto s = run("agno", Target::local(), Mode::InstallWithoutConsent);
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.error, text(kConsentRequired));
  EXPECT_EQ(s.name, agno.name);
  EXPECT_EQ(s.version, agno.version);
  EXPECT_FALSE(s.message);
  // The target is checked before the agent and the consent.
  s = run("autogpt", Target::ssh("localhost", "root", 22), Mode::InstallWithoutConsent);
  EXPECT_EQ(s.error, text(kTargetInvalid));
  EXPECT_EQ(s.name, "autogpt");
  EXPECT_EQ(s.version, "");
  EXPECT_EQ(s.target, Target::ssh("localhost", "root", 22));
  // A valid target comes back with its host lowercased, and only then is autogpt refused as an
  // agent.
  s = run("autogpt", Target::ssh("Build.Example.COM", "root", 22), Mode::Install);
  EXPECT_EQ(s.error, text(kAgentNotAllowed));
  EXPECT_EQ(s.target, Target::ssh("build.example.com", "root", 22));
  s = run("agno", Target::local(), Mode::Status, fast_options(), std::nullopt);
  EXPECT_EQ(s.error, text(kBundleUnavailable));
  EXPECT_EQ(s.name, "agno");
  // None of these refusals ran a process or wrote to the cache.
  EXPECT_TRUE(world.calls().empty());
  EXPECT_EQ(inner->cached_count(), 0u);
}

TEST_F(AgentEnvOps, APresentVerifiedImageIsLeftAsItIs) {
  auto rules = concat({endpoint_rules(), {platform_rule("linux/amd64"), listing_rule(build_row(agno, kId1) + "\n")},
                       inspect_rules(agno, kId1, metadata(kId1, "amd64", labels_of(agno)))});
  world.scenario(scenario_of(rules));
  auto s = run("agno", Target::local(), Mode::Install);
  EXPECT_EQ(s.status, "installed");
  EXPECT_EQ(s.image_id, kId1);
  EXPECT_EQ(s.message, text(kInstalledMessage));

  // A pulled image, listed and digested with or without Docker Hub's name in front.
  for (const std::string prefix : {"", "dhub.test/"}) {
    const std::string row = image_row(prefix + "nousresearch/hermes-agent", "<none>", digest_of(hermes), kId2);
    const Json digests = {"other/image@" + digest_of(hermes), prefix + "nousresearch/hermes-agent@" + digest_of(hermes)};
    world.scenario(scenario_of(concat({endpoint_rules(),
                                       {platform_rule("linux/amd64"), listing_rule(row + "\n")},
                                       inspect_rules(hermes, kId2, metadata(kId2, "amd64", {{"x", "y"}}, digests))})));
    s = run("hermes-agent", Target::local(), Mode::Install);
    EXPECT_EQ(s.status, "installed") << prefix << " " << s.error.value_or("");
    EXPECT_EQ(s.image_id, kId2);
  }
  EXPECT_TRUE(mutations().empty());
  EXPECT_FALSE(inner->blocked());
}

TEST_F(AgentEnvOps, Aarch64IsArm64AndOnlyLinuxOnAmd64OrArm64Serves) {
  // The engine reports aarch64 and the images report arm64. The install still succeeds, with the
  // build run for linux/arm64.
  world.scenario(scenario_of(agno_world(agno, "linux/aarch64", "arm64")));
  auto s = run("agno", Target::local(), Mode::Install);
  EXPECT_EQ(s.status, "installed") << s.error.value_or("");
  ASSERT_EQ(mutations().size(), 1u);
  // Index 5 of the build argv is the value after --platform.
  EXPECT_EQ(mutations()[0][5], "linux/arm64");

  // x86_64 is accepted as amd64: the answer is not_installed rather than an engine error.
  world.scenario(scenario_of(agno_world(agno, "linux/x86_64")));
  EXPECT_EQ(run("agno", Target::local(), Mode::Status).status, "not_installed");

  // Other systems, 32-bit or variant platforms and an empty string all fail with
  // kEngineUnsupported.
  for (const char* engine : {"windows/amd64", "linux/386", "linux/arm", "darwin/arm64", "linux/amd64/v2", ""}) {
    world.scenario(scenario_of(agno_world(agno, engine)));
    s = run("agno", Target::local(), Mode::Install);
    EXPECT_EQ(s.error, text(kEngineUnsupported)) << engine;
  }

  // An engine the manifest does not list for the agent.
  TempDir copy;
  // A copy of the bundle whose manifest lists only linux/amd64 for agno. On an arm64 engine,
  // install stops with kPlatformNotInManifest, and the build from the start of this test stays the
  // only mutation.
  fs::copy(bundle(), copy.path() / "agent-environments", fs::copy_options::recursive);
  Json m = bundle_manifest();
  for (Json& a : m["agents"])
    if (a["id"] == "agno") a["platforms"] = {"linux/amd64"};
  write_file(copy.path() / "agent-environments" / "manifest.json", m.dump());
  world.scenario(scenario_of(agno_world(agno, "linux/arm64", "arm64")));
  s = run("agno", Target::local(), Mode::Install, fast_options(), copy.path());
  EXPECT_EQ(s.error, text(kPlatformNotInManifest));
  EXPECT_EQ(mutations().size(), 1u);
}

TEST_F(AgentEnvOps, TheListingNamesOneImmutableIdAtMost) {
  const std::string row1 = build_row(agno, kId1);
  const std::string other = image_row("norva-agent-agno", "0.9", "<none>", "sha256:short");
  struct Case {
    std::string rows;
    std::string status;
    std::string_view error;
  };
  // Two rows with different ids are a mismatch. Repeated identical rows with CRLF and blank lines
  // count as one id. A row for another tag is ignored. An id in uppercase hex is not taken as
  // immutable. A non-JSON line, an object with only three fields, or a JSON array make the rows
  // invalid.
  const Case cases[] = {
      {row1 + "\n" + build_row(agno, kId2) + "\n", "error", kImageMismatch},
      {row1 + "\r\n\n   \n" + row1 + "\r\n", "installed", ""},
      {other + "\n", "not_installed", ""},
      {build_row(agno, "sha256:" + std::string(64, 'A')) + "\n", "error", kImageIdMutable},
      {row1 + "\nnot json\n", "error", kImageRowsInvalid},
      {R"({"Repository":"norva-agent-agno","Digest":"<none>","ID":"x"})" "\n", "error", kImageRowsInvalid},
      {"[]\n", "error", kImageRowsInvalid},
  };
  for (const Case& c : cases) {
    world.scenario(scenario_of(concat({endpoint_rules(), {platform_rule("linux/amd64"), listing_rule(c.rows)},
                                       inspect_rules(agno, kId1, metadata(kId1, "amd64", labels_of(agno)))})));
    const auto s = run("agno", Target::local(), Mode::Status);
    EXPECT_EQ(s.status, c.status) << c.rows;
    EXPECT_EQ(s.error.value_or(""), c.error) << c.rows;
  }
}

TEST_F(AgentEnvOps, AnImageThatIsNotProvablyOursIsNeverReplaced) {
  Json no_revision = labels_of(agno);
  no_revision.erase("ai.norva.revision");
  Json old_version = labels_of(agno);
  old_version["ai.norva.version"] = "0.1.0";
  Json foreign = labels_of(agno);
  foreign["ai.norva.agent-id"] = "pi";
  struct Case {
    const char* what;
    std::string answer;  // empty: the inspection fails
    std::string_view error;
  };
  // Any difference in labels, revision, version, agent, architecture, system or id gives
  // kImageMismatch. Unparseable JSON or a non-text label gives kImageMetadataInvalid. A failing
  // inspection reports the local target as unavailable. A build rule exists, but mutations stays
  // empty, so none of these is rebuilt.
  const Case cases[] = {
      {"built by hand without labels", metadata(kId1, "amd64", nullptr), kImageMismatch},
      {"labels of someone else", metadata(kId1, "amd64", {{"maintainer", "me"}}), kImageMismatch},
      {"no revision", metadata(kId1, "amd64", no_revision), kImageMismatch},
      {"older version", metadata(kId1, "amd64", old_version), kImageMismatch},
      {"another agent", metadata(kId1, "amd64", foreign), kImageMismatch},
      {"another architecture", metadata(kId1, "arm64", labels_of(agno)), kImageMismatch},
      {"another system", metadata(kId1, "amd64", labels_of(agno), nullptr, "windows"), kImageMismatch},
      {"another id", metadata(kId2, "amd64", labels_of(agno)), kImageMismatch},
      {"unreadable", "{\"id\":", kImageMetadataInvalid},
      {"labels not text", metadata(kId1, "amd64", {{"ai.norva.agent-id", 1}}), kImageMetadataInvalid},
      {"inspection fails", "", kLocalUnavailable},
  };
  for (const Case& c : cases) {
    auto rules = concat({endpoint_rules(), {platform_rule("linux/amd64"), listing_rule(build_row(agno, kId1) + "\n"),
                                            rule(on_host({"build", "**"}))}});
    // With an empty answer no inspect rule is added, so the inspection finds no match and fails.
    if (!c.answer.empty()) rules = concat({rules, inspect_rules(agno, kId1, c.answer)});
    world.scenario(scenario_of(rules));
    const auto s = run("agno", Target::local(), Mode::Install);
    EXPECT_EQ(s.status, "error") << c.what;
    EXPECT_EQ(s.error.value_or(""), c.error) << c.what;
  }
  // Pulled images are proven by their digest.
  for (const Json& digests : {Json(nullptr), Json::array({"nousresearch/hermes-agent@sha256:" + std::string(64, '0')})}) {
    world.scenario(scenario_of(concat(
        {endpoint_rules(),
         {platform_rule("linux/amd64"),
          listing_rule(image_row("nousresearch/hermes-agent", "<none>", digest_of(hermes), kId2) + "\n")},
         inspect_rules(hermes, kId2, metadata(kId2, "amd64", nullptr, digests))})));
    EXPECT_EQ(run("hermes-agent", Target::local(), Mode::Install).error, text(kImageMismatch)) << digests.dump();
  }
  EXPECT_TRUE(mutations().empty());
  EXPECT_FALSE(inner->blocked());
}

TEST_F(AgentEnvOps, ReadOnlyFailuresNameTheTarget) {
  // After the endpoint check, a failing query reports the target that failed: local or ssh.
  world.scenario(scenario_of(endpoint_rules()));  // every later query fails
  EXPECT_EQ(run("agno", Target::local(), Mode::Status).error, text(kLocalUnavailable));
  EXPECT_EQ(run("agno", Target::ssh("build.example.com", "deploy", 22), Mode::Status).error, text(kSshUnavailable));

  // One byte over the limit makes the listing query fail as unavailable.
  world.scenario(scenario_of(concat({endpoint_rules(), {platform_rule("linux/amd64"), rule(on_host(kListArgs), {{"flood", 1048577}})}})));
  EXPECT_EQ(run("agno", Target::local(), Mode::Status).error, text(kLocalUnavailable));
  // Exactly 1 MiB is read in full (and is no listing).
  world.scenario(scenario_of(concat({endpoint_rules(), {platform_rule("linux/amd64"), rule(on_host(kListArgs), {{"flood", 1048576}})}})));
  EXPECT_EQ(run("agno", Target::local(), Mode::Status).error, text(kImageRowsInvalid));
  // None of these read-only failures set the block.
  EXPECT_FALSE(inner->blocked());
}

TEST_F(AgentEnvOps, AFailedPullBlocksEveryLaterInstallButNotStatus) {
  world.scenario(scenario_of(concat({endpoint_rules(),
                                     {platform_rule("linux/amd64"), listing_rule(""),
                                      rule(on_host({"pull", "**"}), {{"exit", 1}})}})));
  // The pull fails, so its effect on the host is unknown. The answer is kOutcomeUncertain with the
  // installing message, and inner is blocked.
  auto s = run("hermes-agent", Target::local(), Mode::Install);
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.error, text(kOutcomeUncertain));
  EXPECT_EQ(s.message, text(kInstallingMessage));
  ASSERT_EQ(mutations().size(), 1u);
  // The pull takes the platform from the engine and the full image reference from the manifest.
  EXPECT_EQ(mutations()[0], (std::vector<std::string>{"pull", "--platform", "linux/amd64", hermes.install.image}));
  EXPECT_TRUE(inner->blocked());

  world.clear_calls();
  // Once blocked, installs of any agent on any target are refused at once, without a single call.
  // Status still works.
  for (const Target& t : {Target::local(), Target::ssh("other.example.com", "deploy", 22)}) {
    s = run("agno", t, Mode::Install);
    EXPECT_EQ(s.error, text(kOutcomeUncertain));
    EXPECT_EQ(s.name, agno.name);
  }
  EXPECT_TRUE(world.calls().empty());
  EXPECT_EQ(run("agno", Target::local(), Mode::Status).status, "not_installed");
}

TEST_F(AgentEnvOps, AnInstallThatTimesOutOrCannotBeVerifiedBlocks) {
  auto slow = agno_world(agno);
  // The build fake now sleeps 10 s, while install_timeout is 300 ms. The build is cut off, its
  // outcome is uncertain, and the block is set.
  slow.insert(slow.begin() + 3, rule(on_host({"build", "**"}), {{"delay_ms", 10000}}));
  world.scenario(scenario_of(slow));
  Options quick = fast_options();
  quick.install_timeout = std::chrono::milliseconds(300);
  auto s = run("agno", Target::local(), Mode::Install, quick);
  EXPECT_EQ(s.error, text(kOutcomeUncertain));
  EXPECT_TRUE(inner->blocked());

  // A fresh inner clears the block. The build succeeds but the listing stays empty, so the result
  // cannot be verified: kNotVerified, and the block is set again.
  inner = std::make_shared<Inner>();
  world.scenario(scenario_of(concat({endpoint_rules(), {platform_rule("linux/amd64"), listing_rule(""),
                                                        rule(on_host({"build", "**"}))}})));
  s = run("agno", Target::local(), Mode::Install);
  EXPECT_EQ(s.error, text(kNotVerified));
  EXPECT_TRUE(inner->blocked());

  // Failing before the command ran changes nothing.
  inner = std::make_shared<Inner>();
  TempDir copy;
  fs::copy(bundle(), copy.path() / "agent-environments", fs::copy_options::recursive);
  // Without requirements.txt, the archive step fails before any build runs, so nothing is blocked.
  fs::remove(copy.path() / "agent-environments" / "agno" / "requirements.txt");
  world.scenario(scenario_of(agno_world(agno)));
  s = run("agno", Target::local(), Mode::Install, fast_options(), copy.path());
  EXPECT_EQ(s.error, text(kFileMissing));
  EXPECT_FALSE(inner->blocked());
}

TEST_F(AgentEnvOps, LocalInstallsPassTheProcessWideDockerGateAndSshOnesDoNot) {
  // The threadsafe style starts the child by re-running the test binary rather than with a bare
  // fork, so the process-wide gate starts out open in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Blocking Docker mutations is for the whole process: look at it in a child.
  const auto child = [&] {
    world.scenario(scenario_of(concat({agno_world(agno), {rule({"slow"}, {{"delay_ms", 10000}})}})));
    docker::Invocation slow{"docker", {"slow"}, process::Environment::inherited()};
    // A mutation through the process-wide gate times out at 200 ms and comes back as
    // kBlockedMessage. Later local mutations see the same refusal.
    auto r = docker::docker_mutations().execute(slow, std::chrono::milliseconds(200), false, "m", true);
    // Each exit code marks which check failed in the child: 2, 3 or 4.
    if (r || r.error() != docker::kBlockedMessage) std::_Exit(2);
    auto s = run("agno", Target::local(), Mode::Install);
    // The local install is refused by the gate without a build, and that refusal does not set
    // inner's own block.
    if (s.error != text(docker::kBlockedMessage) || inner->blocked() || !mutations().empty()) std::_Exit(3);
    // The ssh install does not pass through the gate, so it builds and succeeds: one mutation.
    s = run("agno", Target::ssh("build.example.com", "deploy", 22), Mode::Install);
    if (s.status != "installed" || mutations().size() != 1) std::_Exit(4);
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// --- one operation at a time -----------------------------------------------------------------------

struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  // Marks entry and wakes wait_entered, then holds the caller until release. Once open is set, any
  // later arrival passes straight through.
  void arrive() {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  // Waits up to 60 seconds and returns false on timeout, so a failed assertion ends the test
  // instead of hanging.
  bool wait_entered() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

// The real runner, held at the pull or build until the test lets it go.
class GatedCli final : public Cli {
 public:
  // Wraps a real NativeCli and shares one Gate with the test.
  GatedCli(const CliOptions& options, std::shared_ptr<Gate> gate) : real_(options), gate_(std::move(gate)) {}
  Status connect(const Target& t) override { return real_.connect(t); }
  Result<std::string> docker(const std::vector<std::string>& args, Millis timeout,
                             const std::optional<std::string>& input, bool capture) override {
    // Only build and pull stop at the gate, so the operation stays in progress after its checks
    // and before the mutation.
    if (args[0] == "build" || args[0] == "pull") gate_->arrive();
    return real_.docker(args, timeout, input, capture);
  }
  Result<std::string> archive(const fs::path& root, std::string_view context) override {
    return real_.archive(root, context);
  }

 private:
  NativeCli real_;
  std::shared_ptr<Gate> gate_;
};

TEST_F(AgentEnvOps, WhileOneOperationRunsOthersGetBusyAnswersAndTheSamePairSeesProgress) {
  // Hermes is present throughout; agno appears with the build.
  world.scenario(scenario_of(concat(
      {endpoint_rules(),
       {platform_rule("linux/amd64"), listing_rule(hermes_row(hermes) + "\n" + build_row(agno, kId1) + "\n", {"built"}),
        listing_rule(hermes_row(hermes) + "\n", {"!built"}), rule(on_host({"build", "**"}), {{"set", {"built"}}})},
       inspect_rules(agno, kId1, metadata(kId1, "amd64", labels_of(agno)), {"built"}), hermes_inspections(hermes)})));
  // Runs first so that the cache holds hermes' status, which the busy answer later reports.
  const auto hermes_seen = run("hermes-agent", Target::local(), Mode::Status);
  ASSERT_EQ(hermes_seen.status, "installed");

  auto gate = std::make_shared<Gate>();
  Options gated = fast_options();
  // make_cli puts the GatedCli in place only for the install run. The other runs use the default
  // runner.
  gated.make_cli = [gate](const CliOptions& o) { return std::make_unique<GatedCli>(o, gate); };
  // The install runs on its own thread and stops at the gate.
  auto install = std::async(std::launch::async, [&] { return run("agno", Target::local(), Mode::Install, gated); });
  // Declared after the future: a failed assertion must not leave it waiting forever.
  struct Release {
    std::shared_ptr<Gate> gate;
    ~Release() { gate->release(); }
  } release_on_exit{gate};
  // Once the install has entered the gate, it is the current operation.
  ASSERT_TRUE(gate->wait_entered());
  // Every answer below must come from memory: the call count is compared at the end.
  const size_t calls_before = world.calls().size();

  // Status for the same pair reports progress: installing, busy, and equal to inner's current
  // status.
  auto s = run("agno", Target::local(), Mode::Status);
  EXPECT_EQ(s.status, "installing");
  EXPECT_TRUE(s.busy);
  EXPECT_EQ(s.message, text(kInstallingMessage));
  EXPECT_FALSE(s.error);
  EXPECT_EQ(inner->current(), s);

  s = run("agno", Target::local(), Mode::Install);
  EXPECT_EQ(s.status, "busy");
  EXPECT_EQ(s.message, text(kBusy));

  // Another pair with a cached status answers busy, but keeps the installed flag and image id it
  // had last.
  s = run("hermes-agent", Target::local(), Mode::Status);
  EXPECT_EQ(s.status, "busy");
  EXPECT_TRUE(s.busy);
  EXPECT_TRUE(s.installed);  // the last known status of that pair
  EXPECT_EQ(s.image_id, kId2);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.message, text(kBusy));

  // Pairs without a cached status answer busy with the manifest name and installed false.
  for (const auto& [id, target] : {std::pair{std::string("pi"), Target::local()},
                                   std::pair{std::string("agno"), Target::ssh("build.example.com", "deploy", 22)}}) {
    s = run(id, target, Mode::Status);
    EXPECT_EQ(s.status, "busy") << id;
    EXPECT_EQ(s.name, agent(id).name);
    EXPECT_FALSE(s.installed);
    EXPECT_EQ(s.message, text(kBusy));
  }
  // Refusals after validation still come first.
  EXPECT_EQ(run("pi", Target::local(), Mode::InstallWithoutConsent).error, text(kConsentRequired));
  // No busy or refused run reached the fakes.
  EXPECT_EQ(world.calls().size(), calls_before);

  gate->release();
  // After release, the install completes. The current operation is cleared, and the cache holds
  // the final status.
  s = install.get();
  EXPECT_EQ(s.status, "installed");
  EXPECT_FALSE(s.busy);
  EXPECT_FALSE(inner->current());
  EXPECT_EQ(inner->cached("agno", Target::local()), s);
  EXPECT_EQ(run("agno", Target::local(), Mode::Status).status, "installed");
}

// Answers from memory; build and pull end the worker abnormally.
class StubCli final : public Cli {
 public:
  explicit StubCli(bool throw_on_connect) : throw_on_connect_(throw_on_connect) {}
  // With the flag set, the worker throws before any mutation can happen.
  Status connect(const Target&) override {
    if (throw_on_connect_) throw std::runtime_error("lost");
    return {};
  }
  Result<std::string> docker(const std::vector<std::string>& args, Millis, const std::optional<std::string>&,
                             bool) override {
    // info answers a platform and image answers an empty listing. Every other command, including
    // build and pull, throws.
    if (args[0] == "info") return std::string("linux/amd64\n");
    if (args[0] == "image") return std::string();
    throw std::runtime_error("lost");
  }
  // The archive always succeeds with fixed bytes, so an install gets as far as the build.
  Result<std::string> archive(const fs::path&, std::string_view) override { return std::string("tar"); }

 private:
  bool throw_on_connect_;
};

Options stub(bool throw_on_connect = false) {
  Options o = fast_options();
  // Builds a StubCli for each run through make_cli.
  o.make_cli = [throw_on_connect](const CliOptions&) { return std::make_unique<StubCli>(throw_on_connect); };
  return o;
}

TEST_F(AgentEnvOps, AWorkerThatEndsAbnormallyIsAnErrorRecordAndBlocksOnlyAfterAMutation) {
  // An exception in connect gives kInterrupted with an empty version. It leaves no current
  // operation and sets no block.
  auto s = run("agno", Target::local(), Mode::Install, stub(true));
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.error, text(kInterrupted));
  EXPECT_EQ(s.name, "agno");
  EXPECT_EQ(s.version, "");
  EXPECT_FALSE(inner->current());
  EXPECT_FALSE(inner->blocked());

  // Here the exception comes during the build, so the outcome is unknown and the block is set.
  // Later installs are refused as uncertain, while status still answers.
  s = run("agno", Target::local(), Mode::Install, stub());
  EXPECT_EQ(s.error, text(kInterrupted));
  EXPECT_FALSE(inner->current());
  EXPECT_TRUE(inner->blocked());
  EXPECT_EQ(run("pi", Target::local(), Mode::Install, stub()).error, text(kOutcomeUncertain));
  EXPECT_EQ(run("pi", Target::local(), Mode::Status, stub()).status, "not_installed");
}

TEST_F(AgentEnvOps, TheStatusCacheKeepsAtMost64Pairs) {
  // Ports 1 to 64 give 64 distinct pairs, filling the cache.
  for (std::uint16_t port = 1; port <= 64; ++port)
    ASSERT_EQ(run("agno", Target::ssh("build.example.com", "deploy", port), Mode::Status, stub()).status,
              "not_installed");
  EXPECT_EQ(inner->cached_count(), 64u);
  // Running an already cached pair with the cache full leaves only that pair: the count drops from
  // 64 to 1.
  run("agno", Target::ssh("build.example.com", "deploy", 1), Mode::Status, stub());
  EXPECT_EQ(inner->cached_count(), 1u);
  EXPECT_TRUE(inner->cached("agno", Target::ssh("build.example.com", "deploy", 1)));
}

}  // namespace
}  // namespace norva::agent_environments
