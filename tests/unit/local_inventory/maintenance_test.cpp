// Removal and rebuild of our images: the locks, ownership before and after,
// the scan of every container, and nothing forced.
#include <gtest/gtest.h>

#include <algorithm>

#include "local_apps/local_app.hpp"
#include "local_inventory/inventory.hpp"
#include "speech/state.hpp"
#include "support/paths.hpp"
#include "unit/local_inventory/inventory_scene.hpp"

namespace norva::local_inventory {
namespace {

using namespace test::inventory_scene;
using test::endpoint_rules;
using test::FakeWorld;
using test::scenario_of;
using test::ScopedEnv;

// Compared as a std::string with the errors of the maintenance calls.
const std::string kMetadata(docker::kMetadataUnverifiable);

std::vector<Json> with_endpoint(std::vector<Json> rules) {
  std::vector<Json> all = endpoint_rules();
  all.insert(all.end(), rules.begin(), rules.end());
  return all;
}

// The expected removal has "--no-prune" and no force flag; a call with any other arguments would
// not match this rule.
Json rm_rule(const std::string& id, Json answer = Json::object()) {
  return on_host({"image", "rm", "--no-prune", id}, std::move(answer));
}
Json image_of_container(const std::string& container, const std::string& image) {
  // Docker prints the image id as a JSON string, hence the added quotes.
  return on_host({"container", "inspect", "--format", "{{json .Image}}", container}, out("\"" + image + "\"\n"));
}

bool removed_anything(const std::vector<test::FakeCall>& calls) {
  // True if "rm" appears anywhere in a recorded argv, with or without the host pair.
  return std::any_of(calls.begin(), calls.end(), [](const test::FakeCall& c) {
    return std::find(c.argv.begin(), c.argv.end(), "rm") != c.argv.end();
  });
}

struct Fixture {
  ScopedEnv env;
  FakeWorld world{std::vector<std::string>{"docker"}};
  docker::DockerMutations guard;
  // app and speech take the guard declared above by reference, so it is constructed first and all
  // three share one mutation guard.
  local_apps::LocalApplicationState app{local_apps::LocalAppOptions{}, guard};
  speech::SpeechState speech{speech::SpeechOptions{}, guard};
};

TEST(ImageRemove, UnusedOwnedImageIsRemovedWithoutForceAfterEveryContainerWasChecked) {
  Fixture f;
  const Image img = piper_image('a');
  f.world.scenario(scenario_of(with_endpoint({img.inspect_rule(), container_ids({cid('1'), cid('2')}),
                                              image_of_container(cid('1'), iid('b')),
                                              image_of_container(cid('2'), iid('c')), rm_rule(img.id)})));
  // Removing an owned, unused image must succeed.
  auto r = remove_image(f.app, f.speech, img.id, {}, f.guard);
  ASSERT_TRUE(r) << r.error();
  // Expected order: inspect the image, list every container, inspect each container's image,
  // inspect the image again to recheck ownership, and only then remove; the format is taken from
  // the first recorded call instead of being restated.
  const std::vector<std::vector<std::string>> want = {
      {"image", "inspect", "--format", host_calls(f.world.calls())[0][3], img.id},
      {"container", "ls", "--all", "--quiet", "--no-trunc"},
      {"container", "inspect", "--format", "{{json .Image}}", cid('1')},
      {"container", "inspect", "--format", "{{json .Image}}", cid('2')},
      {"image", "inspect", "--format", host_calls(f.world.calls())[0][3], img.id},
      {"image", "rm", "--no-prune", img.id},
  };
  auto calls = host_calls(f.world.calls());
  // The container inspections may overlap; compare them as a set.
  std::sort(calls.begin() + 2, calls.begin() + 4);
  EXPECT_EQ(calls, want);
  // The locks are free again.
  EXPECT_TRUE(f.app.try_operation());
  EXPECT_TRUE(f.speech.try_operations());
}

TEST(ImageRemove, RefusalsLeaveEverythingInPlace) {
  const Image img = piper_image('a');
  const Image foreign{iid('a'), {"norva-speech:local", "other:1"}, nullptr, nullptr, nullptr};
  const Image conflicting{iid('a'), {"norva-video-sales-agent:local"}, nullptr, "video-sales-agent", "piper"};
  struct Case {
    const char* name;
    std::vector<Json> rules;
    std::string error;
  };
  // "used only by a stopped container" shows that any container using the image blocks removal;
  // "tagged elsewhere meanwhile" answers ours once ("times":1), then the foreign tags on the
  // recheck.
  const Case cases[] = {
      {"used only by a stopped container",
       {img.inspect_rule(), container_ids({cid('1'), cid('2')}), image_of_container(cid('1'), iid('b')),
        image_of_container(cid('2'), img.id)},
       std::string(kImageReferenced)},
      {"a foreign tag beside ours", {foreign.inspect_rule()}, std::string(kImageReadOnly)},
      {"conflicting labels", {conflicting.inspect_rule()}, std::string(kImageReadOnly)},
      {"image gone", {img.inspect_rule({{"exit", 1}})},
       "Ispezione immagine Docker fallita; nessuna modifica eseguita."},
      {"container image unreadable",
       {img.inspect_rule(), container_ids({cid('1')}),
        on_host({"container", "inspect", "--format", "{{json .Image}}", cid('1')}, out("sha256:abc\n"))},
       kMetadata},
      {"container id short", {img.inspect_rule(), container_ids({cid('1').substr(0, 12)})}, kMetadata},
      {"tagged elsewhere meanwhile",
       {img.inspect_rule({{"stdout", img.metadata().dump()}, {"times", 1}}), foreign.inspect_rule(),
        container_ids({})},
       std::string(kImageReadOnly)},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::vector<Json> rules = c.rules;
    // A removal rule that would succeed is added, so removed_anything shows whether a refusal
    // stopped before rm.
    rules.push_back(rm_rule(img.id));
    f.world.scenario(scenario_of(with_endpoint(rules)));
    auto r = remove_image(f.app, f.speech, img.id, {}, f.guard);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_FALSE(removed_anything(f.world.calls())) << c.name;
  }

  // Docker itself refuses (still tagged elsewhere, used meanwhile).
  Fixture f;
  // Checks pass but docker rm exits 1, which maps to kRemoveRefused.
  f.world.scenario(scenario_of(with_endpoint({img.inspect_rule(), container_ids({}), rm_rule(img.id, {{"exit", 1}})})));
  EXPECT_EQ(remove_image(f.app, f.speech, img.id, {}, f.guard).error(), kRemoveRefused);
}

TEST(ImageMaintenance, BusyLocksAndBlockedMutationsRefuseBeforeAnyDockerCall) {
  Fixture f;
  const Image img = piper_image('a');
  f.world.scenario(scenario_of(with_endpoint({img.inspect_rule(), container_ids({}), rm_rule(img.id)})));
  {
    auto held = f.app.try_operation();
    // While the app lock is held, removal and update both fail with the app's busy message.
    ASSERT_TRUE(held);
    EXPECT_EQ(remove_image(f.app, f.speech, img.id, {}, f.guard).error(), local_apps::kMaintenanceBusy);
    EXPECT_EQ(update_image(f.app, f.speech, std::nullopt, "piper", {}, f.guard).error(),
              local_apps::kMaintenanceBusy);
  }
  {
    // A speech container starting holds its backend's lock.
    auto held = f.speech.backend(speech::Backend::Qwen3Tts).try_operation();
    // Holding the Qwen3Tts lock blocks the piper image removal and the video-sales-agent update
    // too, so any speech backend lock blocks maintenance.
    ASSERT_TRUE(held);
    EXPECT_EQ(remove_image(f.app, f.speech, img.id, {}, f.guard).error(), speech::kMaintenanceBusy);
    EXPECT_EQ(update_image(f.app, f.speech, std::nullopt, "video-sales-agent", {}, f.guard).error(),
              speech::kMaintenanceBusy);
    // What was taken first was given back.
    EXPECT_TRUE(f.app.try_operation());
  }
  // None of the busy refusals reached docker.
  EXPECT_TRUE(f.world.calls().empty());
  // An upper-case id and a backend outside the three allowed are refused before any docker call.
  EXPECT_EQ(remove_image(f.app, f.speech, "sha256:" + std::string(64, 'A'), {}, f.guard).error(), kImageIdRequired);
  EXPECT_EQ(update_image(f.app, f.speech, std::nullopt, "kokoro", {}, f.guard).error(),
            "Backend non consentito: video-sales-agent, piper o qwen3_tts.");
  EXPECT_TRUE(f.world.calls().empty());

  // A build whose outcome is unknown blocks both for the rest of the process.
  f.world.scenario(scenario_of({test::rule({"build"}, {{"delay_ms", 3000}})}));
  // A build given 200 ms against a 3000 ms fake delay ends with an unknown outcome and
  // kBlockedMessage.
  docker::Invocation build = docker::docker_cli();
  build.args = {"build"};
  EXPECT_EQ(f.guard.execute(build, std::chrono::milliseconds(200), false, "x", true).error(), docker::kBlockedMessage);
  // Clears the log so the check below covers only the maintenance calls.
  f.world.clear_calls();
  EXPECT_EQ(remove_image(f.app, f.speech, img.id, {}, f.guard).error(), docker::kBlockedMessage);
  EXPECT_EQ(update_image(f.app, f.speech, std::nullopt, "piper", {}, f.guard).error(), docker::kBlockedMessage);
  EXPECT_TRUE(f.world.calls().empty());
}

// Our image under `ref` appears once the build set the flag "built".
std::vector<Json> rebuilt(const Image& img, const std::string& ref) {
  // Until the build sets "built", the reference listing is empty; afterwards it reports img.id,
  // which inspect_rule then describes.
  return {
      on_host({"image", "ls", "--no-trunc", "--quiet", "--filter", "reference=" + ref},
              {{"stdout", img.id + "\n"}, {"when", {"built"}}}),
      on_host({"image", "ls", "--no-trunc", "--quiet", "--filter", "reference=" + ref}, out("")),
      on_host({"build", "**"}, {{"set", {"built"}}}),
      img.inspect_rule(),
  };
}

TEST(ImageUpdate, RebuildsWithPullAndAnswersTheNewEntry) {
  const auto resources = test::source_dir() / "resources";
  struct Case {
    std::string backend;
    Image img;
    std::string ref;
  };
  const Case cases[] = {
      {"video-sales-agent",
       Image{iid('7'), {"norva-video-sales-agent:local"}, "video-sales-agent", "video-sales-agent", nullptr},
       "norva-video-sales-agent:local"},
      {"piper", piper_image('8'), "norva-speech:local"},
      {"qwen3_tts", Image{iid('9'), {"norva-qwen-tts:local"}, "qwen3_tts", nullptr, "qwen3_tts"},
       "norva-qwen-tts:local"},
  };
  for (const Case& c : cases) {
    Fixture f;
    // A container using the new image, so the returned entry has in_use true.
    Container user{cid('1'), "/u", c.img.id, "busybox:latest", nullptr, nullptr, true, ""};
    std::vector<Json> rules = rebuilt(c.img, c.ref);
    rules.push_back(container_rows({{user.id, ""}}));
    rules.push_back(user.inspect_rule());
    f.world.scenario(scenario_of(with_endpoint(rules)));
    // The resources directory is passed in as the build's source.
    auto r = update_image(f.app, f.speech, resources, c.backend, {}, f.guard);
    ASSERT_TRUE(r) << c.backend << ": " << r.error();
    // The answer is the rebuilt image's entry, owned and tagged with the requested backend.
    EXPECT_EQ(docker::to_json(*r), (Json{{"id", c.img.id}, {"tags", c.img.tags}, {"size_bytes", 1000}, {"in_use", true},
                                         {"managed", true}, {"backend", c.backend}}))
        << c.backend;
    const auto calls = host_calls(f.world.calls());
    auto build = std::find_if(calls.begin(), calls.end(), [](const auto& a) { return a[0] == "build"; });
    ASSERT_NE(build, calls.end()) << c.backend;
    // The build must pull fresh base images and tag the backend's reference.
    EXPECT_NE(std::find(build->begin(), build->end(), "--pull"), build->end()) << c.backend;
    EXPECT_NE(std::find(build->begin(), build->end(), c.ref), build->end()) << c.backend;
    // Updating never removes an image.
    EXPECT_FALSE(removed_anything(f.world.calls()));
  }
}

TEST(ImageUpdate, ForeignImageNoImageAfterBuildOrAChangedImageFail) {
  const auto resources = test::source_dir() / "resources";
  const Image foreign{iid('8'), {"norva-speech:local", "their:tag"}};
  const Image ours = piper_image('8');
  const Image changed{iid('8'), {"norva-speech:local"}, "piper", "video-sales-agent", "piper"};
  const std::string ls_ref = "reference=norva-speech:local";
  struct Case {
    const char* name;
    std::vector<Json> rules;
    std::string error;
    bool builds;
  };
  // The foreign image fails before any build; "no image after the build" keeps the listing empty;
  // a failed build's message is not checked; "labels changed after the check" answers ours once,
  // then conflicting labels after the build.
  const Case cases[] = {
      {"a foreign image under our tag",
       {on_host({"image", "ls", "--no-trunc", "--quiet", "--filter", ls_ref}, out(foreign.id + "\n")),
        foreign.inspect_rule(), on_host({"build", "**"})},
       std::string(docker::kReadOnlyImage), false},
      {"no image after the build",
       {on_host({"image", "ls", "--no-trunc", "--quiet", "--filter", ls_ref}, out("")), on_host({"build", "**"})},
       std::string(kNoImageAfterBuild), true},
      {"the build fails",
       {on_host({"image", "ls", "--no-trunc", "--quiet", "--filter", ls_ref}, out("")),
        on_host({"build", "**"}, {{"exit", 1}})},
       "", true},
      {"labels changed after the check",
       {ours.inspect_rule({{"stdout", ours.metadata().dump()}, {"times", 1}}), changed.inspect_rule()},
       kMetadata, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::vector<Json> rules = c.rules;
    // The case's rules go ahead of the rebuild rules, so they answer the calls they match.
    for (auto& r : rebuilt(ours, "norva-speech:local")) rules.push_back(r);
    rules.push_back(container_rows({}));
    f.world.scenario(scenario_of(with_endpoint(rules)));
    auto r = update_image(f.app, f.speech, resources, "piper", {}, f.guard);
    ASSERT_FALSE(r) << c.name;
    // An empty expected error means only the failure itself is checked.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    const auto calls = host_calls(f.world.calls());
    // Whether a build was attempted must match the case.
    EXPECT_EQ(std::any_of(calls.begin(), calls.end(), [](const auto& a) { return a[0] == "build"; }), c.builds)
        << c.name;
  }
}

}  // namespace
}  // namespace norva::local_inventory
