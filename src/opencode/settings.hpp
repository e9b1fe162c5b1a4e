#pragma once
// Fixed values of the OpenCode registration that other parts of the program share.
#include <string_view>

namespace norva::opencode {

// Written as the provider's apiKey when the caller gives none: local
// OpenAI-compatible servers ignore the key but OpenCode insists on one.
inline constexpr std::string_view kPlaceholderApiKey = "local-no-key";
static_assert(kPlaceholderApiKey.size() == 12);

// OpenCode's published configuration schema, written into new files.
inline constexpr std::string_view kConfigSchemaUrl = "https://opencode.ai/config.json";

}  // namespace norva::opencode
