#pragma once
// The catalog bundle's shape, read straight from the JSON text: the whole text
// must be valid JSON, and only the few members the store checks are kept.
// Multi-megabyte bundles pass through here on every install and start, so no
// document tree is built.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace norva::catalog {

// The embedded files every bundle must carry, in the order they are checked.
inline constexpr std::array<std::string_view, 8> kRequiredFiles = {
    "recipes.json",          "recipes_multimodal.json",       "recipes_applications.json", "recipes_audio.json",
    "recipes_coding_agents.json", "recipes_agent_platforms.json", "model_types.json",          "gpus.json",
};

// What the store needs to know about a bundle. A member given twice counts
// with its last value.
struct BundleFacts {
  bool schema_is_one = false;          // top-level `schema` is the integer 1
  std::optional<std::string> version;  // top-level `version`, when it is a string
  std::array<bool, kRequiredFiles.size()> file_is_object{};  // `files`.<name> is an object
};

// The facts, or where and why the text is not JSON (RFC 8259, UTF-8, no byte
// order mark, numbers within the range of a double).
Result<BundleFacts> read_bundle_facts(std::string_view json);

// The bundle's version once the text is JSON with schema 1, a version of four
// dot-separated digit groups and the eight files; else the message for the user.
Result<std::string> check_bundle(std::string_view json);

}  // namespace norva::catalog
