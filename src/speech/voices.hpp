#pragma once
// Voices and models: the consent and allow-list of the install commands, and
// the voice list read from inside a running service container.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "speech/backend.hpp"
#include "speech/containers.hpp"

namespace norva::speech {

struct VoiceList {
  std::string model;  // "piper", or the Qwen model the service runs
  std::vector<VoiceStatus> voices;
};

Json to_json(const VoiceList& list);

// Consent first, whatever the identifier; then the identifier must be one of
// the installable models (model true) or voices.
Status validate_install(bool model, std::string_view id, bool consent);

// The script run with the container's python: GET /v1/voices on the service's
// own loopback, no proxies, no redirects, 8 s, at most 65,536 bytes, printed
// again as compact ASCII JSON.
std::string_view voice_read_script();

// `exec <id> python -c <script>` for a running container of ours.
Result<std::vector<std::string>> voices_args(const Container& container, Backend backend);

// Checks the service's answer against what the container was started with.
Result<VoiceList> parse_voices(std::string_view output, Backend backend, const std::optional<std::string>& model_label);

// The voices of the running service (the caller holds the backend's operation lock).
Result<VoiceList> read_voices(const DockerSite& site, Backend backend);

}  // namespace norva::speech
