// The catalog bundle the stand-in signs: what the product's own store makes
// of it, untouched and spoiled on purpose, and the key files it signs with.
#include <regex>

#include "catalog/catalog.hpp"
#include "core/text.hpp"
#include "crypto/base64.hpp"
#include "crypto/sha256.hpp"
#include "devcp_test.hpp"

namespace norva::devcp {
namespace {

using test::Answer;
using test::Harness;
namespace fs = std::filesystem;

// The whole public key file, comment line included, is base64-encoded; catalog_install and
// catalog_local take the key in that form.
std::string dev_pubkey_b64() { return crypto::base64_encode(test::read_file(norva::test::fixtures_dir() / "keys" / "dev.pub")); }

// The served bundle must match the sha256 the meta announces. It must install with the meta's
// signature and digest under the development public key, and then read back byte for byte through
// catalog_local.
TEST(DevCpBundle, TheServedBundleInstallsThroughCatalogInstallAndReadsBack) {
  Harness h;
  const std::string key = h.login();
  auto meta = h.call("GET", "/v1/catalog/bundle/meta", key);
  auto bundle = h.call("GET", "/v1/catalog/bundle", key);
  ASSERT_EQ(meta.status, 200);
  ASSERT_EQ(bundle.status, 200);
  EXPECT_EQ(meta.json["source"], "remote");
  EXPECT_TRUE(std::regex_match(meta.json["version"].get<std::string>(), std::regex(R"(\d{4}\.\d{2}\.\d{2}\.\d+)")));
  // The digest covers the body bytes exactly as served.
  EXPECT_EQ(meta.json["sha256"], crypto::sha256_hex(bundle.raw.body));

  norva::test::TempDir data;
  auto installed = catalog::catalog_install(data.path(), dev_pubkey_b64(), bundle.raw.body,
                                            meta.json["signature"].get<std::string>(), meta.json["sha256"].get<std::string>());
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(installed->version, meta.json["version"]);
  auto local = catalog::catalog_local(data.path(), dev_pubkey_b64());
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->bundle, bundle.raw.body);

  // The eight files of the page's catalog, as the page reads them.
  const Json doc = Json::parse(bundle.raw.body);
  EXPECT_EQ(doc["schema"], 1);
  EXPECT_EQ(doc["files"].size(), 8u);
  EXPECT_TRUE(doc["files"]["recipes_audio.json"]["recipes"].is_array());
}

// Each case builds a fresh harness whose seed spoils one part. Three cases must be refused with
// the store's exact message, while a wrong announced version is accepted.
TEST(DevCpBundle, ASeedCanSpoilTheBundleAndTheStoreRefusesIt) {
  struct Case {
    const char* tamper;
    const char* message;  // empty: the store accepts it (the page itself must catch the case)
  };
  const Case cases[] = {
      {"bundle", "firma del catalogo non corrispondente"},
      {"signature", "firma del catalogo non corrispondente"},
      {"digest", "sha256 del catalogo diverso da quello annunciato dal server"},
      {"version", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tamper);
    Harness h(std::string(R"({"catalog": {"tamper": ")") + c.tamper + "\"}}");
    const std::string key = h.login();
    auto meta = h.call("GET", "/v1/catalog/bundle/meta", key);
    auto bundle = h.call("GET", "/v1/catalog/bundle", key);
    norva::test::TempDir data;
    auto installed = catalog::catalog_install(data.path(), dev_pubkey_b64(), bundle.raw.body,
                                              meta.json["signature"].get<std::string>(),
                                              meta.json["sha256"].get<std::string>());
    // A non-empty message means the install is expected to fail.
    if (*c.message) {
      ASSERT_FALSE(installed.has_value());
      EXPECT_EQ(installed.error(), c.message);
    } else {
      ASSERT_TRUE(installed.has_value());
      EXPECT_NE(installed->version, meta.json["version"]);  // announced and real versions differ
    }
  }
}

// The secret key file must parse, and the public file derived from it must match the committed
// one. A secret wrapped again with one byte changed must be refused with a specific error, and
// arbitrary text must not parse.
TEST(DevCpBundle, KeyFilesAreReadStrictly) {
  const std::string text = test::read_file(norva::test::fixtures_dir() / "keys" / "dev.key");
  auto key = parse_secret_key(text);
  ASSERT_TRUE(key.has_value()) << key.error();
  // The public half derived from the secret file is the committed public key.
  const std::string pub = test::read_file(norva::test::fixtures_dir() / "keys" / "dev.pub");
  // Both files are compared from their first newline on, so their first comment lines may differ.
  EXPECT_EQ(public_key_file(*key).substr(public_key_file(*key).find('\n')), pub.substr(pub.find('\n')));

  auto line_of = [&] { return text.substr(text.find('\n') + 1); };
  auto bytes = *crypto::base64_decode(std::string(text::trim(line_of())));
  // Copies the decoded secret, sets the byte at `at` and wraps it again as a two-line key file.
  auto with = [&](size_t at, char value) {
    std::string b = bytes;
    b[at] = value;
    return "untrusted comment: test\n" + crypto::base64_encode(b) + "\n";
  };
  EXPECT_NE(parse_secret_key(with(2, 'S')).error().find("password"), std::string::npos);  // scrypt-protected
  // Flipping the lowest bit of byte 100 must yield this exact inconsistency error.
  EXPECT_EQ(parse_secret_key(with(100, static_cast<char>(bytes[100] ^ 1))).error(), "chiave segreta incoerente");
  EXPECT_FALSE(parse_secret_key("not a key").has_value());
}

// The copied fixture loads. A recipes file without a `recipes` array gives an exact error, and
// once gpus.json is also removed the error names gpus.json, even with the recipes fault still
// present.
TEST(DevCpBundle, CatalogDirectoriesMissingAFileOrRecipesAreRefused) {
  norva::test::TempDir dir;
  // Copies the fixture's top-level entries into the empty temporary directory.
  for (const auto& entry : fs::directory_iterator(test::catalog_fixture())) fs::copy(entry.path(), dir.path());
  ASSERT_TRUE(load_catalog_dir(dir.path()).has_value());

  // The temporary stream is closed at the end of this statement, before the load reads the file.
  std::ofstream(dir.path() / "recipes_audio.json") << R"({"engines": []})";
  EXPECT_EQ(load_catalog_dir(dir.path()).error(), "recipes_audio.json: manca l'array `recipes`");
  fs::remove(dir.path() / "gpus.json");
  EXPECT_NE(load_catalog_dir(dir.path()).error().find("gpus.json"), std::string::npos);
}

// Seed recipes and GPU classes replace the fixture's on the live routes. A class's `class` is
// reported as `id` and `names` as `gpu_names`, and an absent count comes out as num_gpus_default
// 1.
TEST(DevCpBundle, SeedRecipesAndGpuClassesReplaceTheCatalogsForTheLiveEndpoints) {
  Harness h(R"({"catalog": {"recipes": [{"id": "only-one", "launch": "vast"}],
                             "gpu_classes": [{"class": "x1", "name": "X One", "names": ["X1"]}]}})");
  const std::string key = h.login();
  auto recipes = h.call("GET", "/v1/catalog/recipes?include_advanced=true", key);
  ASSERT_EQ(recipes.json["recipes"].size(), 1u);
  EXPECT_EQ(recipes.json["recipes"][0]["id"], "only-one");
  auto gpus = h.call("GET", "/v1/catalog/gpus", key);
  ASSERT_EQ(gpus.json["gpu_classes"].size(), 1u);
  EXPECT_EQ(gpus.json["gpu_classes"][0]["id"], "x1");
  EXPECT_EQ(gpus.json["gpu_classes"][0]["gpu_names"], Json::array({"X1"}));
  EXPECT_EQ(gpus.json["gpu_classes"][0]["num_gpus_default"], 1);

  // The fixture's advanced recipe shows only when asked for.
  Harness plain;
  const std::string k2 = plain.login();
  auto ids = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r["id"]);
    return out;
  };
  auto all = ids(plain.call("GET", "/v1/catalog/recipes?include_advanced=true", k2).json["recipes"]);
  auto basic = ids(plain.call("GET", "/v1/catalog/recipes", k2).json["recipes"]);
  // The advanced recipe is listed only when include_advanced is given.
  EXPECT_NE(std::find(all.begin(), all.end(), "glm-legacy-vast"), all.end());
  EXPECT_EQ(std::find(basic.begin(), basic.end(), "glm-legacy-vast"), basic.end());
}

}  // namespace
}  // namespace norva::devcp
