// The two commands through the dispatcher, as the page calls them.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "coding_apps/commands.hpp"
#include "machine.hpp"

namespace norva::coding_apps {
namespace {

using namespace std::chrono_literals;
using testing::Machine;

// Wires a CodingAppsState into a registry and a Dispatcher that holds the coding-app commands, so
// that commands run by name with JSON arguments the way the page sends them.
struct Bridge {
  Bridge(std::optional<std::filesystem::path> data_dir, CodingAppsOptions options)
      : app(shell::AppConfig{}, std::move(data_dir), std::nullopt) {
    state = std::make_shared<CodingAppsState>(std::move(options));
    states.add(state);
    dispatcher = std::make_unique<shell::Dispatcher>(app, states, coding_apps_commands());
  }

  // Dispatches the command and waits up to 60 s for the callback's result. A timeout returns
  // fail("no answer").
  Result<Json> call(const std::string& name, const Json& args) {
    std::promise<Result<Json>> p;
    auto f = p.get_future();
    dispatcher->dispatch(name, args, [&p](Result<Json> r) { p.set_value(std::move(r)); });
    if (f.wait_for(60s) != std::future_status::ready) return fail("no answer");
    return f.get();
  }

  shell::AppHandle app;
  shell::StateRegistry states;
  std::shared_ptr<CodingAppsState> state;
  std::unique_ptr<shell::Dispatcher> dispatcher;
};

// The status command returns four records in a fixed order, with the keys in the order the page
// reads them. On this machine only the first is available, with its command under the data
// directory. The blocked records carry neither command nor installed_version, and no program is
// run.
TEST(CodingAppsCommands, StatusListsTheFourRecordsAsThePageReadsThem) {
  Machine m;
  m.nodejs();
  Bridge b(m.data, m.options());
  auto r = b.call("coding_apps_status", Json::object());
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->is_array());
  ASSERT_EQ(r->size(), 4u);

  const Json& opencode = (*r)[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : opencode.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "target_version", "installed", "source", "installable",
                                            "reason", "command", "busy", "status"}));
  EXPECT_EQ(opencode["status"], "available");
  EXPECT_TRUE(opencode["source"].is_null());
  EXPECT_EQ(opencode["command"], (m.data / "coding-tools/opencode/node_modules/.bin/opencode").string());
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ((*r)[i]["status"], "blocked");
    EXPECT_FALSE((*r)[i].contains("command"));
    EXPECT_FALSE((*r)[i].contains("installed_version"));
  }
  EXPECT_EQ((*r)[1]["id"], "aider");
  EXPECT_EQ((*r)[2]["name"], "Continue");
  EXPECT_EQ((*r)[3]["target_version"], "4.1.17");
  EXPECT_TRUE(m.calls().empty());
}

// Install takes only exact registry ids; a different case, a trailing space, an unknown id or an
// empty id all get the allowlist error. A missing acceptTerms fails argument checking, while
// acceptTerms false still returns the app's status record instead of an error.
TEST(CodingAppsCommands, InstallTakesOnlyTheRegistrysExactIds) {
  Machine m;
  Bridge b(m.data, m.options());
  for (const char* id : {"Aider", "AIDER", "aider ", "vscode", ""})
    EXPECT_EQ(b.call("coding_app_install", {{"appId", id}, {"acceptTerms", true}}), fail("App non inclusa nell'allowlist."))
        << id;
  EXPECT_EQ(b.call("coding_app_install", {{"appId", "aider"}}),
            fail("invalid args `acceptTerms` for command `coding_app_install`: command coding_app_install missing "
                 "required key acceptTerms"));
  auto r = b.call("coding_app_install", {{"appId", "aider"}, {"acceptTerms", false}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["id"], "aider");
  EXPECT_EQ((*r)["status"], "blocked");
}

// With no data directory, both commands fail with the same message before doing any work.
TEST(CodingAppsCommands, WithoutADataDirectoryBothCommandsFail) {
  Machine m;
  Bridge b(std::nullopt, m.options());
  EXPECT_EQ(b.call("coding_apps_status", Json::object()), fail("Directory appdata non disponibile."));
  EXPECT_EQ(b.call("coding_app_install", {{"appId", "aider"}, {"acceptTerms", true}}),
            fail("Directory appdata non disponibile."));
}

// An environment lookup that throws makes status fail with its read message. Install fails with
// the interrupted-worker message, and Cline's slot is left holding its initial status with that
// failure.
TEST(CodingAppsCommands, AWorkerThatEndsAbnormallyLeavesTheFailureInTheSlot) {
  Machine m;
  auto options = m.options();
  options.environment = [](const std::string&) -> std::optional<std::string> { throw std::runtime_error("gone"); };
  Bridge b(m.data, options);
  EXPECT_EQ(b.call("coding_apps_status", Json::object()), fail("Lettura stato coding apps non riuscita."));
  const std::string interrupted = "Worker installazione interrotto; verificare manualmente.";
  EXPECT_EQ(b.call("coding_app_install", {{"appId", "cline"}, {"acceptTerms", true}}), fail(interrupted));
  EXPECT_EQ(b.state->slot(AppId::Cline).get(), CodingAppStatus::initial(AppId::Cline).failure(interrupted));
}

}  // namespace
}  // namespace norva::coding_apps
