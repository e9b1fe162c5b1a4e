#pragma once
// What the stand-in's model endpoints produce, deterministically from the
// request: text split into tokens, a drawn PNG, a WAV of tones.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norva::devcp {

struct ChatPlan {
  std::vector<std::string> reasoning;  // one token per element
  std::vector<std::string> content;
  std::string finish_reason = "stop";  // "length" when max_tokens cut the answer
};

struct ChatAsk {
  std::string prompt;  // the last user message's text
  std::string alias;
  int reasoning_tokens = 0;               // 0: no reasoning
  int answer_tokens = 0;                  // 0: the natural length
  std::optional<int> max_tokens;          // reasoning and answer together
};

ChatPlan plan_chat(const ChatAsk& ask);

// Roughly one token per word, as the usage figures count them.
int count_tokens(std::string_view text);

// An RGB PNG of `width` x `height` drawn from the prompt (same prompt, same picture).
std::string draw_png(std::string_view prompt, int width, int height);

// 16-bit mono PCM at 16 kHz: one short tone per letter or digit, silence
// between words. With `wav_header` false the bare samples.
std::string speak_wav(std::string_view text, double speed, bool wav_header);

uint64_t fnv1a(std::string_view s);

}  // namespace norva::devcp
