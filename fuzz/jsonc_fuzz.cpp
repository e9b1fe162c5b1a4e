// OpenCode comment removal: never grows the text and leaves plain JSON alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "opencode/jsonc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string out = norva::opencode::strip_comments(text);
  if (out.size() > text.size()) std::abort();
  // Valid JSON has no '/' outside strings, so nothing may change. (nlohmann
  // stops at a NUL byte, so such inputs prove nothing.)
  if (text.find('\0') == std::string_view::npos && nlohmann::json::accept(text) && out != text) std::abort();
  return 0;
}
