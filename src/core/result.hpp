#pragma once
// An operation gives a value or one message for the user.
#include <expected>
#include <string>

namespace norva {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace norva
