/*
 * Turns JSON values into typed results, and each failure reads "invalid type" or "invalid value"
 * followed by what was found and what was expected. describe_unexpected names the value found.
 * to_integer accepts only JSON integers and checks their range against the target type, so a float
 * fails as a wrong type and an out-of-range number as a wrong value. Args::member finds a named
 * argument in the held object, and Args::message adds the argument and command names to a
 * converter's description.
 */
#include "shell/args.hpp"

#include <limits>

namespace norva::shell {

// Numbers and booleans are shown with their value and strings are quoted by dump; arrays and
// objects are named only by kind.
std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

namespace convert {
namespace {

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe_unexpected(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& v, std::string_view expected) {
  return "invalid value: " + describe_unexpected(v) + ", expected " + std::string(expected);
}

// Integers only: floats (even 5.0) are not integers to the reader.
template <class T>
Result<T> to_integer(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // For example, 70000 read as u16 is above 65535, so it fails as an invalid value, not an
    // invalid type.
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return fail(invalid_value(v, name));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // The check for a negative value comes first, so the cast to uint64_t only ever sees
      // non-negative values and cannot wrap.
      if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return fail(invalid_value(v, name));
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return fail(invalid_value(v, name));
    }
    return static_cast<T>(i);
  }
  // Floats, strings, booleans, null, arrays and objects all end here.
  return fail(invalid_type(v, name));
}

}  // namespace

Result<std::string> to_string(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> to_bool(const Json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<uint16_t> to_u16(const Json& v) { return to_integer<uint16_t>(v, "u16"); }
Result<int64_t> to_i64(const Json& v) { return to_integer<int64_t>(v, "i64"); }
Result<uint64_t> to_u64(const Json& v) { return to_integer<uint64_t>(v, "u64"); }

Result<std::vector<std::string>> to_string_list(const Json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto s = to_string(item);
    // The first element that is not a string fails the whole list with that element's description
    // and no index.
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<Json> to_object(const Json& v) {
  if (!v.is_object()) return fail(invalid_type(v, "a map"));
  return v;
}

}  // namespace convert

const Json* Args::member(std::string_view name) const {
  // When the held value is not an object, every name looks missing, so required fails and optional
  // reads absent.
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(std::string(name));
  return it == object_.end() ? nullptr : &*it;
}

std::string Args::message(std::string_view name, const std::string& description) const {
  return "invalid args `" + std::string(name) + "` for command `" + command_ + "`: " + description;
}

}  // namespace norva::shell
