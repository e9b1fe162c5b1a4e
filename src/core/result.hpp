#pragma once
// An operation gives a value or one message for the user.
#include <expected>
#include <string>
#include <utility>

namespace norva {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace norva

// Passing a failure on in one line, so the happy path reads straight down:
//
//   NORVA_TRY(auto image, docker::image_id(docker, ref));  // the value, or return its message
//   NORVA_TRY(mutations.ensure_mutations_allowed());        // a Status: go on, or return its message
//
// The enclosing function returns some Result<U>; the message is passed on unchanged.
#define NORVA_TRY(...) NORVA_TRY_PICK_(__VA_ARGS__, NORVA_TRY_ASSIGN_, NORVA_TRY_CHECK_, )(__VA_ARGS__)

#define NORVA_TRY_PICK_(_1, _2, NAME, ...) NAME
#define NORVA_TRY_CAT_(a, b) a##b
#define NORVA_TRY_NAME_(n) NORVA_TRY_CAT_(norva_try_, n)
#define NORVA_TRY_CHECK_(expr)                                                \
  if (const auto& norva_try_status_ = (expr); !norva_try_status_)            \
    return ::norva::fail(norva_try_status_.error());                          \
  else                                                                        \
    static_cast<void>(0)
#define NORVA_TRY_ASSIGN_(decl, expr) NORVA_TRY_ASSIGN_IMPL_(NORVA_TRY_NAME_(__COUNTER__), decl, expr)
#define NORVA_TRY_ASSIGN_IMPL_(tmp, decl, expr)                               \
  auto tmp = (expr);                                                          \
  if (!tmp) return ::norva::fail(std::move(tmp).error());                     \
  decl = std::move(*tmp)
