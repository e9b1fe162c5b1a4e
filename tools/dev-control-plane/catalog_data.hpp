#pragma once
// The catalog the stand-in serves: the eight files of the page's built-in
// catalog, read from a directory, turned into a signed bundle and into the
// recipe, engine, model-type and GPU-class lists of the live endpoints.
#include <filesystem>
#include <string>
#include <vector>

#include "common.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "signing.hpp"

namespace norva::devcp {

struct CatalogData {
  std::filesystem::path dir;  // where the files were read
  Json files = Json::object();        // file name -> object, in the bundle's order
  std::vector<Json> recipes;          // the four recipe files, in order, first id wins
  Json engines = Json::array();       // their `engines`, first name wins
  Json model_types = Json::array();   // model_types.json `types`
  Json gpu_classes = Json::array();   // gpus.json classes with `id`, `label`, `vram_gb`, `num_gpus_default`, `gpu_names`, `local_only`
  Json gpus = Json::array();          // gpus.json `gpus`, the GPU models
};

// All eight files must be there and be JSON objects; the four recipe files
// must hold a `recipes` array.
Result<CatalogData> load_catalog_dir(const std::filesystem::path& dir);

// Recipes and GPU classes given directly (a seed's override).
void set_recipes(CatalogData& data, const Json& recipes);
void set_gpu_classes(CatalogData& data, const Json& classes);

// How the served bundle is spoiled on purpose, so the page's refusal can be tested.
enum class Tamper {
  None,
  Bundle,     // a byte changed after signing; the announced digest is that of the changed bytes
  Digest,     // the meta announces a digest that is not the bundle's
  Signature,  // signed by a key nobody trusts
  Version,    // the meta announces another version than the bundle's
};
Result<Tamper> parse_tamper(const std::string& word);

struct SignedBundle {
  std::string bundle;     // the bytes served at /v1/catalog/bundle
  std::string version;    // announced in the meta
  std::string sha256;     // announced in the meta
  std::string signature;  // base64 of the minisign signature file, announced in the meta
  TimePoint created_at;
};

// "YYYY.MM.DD.N" for the day of `now` (UTC).
std::string bundle_version_for(TimePoint now, int sequence = 1);

// schema 1, the version, the eight files; signed pre-hashed with `key`.
// Refuses a bundle above the store's 8 MiB limit.
Result<SignedBundle> make_bundle(const CatalogData& data, const std::string& version, const SecretKey& key,
                                 TimePoint now, Tamper tamper);

// A recipe's service kind as the model endpoint needs it: "text", "image",
// "video", "speech" or "application".
std::string recipe_kind(const Json& recipe);

}  // namespace norva::devcp
