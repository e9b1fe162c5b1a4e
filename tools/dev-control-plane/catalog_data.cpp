/*
 * Loads a directory of catalog JSON files into CatalogData, derives deduplicated recipe, engine,
 * model-type and GPU-class lists from them, and packages the files into a signed bundle.
 * load_catalog_dir reads every required file with a byte limit and a nesting limit. It then feeds
 * the merged recipes through set_recipes and the first recognised class array through
 * set_gpu_classes; a seed can also call those two functions directly to replace the lists.
 * make_bundle serialises data.files, signs the text and checks the result with the catalog's own
 * verifier, and only then applies any requested Tamper. recipe_kind sorts one recipe into a
 * service kind for the model endpoint.
 */
#include "catalog_data.hpp"

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "catalog/bundle_json.hpp"
#include "catalog/catalog.hpp"
#include "crypto/base64.hpp"
#include "crypto/sha256.hpp"

namespace norva::devcp {

namespace {

// The four files whose `recipes` arrays are merged, in this order. The order decides which
// duplicate id survives in set_recipes and which engine name survives in load_catalog_dir.
constexpr std::string_view kRecipeFiles[] = {"recipes.json", "recipes_multimodal.json", "recipes_applications.json",
                                             "recipes_audio.json"};

// Asks for limit+1 bytes so an oversized file is caught without reading it whole, and gcount
// shrinks the buffer to what was actually read. With limit 10 and a 12-byte file, 11 bytes are
// read and the call fails; an empty file yields an empty string.
Result<std::string> read_file(const std::filesystem::path& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("impossibile leggere " + path.string());
  std::string text;
  text.resize(limit + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > limit) return fail(path.string() + " supera " + std::to_string(limit) + " byte");
  return text;
}

// Gathers lower-cased names from both the `model_types` array and the single `model_type` string,
// skipping non-strings. A recipe with neither yields an empty list, which recipe_kind treats as
// text.
std::vector<std::string> model_types_of(const Json& recipe) {
  std::vector<std::string> out;
  if (auto it = recipe.find("model_types"); it != recipe.end() && it->is_array()) {
    for (const Json& t : *it) {
      if (t.is_string()) out.push_back(lower(t.get<std::string>()));
    }
  }
  if (auto it = recipe.find("model_type"); it != recipe.end() && it->is_string()) out.push_back(lower(it->get<std::string>()));
  return out;
}

// Earlier names take priority. An empty or non-string value falls through to the next name, and no
// match answers an empty string.
std::string string_member(const Json& obj, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    auto it = obj.find(n);
    if (it != obj.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return "";
}

}  // namespace

Result<CatalogData> load_catalog_dir(const std::filesystem::path& dir) {
  CatalogData data;
  data.dir = dir;
  // Each required file is parsed with nesting capped at 64 and must be an object. The first
  // failure stops the load, and the message names the file.
  for (std::string_view name : catalog::kRequiredFiles) {
    auto text = read_file(dir / name, catalog::kMaxBundleBytes);
    if (!text) return fail(text.error());
    auto parsed = parse_json(*text, 64);
    if (!parsed) return fail(std::string(name) + ": " + parsed.error());
    if (!parsed->is_object()) return fail(std::string(name) + ": non è un oggetto JSON");
    data.files[std::string(name)] = std::move(*parsed);
  }
  // Every recipe file is checked before any merging, so one missing array fails the whole load.
  for (std::string_view name : kRecipeFiles) {
    const Json& file = data.files[std::string(name)];
    auto it = file.find("recipes");
    if (it == file.end() || !it->is_array()) return fail(std::string(name) + ": manca l'array `recipes`");
  }

  Json all = Json::array();
  for (std::string_view name : kRecipeFiles) {
    for (const Json& r : data.files[std::string(name)]["recipes"]) all.push_back(r);
  }
  // set_recipes drops non-objects, recipes without a non-empty string id, and later duplicates. An
  // id repeated in recipes_audio.json therefore loses to the one in recipes.json.
  set_recipes(data, all);

  // Engines are optional in each file. An object is keyed by `id`, else `name`, and a bare string
  // is its own key. Anything else, or an empty key, is skipped, and the first occurrence of a key
  // wins across all four files.
  std::set<std::string> engine_names;
  for (std::string_view name : kRecipeFiles) {
    const Json& file = data.files[std::string(name)];
    auto it = file.find("engines");
    if (it == file.end() || !it->is_array()) continue;
    for (const Json& e : *it) {
      const std::string key = e.is_object() ? string_member(e, {"id", "name"}) : (e.is_string() ? e.get<std::string>() : "");
      if (key.empty() || !engine_names.insert(key).second) continue;
      data.engines.push_back(e);
    }
  }

  // A missing or non-array `types` or `gpus` leaves the default empty array.
  const Json& types = data.files["model_types.json"];
  if (auto it = types.find("types"); it != types.end() && it->is_array()) data.model_types = *it;

  const Json& gpus = data.files["gpus.json"];
  if (auto it = gpus.find("gpus"); it != gpus.end() && it->is_array()) data.gpus = *it;
  // Classes come from the first array among these members. When gpus.json has neither
  // `gpu_classes` nor `classes`, the `gpus` array itself is read as classes.
  for (const char* member : {"gpu_classes", "classes", "gpus"}) {
    auto it = gpus.find(member);
    if (it != gpus.end() && it->is_array()) {
      set_gpu_classes(data, *it);
      break;
    }
  }
  return data;
}

// Replaces the list rather than appending, keeping input order and the first recipe for each id.
void set_recipes(CatalogData& data, const Json& recipes) {
  data.recipes.clear();
  std::set<std::string> seen;
  for (const Json& r : recipes) {
    if (!r.is_object()) continue;
    auto id = r.find("id");
    if (id == r.end() || !id->is_string() || id->get<std::string>().empty()) continue;
    if (!seen.insert(id->get<std::string>()).second) continue;
    data.recipes.push_back(r);
  }
}

// Each class keeps all its original members, and the six derived members are overwritten. A class
// with no id among `id`, `class`, `gpu_class` or `name` is dropped.
void set_gpu_classes(CatalogData& data, const Json& classes) {
  data.gpu_classes = Json::array();
  for (const Json& c : classes) {
    if (!c.is_object()) continue;
    Json out = c;
    const std::string id = string_member(c, {"id", "class", "gpu_class", "name"});
    if (id.empty()) continue;
    out["id"] = id;
    std::string label = string_member(c, {"label", "display_name", "name"});
    // The label falls back to the id, so {"class":"a100"} gets id and label "a100".
    out["label"] = label.empty() ? id : label;
    // A class names its GPUs, or only asks for a minimum of memory per GPU.
    out["vram_gb"] = as_number(c.value("vram_gb", Json())).value_or(as_number(c.value("min_vram_gb", Json())).value_or(0.0));
    // The count defaults to 1. The first of the two members that reads as a number of at least 1,
    // numeric strings included, wins and is truncated to int: "2.7" becomes 2, and 0 is ignored.
    double n = 1;
    for (const char* m : {"num_gpus_default", "num_gpus"}) {
      if (auto v = as_number(c.value(m, Json())); v && *v >= 1) {
        n = *v;
        break;
      }
    }
    out["num_gpus_default"] = static_cast<int>(n);
    Json names = Json::array();
    // Only the first of these members that is an array supplies names, and non-string entries in
    // it are skipped. With none present, gpu_names is an empty array.
    for (const char* m : {"gpu_names", "marketplace_names", "vast_names", "names"}) {
      auto it = c.find(m);
      if (it != c.end() && it->is_array()) {
        for (const Json& s : *it) {
          if (s.is_string()) names.push_back(s);
        }
        break;
      }
    }
    out["gpu_names"] = names;
    // Only a real boolean true gives true; "true" as a string or 1 gives false. Because of the
    // short-circuit, value() is never asked to convert another type to bool.
    out["local_only"] = c.value("local_only", Json(false)).is_boolean() && c.value("local_only", false);
    data.gpu_classes.push_back(std::move(out));
  }
}

// An empty word means no tampering, like "none". Matching is exact and case-sensitive.
Result<Tamper> parse_tamper(const std::string& word) {
  if (word.empty() || word == "none") return Tamper::None;
  if (word == "bundle") return Tamper::Bundle;
  if (word == "digest") return Tamper::Digest;
  if (word == "signature") return Tamper::Signature;
  if (word == "version") return Tamper::Version;
  return fail("`catalog.tamper` sconosciuto: usa none, bundle, digest, signature o version");
}

// Month and day are zero-padded and the sequence is not: month 6, day 1 and sequence 3 give
// "YYYY.06.01.3".
std::string bundle_version_for(TimePoint now, int sequence) {
  const Date d = utc_date(now);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d.%02d.%02d.%d", d.year, d.month, d.day, sequence);
  return buf;
}

Result<SignedBundle> make_bundle(const CatalogData& data, const std::string& version, const SecretKey& key,
                                 TimePoint now, Tamper tamper) {
  Json doc = Json::object();
  doc["schema"] = 1;
  doc["version"] = version;
  doc["created_at"] = iso8601(now);
  doc["source"] = "norva-dev-cp";
  doc["files"] = data.files;
  SignedBundle out;
  out.created_at = now;
  out.version = version;
  out.bundle = doc.dump();
  // The limit is checked on the serialised text, the same bytes that are signed and served.
  if (out.bundle.size() > catalog::kMaxBundleBytes)
    return fail("il bundle del catalogo supera 8 MiB (" + std::to_string(out.bundle.size()) + " byte)");
  // Whole seconds since the epoch, used both by the genuine signature and by the Signature tamper
  // case.
  const long long ts = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();

  // The stand-in checks its own bundle with the product's rules first: a
  // bundle the app would refuse is a fault here, not a test case.
  const std::string signature_file = sign_prehashed(key, out.bundle, "bundle.json", ts);
  // The signature file is base64-encoded for the meta. Verification uses the public half of the
  // same key in the same encoding.
  out.signature = crypto::base64_encode(signature_file);
  auto verified = catalog::verify_bundle(crypto::base64_encode(public_key_file(key)), out.bundle, out.signature);
  if (!verified) return fail("il bundle costruito non supera la verifica dell'app: " + verified.error());
  // The digest is taken of the verified, untampered bundle. Below, Bundle changes bytes and
  // re-hashes them, Digest hashes the bundle plus a trailing space, Signature re-signs with a
  // fresh random key, and Version appends "0" to the announced version.
  out.sha256 = crypto::sha256_hex(out.bundle);

  switch (tamper) {
    case Tamper::None:
      break;
    case Tamper::Bundle: {
      // Same length, same JSON shape: only the signature can tell.
      const size_t at = out.bundle.find("\"norva-dev-cp\"");
      // 14 is the length of the quoted source value including both quotes, so the replacement
      // keeps the bundle's length.
      out.bundle.replace(at, 14, "\"norva-dev-CP\"");
      out.sha256 = crypto::sha256_hex(out.bundle);
      break;
    }
    case Tamper::Digest:
      out.sha256 = crypto::sha256_hex(out.bundle + " ");
      break;
    case Tamper::Signature:
      out.signature = crypto::base64_encode(sign_prehashed(random_key(), out.bundle, "bundle.json", ts));
      break;
    case Tamper::Version:
      out.version = version + "0";
      break;
  }
  return out;
}

// Kinds are tested in priority order: application, speech, video, image, else text. has() wants an
// exact type name, while contains() accepts a substring.
std::string recipe_kind(const Json& recipe) {
  const auto types = model_types_of(recipe);
  auto has = [&](std::string_view t) {
    for (const auto& x : types) {
      if (x == t) return true;
    }
    return false;
  };
  auto contains = [&](std::string_view part) {
    for (const auto& x : types) {
      if (x.find(part) != std::string::npos) return true;
    }
    return false;
  };
  // The engine counts only when it is a string, lower-cased; any other value is treated as empty.
  const std::string engine = lower(recipe.value("engine", Json("")).is_string() ? recipe.value("engine", "") : "");
  if (engine == "application" || has("application") || (recipe.contains("application") && recipe["application"].is_object()))
    return "application";
  if (engine == "speech" || has("text_to_speech") || has("speech_to_text") ||
      (recipe.contains("speech") && recipe["speech"].is_object()))
    return "speech";
  // Video is tested before image, so a type such as "image_to_video" counts as video.
  if (contains("video")) return "video";
  if (contains("image")) return "image";
  return "text";
}

}  // namespace norva::devcp
