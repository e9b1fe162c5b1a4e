#pragma once
// speech_status, speech_start, speech_stop, speech_voices,
// speech_install_model and speech_install_voice.
#include <vector>

#include "shell/dispatcher.hpp"

namespace norva::speech {

// The commands' table rows; they use SpeechState from the registry.
std::vector<shell::Command> speech_commands();

}  // namespace norva::speech
