/*
 * Drives register_model against a fresh temporary home per test and checks the config file it
 * writes under .config/opencode, either byte for byte or after parsing it back. The fixture's
 * run() calls register_model, expects success, and reads the file through strip_comments and the
 * JSON parser, the same path a consumer of the file takes. Tests cover merging into existing
 * content, whole replacement of the provider entry, defaults, modality rules, the set_default
 * switch, and refusal of non-object content without touching the file. They also cover writes that
 * leave no stray copy and keep permissions and symlinks, prefixed system error texts, line breaks
 * in the header and the HOME lookup.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "opencode/jsonc.hpp"
#include "opencode/register.hpp"
#include "support/paths.hpp"

namespace {

namespace fs = std::filesystem;
using norva::opencode::RegisterRequest;
using norva::opencode::register_model;
using FileJson = nlohmann::json;

// Exact error text register_model returns for any content that does not parse as a JSON object
// after comment stripping; compared verbatim in the refusal test.
constexpr const char* kNotAnObject =
    "opencode.jsonc non contiene un oggetto JSON valido (commenti a blocco o virgole finali "
    "non sono supportati); nessuna modifica eseguita.";

// Baseline request. base_url ends in a slash that the written baseURL drops, and display_name is
// built from model_id so it follows the model argument.
RegisterRequest sample(std::string provider = "norvaai_s42", std::string model = "tarvex-model") {
  RegisterRequest r;
  r.provider_id = std::move(provider);
  r.provider_name = "NorvaAI #42";
  r.model_id = std::move(model);
  r.display_name = "NorvaAI #42 \xC2\xB7 " + r.model_id;
  r.base_url = "http://127.0.0.1:8788/v1/";
  return r;
}

// Binary mode keeps line endings and every byte, so expected texts can be compared exactly.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent directories first so a test can seed a config before register_model has made
// them; the temporary stream is flushed and closed at the end of the statement.
void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The written file as OpenCode would read it.
FileJson read_config(const fs::path& p) { return FileJson::parse(norva::opencode::strip_comments(read_bytes(p))); }

// Lists the config directory so tests can show that no temporary or leftover file stays beside the
// config.
std::vector<std::string> dir_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// Each test gets its own TempDir as home, so config() always points inside it and tests cannot see
// each other's files.
class OpenCodeRegister : public ::testing::Test {
 protected:
  norva::test::TempDir home_;
  fs::path config() const { return home_.path() / ".config" / "opencode" / "opencode.jsonc"; }
  // Uses EXPECT rather than ASSERT, so a failed registration is reported with its error text and
  // the file is still read back; the ternary avoids calling error() on a success.
  FileJson run(const RegisterRequest& r) {
    auto result = register_model(r, home_.path());
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    return read_config(config());
  }
};

// The expected text shows the layout: a one-line header comment naming the provider, members
// sorted, two-space indent and a final newline. It also shows baseURL without its trailing slash,
// the default apiKey and limits, and model and small_model both set to provider/model.
TEST_F(OpenCodeRegister, FreshHomeGetsTheExactFileAndResult) {
  auto result = register_model(sample(), home_.path());
  ASSERT_TRUE(result.has_value()) << result.error();

  const std::string expected =
      "// Generato/aggiornato da NorvaAI desktop \xE2\x80\x94 provider `norvaai_s42`\n"
      "{\n"
      "  \"$schema\": \"https://opencode.ai/config.json\",\n"
      "  \"model\": \"norvaai_s42/tarvex-model\",\n"
      "  \"provider\": {\n"
      "    \"norvaai_s42\": {\n"
      "      \"models\": {\n"
      "        \"tarvex-model\": {\n"
      "          \"id\": \"tarvex-model\",\n"
      "          \"limit\": {\n"
      "            \"context\": 131072,\n"
      "            \"output\": 32768\n"
      "          },\n"
      "          \"name\": \"NorvaAI #42 \xC2\xB7 tarvex-model\"\n"
      "        }\n"
      "      },\n"
      "      \"name\": \"NorvaAI #42\",\n"
      "      \"npm\": \"@ai-sdk/openai-compatible\",\n"
      "      \"options\": {\n"
      "        \"apiKey\": \"local-no-key\",\n"
      "        \"baseURL\": \"http://127.0.0.1:8788/v1\"\n"
      "      }\n"
      "    }\n"
      "  },\n"
      "  \"small_model\": \"norvaai_s42/tarvex-model\"\n"
      "}\n";
  EXPECT_EQ(read_bytes(config()), expected);

  // Keys are expected in the order ok, path, provider_id, model_ref, display_name, which is not
  // sorted order, so to_json must keep the order in which the members were added.
  EXPECT_EQ(norva::opencode::to_json(*result).dump(),
            "{\"ok\":true,\"path\":\"" + config().string() +
                "\",\"provider_id\":\"norvaai_s42\",\"model_ref\":\"norvaai_s42/tarvex-model\","
                "\"display_name\":\"NorvaAI #42 \xC2\xB7 tarvex-model\"}");
}

// Seeds a commented config with unrelated members, strings containing double slashes and escaped
// quotes, another provider, and a stale entry for the same provider.
TEST_F(OpenCodeRegister, MergesIntoExistingContentAndDropsComments) {
  write_bytes(config(),
              "// my own notes\n"
              "{\n"
              "  \"$schema\": \"https://example.test/schema.json\", // kept as is\n"
              "  \"theme\": \"dark\",\n"
              "  \"alpha\": 1.5,\n"
              "  \"Zeta\": [1, {\"x\": null}],\n"
              "  \"mcp\": {\"docs\": {\"url\": \"https://docs.test//a\", \"q\": \"say \\\"//hi\\\"\"}},\n"
              "  \"provider\": {\n"
              "    \"other\": {\"npm\": \"x\", \"models\": {\"m\": {}}},\n"
              "    \"norvaai_s42\": {\"name\": \"old\", \"extra\": true, \"models\": {\"gone\": {}}}\n"
              "  }\n"
              "}\n");

  // Strings containing double slashes must survive, proving comment stripping on read left string
  // contents alone.
  const FileJson cfg = run(sample());

  EXPECT_EQ(cfg["$schema"], "https://example.test/schema.json");
  EXPECT_EQ(cfg["theme"], "dark");
  EXPECT_EQ(cfg["alpha"], 1.5);
  EXPECT_EQ(cfg["Zeta"], FileJson::parse(R"([1, {"x": null}])"));
  EXPECT_EQ(cfg["mcp"]["docs"]["url"], "https://docs.test//a");
  EXPECT_EQ(cfg["mcp"]["docs"]["q"], "say \"//hi\"");
  EXPECT_EQ(cfg["provider"]["other"], FileJson::parse(R"({"npm": "x", "models": {"m": {}}})"));
  // The provider entry is replaced whole: nothing of the old one survives.
  EXPECT_EQ(cfg["provider"]["norvaai_s42"], FileJson::parse(R"({
    "npm": "@ai-sdk/openai-compatible", "name": "NorvaAI #42",
    "options": {"baseURL": "http://127.0.0.1:8788/v1", "apiKey": "local-no-key"},
    "models": {"tarvex-model": {"name": "NorvaAI #42 \u00b7 tarvex-model", "id": "tarvex-model",
                                "limit": {"context": 131072, "output": 32768}}}})"));

  // Comments in the old file, including the one after the $schema member, are not carried into the
  // rewritten text.
  const std::string text = read_bytes(config());
  EXPECT_EQ(text.find("my own notes"), std::string::npos);
  EXPECT_EQ(text.find("kept as is"), std::string::npos);
  // Members in ascending byte order: upper case before lower case.
  EXPECT_LT(text.find("\"$schema\""), text.find("\"Zeta\""));
  // Byte order example: $ is 0x24, Z is 0x5A and a is 0x61, so $schema, Zeta and alpha appear in
  // that order.
  EXPECT_LT(text.find("\"Zeta\""), text.find("\"alpha\""));
  EXPECT_LT(text.find("\"small_model\""), text.find("\"theme\""));

  // A second pass reads its own output back and changes nothing else.
  const std::string before = text;
  // Same request on its own output: the header names the same provider and the members are already
  // sorted, so the bytes must match exactly.
  run(sample());
  EXPECT_EQ(read_bytes(config()), before);
}

// Three calls on one home: the first model of norvaai_s42 must vanish when the second registers,
// while norvaai_s7 keeps its entry.
TEST_F(OpenCodeRegister, SecondModelReplacesTheFirstAndTheHeaderNamesTheLatestProvider) {
  run(sample("norvaai_s42", "first"));
  run(sample("norvaai_s7", "other"));
  const FileJson cfg = run(sample("norvaai_s42", "second"));

  const FileJson& models = cfg["provider"]["norvaai_s42"]["models"];
  ASSERT_EQ(models.size(), 1u);
  EXPECT_TRUE(models.contains("second"));
  EXPECT_TRUE(cfg["provider"]["norvaai_s7"]["models"].contains("other"));
  EXPECT_EQ(cfg["model"], "norvaai_s42/second");
  EXPECT_EQ(cfg["small_model"], "norvaai_s42/second");

  const std::string text = read_bytes(config());
  // rfind with position 0 is a starts-with test: the newest header must open the file and be
  // followed at once by the opening brace.
  EXPECT_EQ(text.rfind("// Generato/aggiornato da NorvaAI desktop \xE2\x80\x94 provider `norvaai_s42`\n{", 0), 0u);
  // Earlier headers are comments too, so only the newest one is left.
  EXPECT_EQ(text.find("// Generato", 1), std::string::npos);
}

// Each row sets the optional fields and states what the written entry must hold.
TEST_F(OpenCodeRegister, ArgumentsAndDefaultsAsWritten) {
  struct Case {
    std::string base_url;
    std::optional<std::string> api_key;
    std::optional<uint64_t> context, output;
    std::string want_url, want_key;
    uint64_t want_context, want_output;
  };
  // Rows show that every trailing slash goes (so "///" becomes empty), an empty api_key is kept
  // rather than defaulted, a context of 0 is written as 0, and the largest uint64 value survives
  // the round trip.
  const std::vector<Case> cases = {
      {"http://h:1/v1//", std::nullopt, std::nullopt, std::nullopt, "http://h:1/v1", "local-no-key", 131072, 32768},
      {"http://h:1/v1", "", 8192, 4096, "http://h:1/v1", "", 8192, 4096},
      {"///", "sk-secret", 0, 18446744073709551615ull, "", "sk-secret", 0, 18446744073709551615ull},
      {"", std::nullopt, std::nullopt, 7, "", "local-no-key", 131072, 7},
  };
  // All rows write to the same home and provider, so each run replaces the entry left by the
  // previous row.
  for (const auto& c : cases) {
    RegisterRequest r = sample();
    r.base_url = c.base_url;
    r.api_key = c.api_key;
    r.context = c.context;
    r.output = c.output;
    const FileJson cfg = run(r);
    const FileJson& entry = cfg["provider"]["norvaai_s42"];
    SCOPED_TRACE(c.base_url);
    EXPECT_EQ(entry["options"]["baseURL"], c.want_url);
    EXPECT_EQ(entry["options"]["apiKey"], c.want_key);
    // get<uint64_t> makes the check fail if the value was stored in a form that loses precision or
    // sign.
    EXPECT_EQ(entry["models"]["tarvex-model"]["limit"]["context"].get<uint64_t>(), c.want_context);
    EXPECT_EQ(entry["models"]["tarvex-model"]["limit"]["output"].get<uint64_t>(), c.want_output);
  }
}

// Going by the rows: vision alone, or with an empty list, gives text then image. A given list gets
// text put first unless it already holds text, and then keeps its order. Matching is
// case-sensitive, and audio with text and no vision does not make the model multimodal.
TEST_F(OpenCodeRegister, MultimodalRules) {
  struct Case {
    const char* name;
    std::optional<bool> vision;
    std::optional<std::vector<std::string>> modalities;
    std::optional<std::vector<std::string>> want_input;  // nullopt: not multimodal
  };
  using V = std::vector<std::string>;
  const std::vector<Case> cases = {
      {"audio_image", false, V{"audio", "image"}, V{"text", "audio", "image"}},
      {"vision_only", true, std::nullopt, V{"text", "image"}},
      {"vision_empty_list", true, V{}, V{"text", "image"}},
      {"video", std::nullopt, V{"video"}, V{"text", "video"}},
      {"text_not_moved", std::nullopt, V{"image", "text"}, V{"image", "text"}},
      {"vision_with_audio", true, V{"audio"}, V{"text", "audio"}},
      {"capital_image", std::nullopt, V{"Image"}, std::nullopt},
      {"text_audio", false, V{"text", "audio"}, std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegisterRequest r = sample();
    r.vision = c.vision;
    r.input_modalities = c.modalities;
    const FileJson model = run(r)["provider"]["norvaai_s42"]["models"]["tarvex-model"];
    if (c.want_input) {
      EXPECT_EQ(model["attachment"], true);
      EXPECT_EQ(model["modalities"]["input"].get<V>(), *c.want_input);
      EXPECT_EQ(model["modalities"]["output"], FileJson::array({"text"}));
      // Five members for a multimodal model: id, limit and name plus attachment and modalities.
      EXPECT_EQ(model.size(), 5u);
    } else {
      EXPECT_FALSE(model.contains("attachment"));
      EXPECT_FALSE(model.contains("modalities"));
      // Three members otherwise: id, limit and name only.
      EXPECT_EQ(model.size(), 3u);
    }
  }
}

// With set_default false, model and small_model are neither added to a fresh file nor changed in
// an existing one.
TEST_F(OpenCodeRegister, SetDefaultDecidesModelAndSmallModel) {
  RegisterRequest r = sample();
  r.set_default = false;
  FileJson cfg = run(r);
  EXPECT_FALSE(cfg.contains("model"));
  EXPECT_FALSE(cfg.contains("small_model"));

  // A provider member that is not an object is replaced by one holding only this provider, and a
  // missing $schema is added.
  write_bytes(config(), R"({"model": "a/b", "small_model": "c/d", "provider": "not an object"})");
  cfg = run(r);
  EXPECT_EQ(cfg["model"], "a/b");
  EXPECT_EQ(cfg["small_model"], "c/d");
  EXPECT_EQ(cfg["$schema"], "https://opencode.ai/config.json");
  EXPECT_EQ(cfg["provider"].size(), 1u);

  // Turning set_default on overwrites the existing model and small_model references.
  r.set_default = true;
  cfg = run(r);
  EXPECT_EQ(cfg["model"], "norvaai_s42/tarvex-model");
  EXPECT_EQ(cfg["small_model"], "norvaai_s42/tarvex-model");
}

TEST_F(OpenCodeRegister, RefusesWhatIsNotAJsonObjectAndLeavesItUntouched) {
  // Block comments, trailing commas, non-object top levels, empty or comment-only text, an invalid
  // UTF-8 byte and extreme nesting must all be refused.
  const std::vector<std::string> texts = {
      "{\n  /* block */\n  \"a\": 1\n}\n",
      "{\"a\": 1,}\n",
      "[1, 2]\n",
      "\"just text\"",
      "",
      "// only a comment\n",
      "{\"a\": \"\xFF\"}",
      // Nested deeper than any JSON we read may: writing it back would overflow the stack.
      "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    write_bytes(config(), text);
    auto result = register_model(sample(), home_.path());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kNotAnObject);
    EXPECT_EQ(read_bytes(config()), text);
    // The directory must hold only the config, so the refusal happened before any other file was
    // created.
    EXPECT_EQ(dir_entries(config().parent_path()), std::vector<std::string>{"opencode.jsonc"});
  }
}

// A new file gets owner read and write only; a rewrite keeps whatever mode the existing file had.
TEST_F(OpenCodeRegister, WriteIsAtomicAndKeepsPermissions) {
  run(sample());
  EXPECT_EQ(fs::status(config()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  fs::permissions(config(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  run(sample("norvaai_s43"));
  EXPECT_EQ(fs::status(config()).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(dir_entries(config().parent_path()), std::vector<std::string>{"opencode.jsonc"});

  // A write cut short (file size limit) leaves the old file whole and no stray copy.
  const std::string before = read_bytes(config());
  // A file size limit of 100 bytes makes the write fail. SIGXFSZ is ignored so the limit yields an
  // error instead of killing the test process.
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  tiny.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto result = register_model(sample("norvaai_s44"), home_.path());
  // Limit and handler are restored before any ASSERT, so a failing assertion cannot leave them in
  // force for later tests.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(result.has_value());
  // The error text is the step prefix followed by the system's message for the failure.
  EXPECT_EQ(result.error(), "write opencode.jsonc: File too large");
  // Old bytes intact and no leftover file: the cut-short copy never replaced the config and was
  // removed.
  EXPECT_EQ(read_bytes(config()), before);
  EXPECT_EQ(dir_entries(config().parent_path()), std::vector<std::string>{"opencode.jsonc"});
}

// A config that is a symlink must keep the link, with the merged content written to the file it
// points to.
TEST_F(OpenCodeRegister, LinkedConfigStaysLinked) {
  const fs::path real = home_.path() / "dotfiles" / "opencode.jsonc";
  write_bytes(real, "{\"theme\": \"x\"}\n");
  fs::create_directories(config().parent_path());
  fs::create_symlink(real, config());

  run(sample());
  // symlink_status inspects the link itself rather than its target.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(config())));
  EXPECT_EQ(read_config(real)["theme"], "x");
  EXPECT_TRUE(read_config(real)["provider"].contains("norvaai_s42"));
}

// Each failure names the step that failed, followed by the system's text.
TEST_F(OpenCodeRegister, FileSystemFailuresCarryTheSystemText) {
  fs::create_directories(config());  // a directory where the file should be
  auto result = register_model(sample(), home_.path());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "read opencode.jsonc: Is a directory");

  norva::test::TempDir other;
  write_bytes(other.path() / ".config", "a file, not a directory");
  result = register_model(sample(), other.path());
  ASSERT_FALSE(result.has_value());
  // Only the prefix is fixed; the system message after it varies, so the test just requires that
  // something follows.
  EXPECT_EQ(result.error().rfind("mkdir opencode config: ", 0), 0u) << result.error();
  EXPECT_GT(result.error().size(), std::string("mkdir opencode config: ").size());
}

// The provider id is kept whole as a JSON key, but in the header each \r and \n becomes a space.
// "evil\n\"x\": 1,\r\nid" thus shows as evil "x": 1, followed by two spaces and id, all on the one
// comment line.
TEST_F(OpenCodeRegister, LineBreakInProviderIdCannotEscapeTheHeader) {
  const FileJson cfg = run(sample("evil\n\"x\": 1,\r\nid"));
  EXPECT_TRUE(cfg["provider"].contains("evil\n\"x\": 1,\r\nid"));
  // No top-level "x" member, so the injected text did not become JSON.
  EXPECT_FALSE(cfg.contains("x"));
  const std::string text = read_bytes(config());
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "// Generato/aggiornato da NorvaAI desktop \xE2\x80\x94 provider `evil \"x\": 1,  id`");
}

// An unset HOME and an empty HOME give the same error; a set HOME puts the config under it.
TEST(OpenCodeRegisterHome, ReadsHomeFromTheEnvironment) {
  const char* saved = std::getenv("HOME");
  // The getenv result is copied at once because later setenv or unsetenv calls may invalidate that
  // pointer.
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  norva::test::TempDir home;

  unsetenv("HOME");
  auto unset = register_model(sample());
  setenv("HOME", "", 1);
  auto empty = register_model(sample());
  setenv("HOME", home.path().c_str(), 1);
  auto set = register_model(sample());
  // HOME is restored before any ASSERT, so a failing assertion cannot leave the environment
  // changed.
  if (old) setenv("HOME", old->c_str(), 1); else unsetenv("HOME");

  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error(), "HOME non impostato");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "HOME non impostato");
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(set->path, (home.path() / ".config" / "opencode" / "opencode.jsonc").string());
  EXPECT_TRUE(fs::exists(set->path));
}

}  // namespace
