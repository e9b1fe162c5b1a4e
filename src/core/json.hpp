#pragma once
// Every JSON value of the product keeps its members in the order written.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norva {
using Json = nlohmann::ordered_json;

// How deep arrays and objects may nest in any JSON we read. Copying, writing
// and comparing a tree recurse once per level: a document nested a hundred
// thousand levels deep would overflow the stack of whoever touches it.
inline constexpr int kMaxJsonDepth = 128;

enum class JsonError { None, Malformed, TooDeep };

// Reads JSON text from outside (the bridge, the network, files, programs'
// output). A malformed document, or one nested deeper than `max_depth`, gives
// a discarded value (is_discarded()), and `error` says which. Deeper levels
// are never built: the parser skips them and the whole text is refused.
template <class J = Json>
J parse_json(std::string_view text, JsonError* error = nullptr, int max_depth = kMaxJsonDepth) {
  bool too_deep = false;
  typename J::parser_callback_t bound = [&too_deep, max_depth](int depth, typename J::parse_event_t event, J&) {
    // `depth` counts the containers around this one.
    if ((event == J::parse_event_t::object_start || event == J::parse_event_t::array_start) && depth >= max_depth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  J j = J::parse(text.begin(), text.end(), bound, /*allow_exceptions=*/false);
  JsonError e = too_deep ? JsonError::TooDeep : j.is_discarded() ? JsonError::Malformed : JsonError::None;
  if (error) *error = e;
  if (e != JsonError::None) return J(J::value_t::discarded);
  return j;
}

// JSON text of a value we send; text that is not UTF-8 is replaced, never thrown on.
template <class J>
std::string dump_json(const J& j) {
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace norva
