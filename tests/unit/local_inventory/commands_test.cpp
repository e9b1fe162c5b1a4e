// The three commands through the bridge: arguments checked before any Docker
// call, JSON null for a removal, the inventory's shape.
#include <gtest/gtest.h>

#include <future>

#include "local_apps/local_app.hpp"
#include "local_inventory/commands.hpp"
#include "shell/dispatcher.hpp"
#include "speech/state.hpp"
#include "support/paths.hpp"
#include "unit/local_inventory/inventory_scene.hpp"

namespace norva::local_inventory {
namespace {

using namespace test::inventory_scene;
using namespace std::chrono_literals;

// Wires a real Dispatcher to the inventory commands over a fake world in which only docker is
// faked; members are initialised in declaration order, so data must stay above app, which is built
// from data.path().
struct Bridge {
  test::ScopedEnv env;
  test::FakeWorld world{std::vector<std::string>{"docker"}};
  test::TempDir data;
  docker::DockerMutations guard;
  shell::AppHandle app{shell::AppConfig{}, data.path(), test::source_dir() / "resources"};
  shell::StateRegistry states;
  std::unique_ptr<shell::Dispatcher> dispatcher;

  // Registers the local-application and speech states with the same mutation guard the commands
  // receive, then builds the dispatcher from the command table made with the given options.
  explicit Bridge(InventoryOptions options = {}) {
    states.add(std::make_shared<local_apps::LocalApplicationState>(local_apps::LocalAppOptions{}, guard));
    states.add(std::make_shared<speech::SpeechState>(speech::SpeechOptions{}, guard));
    dispatcher = std::make_unique<shell::Dispatcher>(app, states, local_inventory_commands(std::move(options), guard));
  }

  // Turns the dispatcher's callback into a blocking call: the callback sets the promise, f.get()
  // waits for it, and the 60-second check records a failure if the answer takes longer.
  Result<Json> call(const std::string& name, const Json& args) {
    std::promise<Result<Json>> p;
    auto f = p.get_future();
    dispatcher->dispatch(name, args, [&p](Result<Json> r) { p.set_value(std::move(r)); });
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
    return f.get();
  }
};

TEST(LocalInventoryCommands, InventoryOfHostAndDocker) {
  InventoryOptions options;
  // Only df points at a fake program; sysctl, vm_stat and system_profiler point nowhere, so both
  // RAM figures come out null and unified_memory is false.
  options.host.platform = HostPlatform::MacOS;
  options.host.df = (test::fakes_dir() / "macos" / "df").string();
  options.host.sysctl = "/nonexistent/sysctl";
  options.host.vm_stat = "/nonexistent/vm_stat";
  options.host.system_profiler = "/nonexistent/system_profiler";
  Bridge b(options);
  std::vector<Json> rules = test::endpoint_rules();
  // Reports 7 available 1024-byte blocks, which the expected JSON shows as 7 * 1024 = 7168 bytes.
  Json df = test::rule({"-Pk", "**"}, {{"stdout", "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                                                   "/dev/disk3s5 9 8 7 50% /\n"}});
  df["program"] = "df";
  rules.push_back(df);
  // Docker answers its memory query with null and lists no containers and no images, giving an
  // available Docker with empty lists.
  rules.push_back(mem_total("null\n"));
  rules.push_back(container_rows({}));
  rules.push_back(image_ids({}));
  b.world.scenario(test::scenario_of(rules));
  auto r = b.call("local_inventory", Json::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json::parse(R"({"host":{"os":"macos","arch":"aarch64","ram_total_bytes":null,
      "ram_available_bytes":null,"disk_available_bytes":7168,"unified_memory":false,"gpus":[]},
      "docker":{"available":true,"error":null,"ram_total_bytes":null,"disk_available_bytes":null,
      "containers":[],"images":[]}})"));
  // The data directory's file system is the one measured.
  bool measured = false;
  // Only the last df call decides; its final argument must equal the canonical data directory, so
  // the path is resolved before it is measured.
  for (const auto& c : b.world.calls())
    if (c.program == "df") measured = c.argv.back() == std::filesystem::canonical(b.data.path()).string();
  EXPECT_TRUE(measured);
}

TEST(LocalInventoryCommands, RemovalAnswersNullAndRefusesAnythingButAFullId) {
  Bridge b;
  const Image img = piper_image('a');
  std::vector<Json> rules = test::endpoint_rules();
  rules.push_back(img.inspect_rule());
  rules.push_back(container_ids({}));
  rules.push_back(on_host({"image", "rm", "--no-prune", img.id}));
  b.world.scenario(test::scenario_of(rules));
  // Rejected forms: uppercase hex, a prefix of the full id, 64 hex digits without the sha256:
  // prefix, a tag, the id with a trailing space, and the empty string.
  for (const std::string& bad : {"sha256:" + std::string(64, 'A'), img.id.substr(0, 19), std::string(64, 'a'),
                                 std::string("norva-speech:local"), img.id + " ", std::string()}) {
    EXPECT_EQ(b.call("docker_image_remove", {{"imageId", bad}}).error(), kImageIdRequired) << bad;
  }
  // A missing key is caught by the dispatcher's argument check and reported with its own message
  // rather than kImageIdRequired.
  EXPECT_EQ(b.call("docker_image_remove", Json::object()).error(),
            "invalid args `imageId` for command `docker_image_remove`: command docker_image_remove missing required "
            "key imageId");
  // The backend check is case-sensitive: "Piper" is refused although piper is in the allowed list.
  EXPECT_EQ(b.call("docker_image_update", {{"backend", "Piper"}}).error(),
            "Backend non consentito: video-sales-agent, piper o qwen3_tts.");
  // None of the refused calls reached the fake world, so every argument check runs before any
  // Docker command.
  EXPECT_TRUE(b.world.calls().empty());

  // The scenario permits a full removal: the image is inspected, no container ids are listed, and
  // docker image rm --no-prune runs; success is answered with JSON null.
  auto removed = b.call("docker_image_remove", {{"imageId", img.id}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, Json(nullptr));
}

TEST(LocalInventoryCommands, TableRowsAndWorkerFailureMessages) {
  auto table = local_inventory_commands();
  // The entries are checked by position, so reordering the table breaks these expectations.
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].name, "local_inventory");
  EXPECT_EQ(table[0].worker_failure, "Inventario locale interrotto.");
  EXPECT_EQ(table[1].name, "docker_image_remove");
  EXPECT_EQ(table[1].worker_failure, "Rimozione immagine interrotta.");
  EXPECT_EQ(table[2].name, "docker_image_update");
  EXPECT_EQ(table[2].worker_failure, "Aggiornamento immagine interrotto.");
  for (const auto& c : table) EXPECT_EQ(c.mode, shell::RunMode::AsyncWorker);
}

}  // namespace
}  // namespace norva::local_inventory
