#pragma once
// Typed reading of a command's JSON arguments. The first missing or
// mistyped argument rejects the call with the bridge's message:
//   invalid args `name` for command `cmd`: <what the reader found>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace norva::shell {

// What a JSON value is, in the reader's words ("string \"x\"", "integer `5`", "map" ...).
std::string describe_unexpected(const Json& value);

// Converters: the value, or the reader's description of why it is not one.
namespace convert {
Result<std::string> to_string(const Json& v);
Result<bool> to_bool(const Json& v);
Result<uint16_t> to_u16(const Json& v);
Result<int64_t> to_i64(const Json& v);
Result<uint64_t> to_u64(const Json& v);
Result<std::vector<std::string>> to_string_list(const Json& v);
Result<Json> to_object(const Json& v);
}  // namespace convert

class Args {
 public:
  Args(const Json& object, std::string command) : object_(object), command_(std::move(command)) {}
  Args(Json&&, std::string) = delete;  // the reader keeps a reference

  template <class F>
  auto required(std::string_view name, F convert) const -> decltype(convert(std::declval<const Json&>())) {
    const Json* v = member(name);
    if (v == nullptr) return fail(message(name, "command " + command_ + " missing required key " + std::string(name)));
    auto r = convert(*v);
    if (!r) return fail(message(name, r.error()));
    return r;
  }

  // Missing and null both mean absent.
  template <class F>
  auto optional(std::string_view name, F convert) const
      -> Result<std::optional<typename decltype(convert(std::declval<const Json&>()))::value_type>> {
    using T = typename decltype(convert(std::declval<const Json&>()))::value_type;
    const Json* v = member(name);
    if (v == nullptr || v->is_null()) return std::optional<T>{};
    auto r = convert(*v);
    if (!r) return fail(message(name, r.error()));
    return std::optional<T>{std::move(*r)};
  }

  Result<std::string> string(std::string_view n) const { return required(n, convert::to_string); }
  Result<bool> boolean(std::string_view n) const { return required(n, convert::to_bool); }
  Result<uint16_t> u16(std::string_view n) const { return required(n, convert::to_u16); }
  Result<std::optional<std::string>> opt_string(std::string_view n) const { return optional(n, convert::to_string); }
  Result<std::optional<bool>> opt_bool(std::string_view n) const { return optional(n, convert::to_bool); }
  Result<std::optional<uint16_t>> opt_u16(std::string_view n) const { return optional(n, convert::to_u16); }
  Result<std::optional<int64_t>> opt_i64(std::string_view n) const { return optional(n, convert::to_i64); }
  Result<std::optional<uint64_t>> opt_u64(std::string_view n) const { return optional(n, convert::to_u64); }
  Result<std::optional<std::vector<std::string>>> opt_string_list(std::string_view n) const {
    return optional(n, convert::to_string_list);
  }

  const std::string& command() const { return command_; }

 private:
  const Json* member(std::string_view name) const;
  std::string message(std::string_view name, const std::string& description) const;

  const Json& object_;
  std::string command_;
};

}  // namespace norva::shell
