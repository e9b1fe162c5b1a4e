#pragma once
// Small helpers shared by the development control plane: time, bounded JSON
// reading with messages a developer can act on, random tokens.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace norva::devcp {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

inline constexpr size_t kMaxBodyBytes = 1024 * 1024;
inline constexpr int kMaxJsonDepth = 32;

// "2026-06-01T09:30:00Z" (UTC, whole seconds).
std::string iso8601(TimePoint t);
// "2026.06.01" style date parts of `t` in UTC.
struct Date {
  int year = 0, month = 0, day = 0;
};
Date utc_date(TimePoint t);
double seconds_between(TimePoint from, TimePoint to);
TimePoint plus_seconds(TimePoint t, double seconds);

// A JSON text of at most `max_depth` nested arrays and objects; the message
// says what is wrong without quoting the text.
Result<Json> parse_json(std::string_view text, int max_depth = kMaxJsonDepth);

// Reading members of a request object. Each answers the value, nullopt when
// the member is absent or null, or a message naming the member.
Result<std::optional<std::string>> opt_string(const Json& obj, const char* name, size_t max_len = 4096);
Result<std::optional<double>> opt_number(const Json& obj, const char* name, double min, double max);
Result<std::optional<int64_t>> opt_integer(const Json& obj, const char* name, int64_t min, int64_t max);
Result<std::optional<bool>> opt_bool(const Json& obj, const char* name);
Result<std::string> req_string(const Json& obj, const char* name, size_t max_len = 4096);

// Lower-case hexadecimal of `bytes` random bytes (libsodium's generator).
std::string random_hex(size_t bytes);

// Amounts in dollars, rounded to 1/10000 so sums do not show float noise.
double money(double usd);

// A number or a numeric string from outside data (catalog files, seeds).
std::optional<double> as_number(const Json& v);

std::string lower(std::string_view s);

// A wrong request: the status and the message for the caller.
struct ApiError {
  int status = 400;
  std::string detail;
};

}  // namespace norva::devcp
