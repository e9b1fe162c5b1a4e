#pragma once
// Registers one OpenAI-compatible endpoint as a provider with one model in
// OpenCode's per-user configuration, merging into what is already there.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace norva::opencode {

struct RegisterRequest {
  std::string provider_id;
  std::string provider_name;
  std::string model_id;
  std::string display_name;
  std::string base_url;
  std::optional<std::string> api_key;        // absent: the placeholder key
  std::optional<uint64_t> context;           // absent: 131072
  std::optional<uint64_t> output;            // absent: 32768
  std::optional<bool> set_default;           // absent: true
  std::optional<bool> vision;                // absent: false
  std::optional<std::vector<std::string>> input_modalities;
};

struct OpenCodeRegisterResult {
  bool ok = true;
  std::string path;
  std::string provider_id;
  std::string model_ref;
  std::string display_name;
};

Json to_json(const OpenCodeRegisterResult& result);

// <home>/.config/opencode/opencode.jsonc
std::filesystem::path config_path(const std::filesystem::path& home);

// The registration against the configuration under `home`. The file is
// replaced atomically; a file that is not a JSON object is left alone.
Result<OpenCodeRegisterResult> register_model(const RegisterRequest& request,
                                              const std::filesystem::path& home);

// The same, under the process's HOME.
Result<OpenCodeRegisterResult> register_model(const RegisterRequest& request);

}  // namespace norva::opencode
