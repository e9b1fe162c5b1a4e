// The Docker inventory against the fake docker: ownership of containers and
// images, order, limits, and the all-or-nothing rule.
#include <gtest/gtest.h>

#include <thread>

#include "docker/docker.hpp"
#include "local_inventory/inventory.hpp"
#include "unit/local_inventory/inventory_scene.hpp"

namespace norva::local_inventory {
namespace {

using namespace test::inventory_scene;
using test::endpoint_rules;
using test::FakeWorld;
using test::scenario_of;
using test::ScopedEnv;

// A std::string copy, so cases can compare it with inv.error directly.
const std::string kMetadata(docker::kMetadataUnverifiable);

// The endpoint rules come first so the endpoint-selection calls are answered; the test's own rules
// follow them.
std::vector<Json> with_endpoint(std::vector<Json> rules) {
  std::vector<Json> all = endpoint_rules();
  all.insert(all.end(), rules.begin(), rules.end());
  return all;
}

// Four containers listed out of order, two images.
struct Scene {
  // One leading slash is stripped in the expected name; with only the app label set it is managed
  // with backend "video-sales-agent".
  Container app{cid('b'), "/norva-video-sales-agent-local", iid('1'), "norva-video-sales-agent:local",
                "video-sales-agent", nullptr, true, "127.0.0.1:8765->8765/tcp"};
  // Both leading slashes are stripped ("norva-piper-local" is expected); only the speech label is
  // set and it is exited with empty ports.
  Container piper{cid('a'), "//norva-piper-local", iid('2'), "norva-speech:local", nullptr, "piper", false, ""};
  // With both labels set, the expected entry is unmanaged with a null backend.
  Container both{cid('d'), "/both", iid('2'), "x", "video-sales-agent", "piper", true, ""};
  // An empty app label and a "kokoro" speech label also give an unmanaged entry with a null
  // backend.
  Container other{cid('c'), "/db", iid('9'), "postgres:16", "", "kokoro", true, "0.0.0.0:5432->5432/tcp"};
  // Shares image id '2' with the piper and both containers, so it is expected with in_use true.
  Image ours = piper_image('2');
  // Our tag beside a foreign one and no labels: expected unmanaged, yet with backend "piper", and
  // size 5.
  Image foreign{iid('3'), {"norva-speech:local", "mine:1"}, nullptr, nullptr, nullptr, 5};

  std::vector<Json> rules() const {
    // Rows come as b, a, c, d but are expected sorted by id as a, b, c, d; the image listing
    // repeats foreign, and the expected images keep Docker's first-seen order (foreign, ours) with
    // the repeat dropped.
    return with_endpoint({mem_total("8217473024\n"),
                          container_rows({{app.id, app.ports}, {piper.id, ""}, {other.id, other.ports}, {both.id, ""}}),
                          app.inspect_rule(), piper.inspect_rule(), both.inspect_rule(), other.inspect_rule(),
                          image_ids({foreign.id, ours.id, foreign.id}), ours.inspect_rule(), foreign.inspect_rule()});
  }
};

TEST(DockerInventory, ContainersSortedAndOwnedByLabelsImagesInDockerOrder) {
  ScopedEnv env;
  FakeWorld world({"docker"});
  Scene s;
  world.scenario(scenario_of(s.rules()));
  const DockerInventory inv = docker_inventory();
  // The stream message prints the error text only when the assertion fails.
  ASSERT_FALSE(inv.error) << *inv.error;
  // disk_available_bytes is null at the Docker level; the memory value 8217473024 comes from
  // mem_total above.
  const Json want = Json::parse(R"({"available":true,"error":null,"ram_total_bytes":8217473024,
    "disk_available_bytes":null,"containers":[
    {"id":")" + cid('a') + R"(","name":"norva-piper-local","image_id":")" + iid('2') + R"(",
     "image_ref":"norva-speech:local","status":"exited","running":false,"managed":true,"backend":"piper","ports":""},
    {"id":")" + cid('b') + R"(","name":"norva-video-sales-agent-local","image_id":")" + iid('1') + R"(",
     "image_ref":"norva-video-sales-agent:local","status":"running","running":true,"managed":true,
     "backend":"video-sales-agent","ports":"127.0.0.1:8765->8765/tcp"},
    {"id":")" + cid('c') + R"(","name":"db","image_id":")" + iid('9') + R"(","image_ref":"postgres:16",
     "status":"running","running":true,"managed":false,"backend":null,"ports":"0.0.0.0:5432->5432/tcp"},
    {"id":")" + cid('d') + R"(","name":"both","image_id":")" + iid('2') + R"(","image_ref":"x",
     "status":"running","running":true,"managed":false,"backend":null,"ports":""}],
    "images":[
    {"id":")" + iid('3') + R"(","tags":["norva-speech:local","mine:1"],"size_bytes":5,"in_use":false,
     "managed":false,"backend":"piper"},
    {"id":")" + iid('2') + R"(","tags":["norva-speech:local"],"size_bytes":1000,"in_use":true,"managed":true,
     "backend":"piper"}]})");
  EXPECT_EQ(to_json(inv), want);

  // One inspection per container and per image, with the labels read through the shared expression.
  size_t container_inspections = 0;
  size_t image_inspections = 0;
  // After host_calls, c[1] is the action and c[3] the --format value of an inspection.
  for (const auto& c : host_calls(world.calls())) {
    if (c[0] == "container" && c[1] == "inspect") {
      ++container_inspections;
      // Both labels must be read through docker::label_expression, with "speech" as the last key
      // before the closing brace.
      EXPECT_NE(c[3].find(R"("app":)" + docker::label_expression(docker::kLabelLocalApplication)), std::string::npos);
      EXPECT_NE(c[3].find(R"(,"speech":)" + docker::label_expression(docker::kLabelLocalSpeech) + "}"),
                std::string::npos);
    }
    if (c[0] == "image" && c[1] == "inspect") ++image_inspections;
    // Every image call is either ls or inspect, so the inventory never changes images.
    EXPECT_TRUE(c[0] != "image" || c[1] == "ls" || c[1] == "inspect") << c[1];  // queries only
  }
  // Four containers and two distinct images: the repeated foreign id is inspected once.
  EXPECT_EQ(container_inspections, 4u);
  EXPECT_EQ(image_inspections, 2u);
}

TEST(DockerInventory, DockerNotRunningReportsTheEndpointMessage) {
  ScopedEnv env;
  FakeWorld world({"docker"});
  auto rules = endpoint_rules();
  // The fake now answers every endpoint call except the last one; the expected result is
  // unavailable with the endpoint message and empty lists.
  rules.pop_back();  // the daemon check fails
  world.scenario(scenario_of(rules));
  test::TempDir data;
  InventoryOptions options;
  options.host.platform = HostPlatform::Linux;
  // Host facts are reported even when Docker is unavailable: the OS comes from the options and
  // disk space from the data directory.
  const LocalInventory inv = local_inventory(data.path(), options);
  EXPECT_EQ(inv.host.os, "linux");
  EXPECT_TRUE(inv.host.disk_available_bytes);
  EXPECT_EQ(to_json(inv.docker),
            Json::parse(R"({"available":false,"error":"Daemon Docker locale non disponibile. Avviare Docker )"
                        R"(Desktop/Engine e verificare i permessi del socket.","ram_total_bytes":null,)"
                        R"("disk_available_bytes":null,"containers":[],"images":[]})"));

  // Without any docker client at all.
  FakeWorld nothing(std::vector<std::string>{});
  ::setenv("PATH", nothing.bin_dir().c_str(), 1);
  // With PATH reduced to an empty bin directory, the error is kCliNotFound.
  EXPECT_EQ(docker_inventory().error, std::string(docker::kCliNotFound));
}

TEST(DockerInventory, AnyInconsistencyEmptiesBothLists) {
  Scene s;
  const std::string format_invalid = "Formato metadati immagine Docker non valido.";
  std::string many;
  // Builds 257 distinct lower-case ids with "%064x"; doubling the text in the second case still
  // leaves 257 distinct ids, so the limit still applies once repeats are removed.
  for (int i = 0; i < 257; ++i) {
    char hex[65];
    std::snprintf(hex, sizeof hex, "%064x", i);
    many += "sha256:" + std::string(hex) + "\n";
  }
  Container changed = s.piper;
  changed.id = cid('e');
  Container bad_image = s.piper;
  // Upper-case hex in the image id of an otherwise valid inspection.
  bad_image.image_id = "sha256:" + std::string(64, 'A');
  struct Case {
    const char* name;
    std::vector<Json> first;  // rules ahead of the scene's
    std::string error;
    Json ram;
  };
  // Each case keeps available true but expects an error and both lists empty; the memory value
  // survives every list failure and becomes null only when memory itself is unreadable.
  const Case cases[] = {
      {"257 images", {on_host({"image", "ls", "--all", "--quiet", "--no-trunc"}, out(many))},
       std::string(kInventoryLimit), 8217473024},
      {"257 images of which some repeat",
       {on_host({"image", "ls", "--all", "--quiet", "--no-trunc"}, out(many + many))}, std::string(kInventoryLimit),
       8217473024},
      {"an upper-case image id", {image_ids({s.ours.id, "sha256:" + std::string(64, 'F')})}, kMetadata, 8217473024},
      {"a short image id", {image_ids({s.ours.id.substr(0, 19)})}, kMetadata, 8217473024},
      {"image listing fails", {on_host({"image", "ls", "**"}, {{"exit", 1}})}, kMetadata, 8217473024},
      {"image inspection unreadable", {s.ours.inspect_rule(out("{}\n"))}, format_invalid, 8217473024},
      {"container row not JSON",
       {on_host({"container", "ls", "--all", "--no-trunc", "--format", "*"}, out("oops\n"))}, kMetadata, 8217473024},
      {"container row without ports",
       {on_host({"container", "ls", "--all", "--no-trunc", "--format", "*"}, out(R"({"id":")" + cid('a') + "\"}\n"))},
       kMetadata, 8217473024},
      {"short container id", {container_rows({{s.app.id.substr(0, 12), ""}})},
       std::string(kContainerInventoryInvalid), 8217473024},
      {"upper-case container id", {container_rows({{std::string(64, 'B'), ""}})},
       std::string(kContainerInventoryInvalid), 8217473024},
      {"container listed twice", {container_rows({{s.app.id, ""}, {s.piper.id, ""}, {s.app.id, ""}})},
       std::string(kContainerInventoryInvalid), 8217473024},
      {"container id changed", {s.piper.inspect_rule(out(changed.metadata().dump()))}, kMetadata, 8217473024},
      {"container image id upper case", {s.piper.inspect_rule(out(bad_image.metadata().dump()))}, kMetadata,
       8217473024},
      {"container running not boolean", {s.piper.inspect_rule(out([&] {
         // piper's metadata with "running" as the string "false", which must be refused as not
         // boolean.
         Json m = s.piper.metadata();
         m["running"] = "false";
         return m.dump();
       }()))}, kMetadata, 8217473024},
      {"container inspection fails", {s.both.inspect_rule({{"exit", 1}})}, kMetadata, 8217473024},
      {"memory unreadable", {mem_total("12 GB\n")}, kMetadata, nullptr},
      {"memory negative", {mem_total("-1\n")}, kMetadata, nullptr},
  };
  // One fake world serves all cases; each iteration replaces its scenario.
  ScopedEnv env;
  FakeWorld world({"docker"});
  for (const Case& c : cases) {
    // The case's rules go ahead of the scene's, so they answer the call in place of the scene's
    // rule for it.
    std::vector<Json> rules = c.first;
    for (auto& r : s.rules()) rules.push_back(r);
    world.scenario(scenario_of(rules));
    const DockerInventory inv = docker_inventory();
    EXPECT_TRUE(inv.available) << c.name;
    EXPECT_EQ(inv.error, c.error) << c.name;
    // Both sides are compared as JSON, so a null memory and a number use the same check.
    EXPECT_EQ(inv.ram_total_bytes ? Json(*inv.ram_total_bytes) : Json(nullptr), c.ram) << c.name;
    EXPECT_TRUE(inv.containers.empty()) << c.name;
    EXPECT_TRUE(inv.images.empty()) << c.name;
  }

  // Memory that Docker does not know is null, not an error.
  for (const char* unknown : {"null\n", " 0 "}) {
    // "null" and " 0 " (with spaces) both mean unknown memory: no error, no value, and all four
    // containers still listed.
    std::vector<Json> rules{mem_total(unknown)};
    for (auto& r : s.rules()) rules.push_back(r);
    world.scenario(scenario_of(rules));
    const DockerInventory inv = docker_inventory();
    EXPECT_FALSE(inv.error) << unknown;
    EXPECT_FALSE(inv.ram_total_bytes) << unknown;
    EXPECT_EQ(inv.containers.size(), 4u);
  }
}

TEST(DockerInventory, ParallelInspectionsReportTheFirstFailureInListingOrder) {
  ScopedEnv env;
  FakeWorld world({"docker"});
  std::vector<std::string> ids;
  std::vector<Json> rules{mem_total("1\n"), container_rows({})};
  const std::string hex = "0123456789ab";
  for (char c : hex) {
    // Twelve unlabelled images, '0' to 'b', each with one tag.
    Image img{iid(c), {"x:" + std::string(1, c)}};
    ids.push_back(img.id);
    if (c == '2') {
      // Image '2' answers "[]", a bad format, only after 600 ms, while '5' fails at once; with 8
      // parallel inspections '5' likely fails first, but the reported error must be '2''s format
      // error because '2' comes first in the listing.
      rules.push_back(img.inspect_rule({{"stdout", "[]"}, {"delay_ms", 600}}));  // late, but first
    } else if (c == '5') {
      rules.push_back(img.inspect_rule({{"exit", 1}}));
    } else {
      rules.push_back(img.inspect_rule());
    }
  }
  // The listing gives the ids in hex order, which defines the listing order.
  rules.push_back(image_ids(ids));
  world.scenario(scenario_of(with_endpoint(rules)));
  InventoryOptions options;
  options.parallelism = 8;
  // The format message wins over the inspection failure of '5'.
  EXPECT_EQ(docker_inventory(options).error, "Formato metadati immagine Docker non valido.");

  // Without failures the order is Docker's, whatever finishes first.
  rules.clear();
  rules.push_back(mem_total("1\n"));
  rules.push_back(container_rows({}));
  // The delay is 40*(12-i) ms, from 480 ms for the first image down to 40 ms for the last, so
  // inspections finish in reverse; the result must still follow ids.
  for (size_t i = 0; i < hex.size(); ++i)
    rules.push_back(Image{ids[i], {}, "piper"}.inspect_rule({{"stdout", Image{ids[i], {}, "piper"}.metadata().dump()},
                                                            {"delay_ms", 40 * (hex.size() - i)}}));
  rules.push_back(image_ids(ids));
  world.scenario(scenario_of(with_endpoint(rules)));
  const DockerInventory inv = docker_inventory(options);
  ASSERT_FALSE(inv.error) << *inv.error;
  ASSERT_EQ(inv.images.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(inv.images[i].id, ids[i]);
}

TEST(DockerInventory, PastTheDeadlineNothingIsReturned) {
  ScopedEnv env;
  FakeWorld world({"docker"});
  Scene s;
  // The delayed answer is placed ahead of the scene's so app's inspection takes 700 ms.
  std::vector<Json> rules{s.app.inspect_rule({{"stdout", s.app.metadata().dump()}, {"delay_ms", 700}})};
  for (auto& r : s.rules()) rules.push_back(r);
  world.scenario(scenario_of(rules));
  InventoryOptions options;
  options.scan_deadline = std::chrono::milliseconds(500);
  // With one worker and a 500 ms deadline, the 700 ms inspection runs past the deadline: timeout
  // error, empty lists, but memory read earlier is kept.
  options.parallelism = 1;
  const DockerInventory inv = docker_inventory(options);
  EXPECT_EQ(inv.error, std::string(kInventoryTimeout));
  EXPECT_EQ(inv.ram_total_bytes, 8217473024u);
  EXPECT_TRUE(inv.containers.empty());
  EXPECT_TRUE(inv.images.empty());
}

TEST(DockerInventory, RunsWhileAnImageBuildHoldsTheGuard) {
  ScopedEnv env;
  FakeWorld world({"docker"});
  Scene s;
  const std::string gate_path = (world.dir() / "build-gate").string();
  // The build call blocks until the gate at gate_path is opened.
  std::vector<Json> rules{test::rule({"--host", "*", "build", "**"}, {{"hold_until", gate_path}})};
  for (auto& r : s.rules()) rules.push_back(r);
  world.scenario(scenario_of(rules));
  docker::DockerMutations guard;
  auto handle = docker::Docker::local();
  ASSERT_TRUE(handle) << handle.error();
  docker::Invocation build = handle->command();
  build.args.insert(build.args.end(), {"build", "."});
  // The builder thread runs the build through the shared guard and expects success once the gate
  // opens.
  std::jthread builder([&] { EXPECT_TRUE(guard.execute(build, std::chrono::seconds(30), false, "build", true)); });
  test::Gate gate(gate_path);  // opened before the builder is joined
  auto build_started = [&] {
    for (const auto& c : world.calls())
      if (std::find(c.argv.begin(), c.argv.end(), "build") != c.argv.end()) return true;
    return false;
  };
  // Polls up to 1000 times 10 ms for the build to show in the call log before testing the guard.
  for (int i = 0; i < 1000 && !build_started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(build_started());
  // The build holds the guard exclusively: a mutation is refused, the inventory is not.
  EXPECT_EQ(guard.execute(build, std::chrono::seconds(1), false, "x", false).error(), docker::kMutationBusy);
  // The inventory only reads, so it proceeds and sees all four containers.
  const DockerInventory inv = docker_inventory();
  EXPECT_FALSE(inv.error);
  EXPECT_EQ(inv.containers.size(), 4u);
  // Releases the build so the builder thread can finish before it is joined.
  gate.open();
}

}  // namespace
}  // namespace norva::local_inventory
