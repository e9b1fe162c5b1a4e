/*
 * Provides time formatting and arithmetic on the system clock, depth-bounded JSON parsing, typed
 * readers for request members, random hex tokens, money rounding, lenient number reading and ASCII
 * lower-casing. The opt_* readers share one convention: absent or null gives an empty optional,
 * and a wrong type or range gives a message naming the member. req_string builds on opt_string and
 * also refuses empty text.
 */
#include "common.hpp"

#include <sodium.h>

#include <cmath>
#include <ctime>
#include <limits>

namespace norva::devcp {

// gmtime_r converts to UTC, so the local time zone never shows. to_time_t drops fractions of a
// second.
std::string iso8601(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Date utc_date(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  return Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

double seconds_between(TimePoint from, TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

TimePoint plus_seconds(TimePoint t, double seconds) {
  // Fractional seconds are truncated to the clock's tick type, so 1.5 adds 1500 ms.
  return t + std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(seconds));
}

Result<Json> parse_json(std::string_view text, int max_depth) {
  // Nesting is counted before the parser sees the text: its recursion is
  // what a hostile body would try to exhaust.
  int depth = 0;
  // Brackets inside string literals are ignored, and backslash escapes are tracked so an escaped
  // quote does not end the string. With max_depth 2, [[[1]]] fails at its third opening bracket.
  // Text that passes this count is still checked by the parser.
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return fail("JSON annidato oltre " + std::to_string(max_depth) + " livelli");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  // With exceptions off, a syntax error gives a discarded value instead of throwing.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("corpo JSON non valido");
  return j;
}

Result<std::optional<std::string>> opt_string(const Json& obj, const char* name, size_t max_len) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(std::string("`") + name + "` deve essere un testo");
  std::string s = it->get<std::string>();
  if (s.size() > max_len) return fail(std::string("`") + name + "` troppo lungo (massimo " + std::to_string(max_len) + " byte)");
  return std::optional<std::string>{std::move(s)};
}

Result<std::optional<double>> opt_number(const Json& obj, const char* name, double min, double max) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::optional<double>{};
  if (!it->is_number()) return fail(std::string("`") + name + "` deve essere un numero");
  const double v = it->get<double>();
  // isfinite comes first because a NaN compares false against both bounds and would otherwise pass
  // the range test.
  if (!std::isfinite(v) || v < min || v > max) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "` fuori intervallo (%g..%g)", min, max);
    return fail(std::string("`") + name + buf);
  }
  return std::optional<double>{v};
}

Result<std::optional<int64_t>> opt_integer(const Json& obj, const char* name, int64_t min, int64_t max) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::optional<int64_t>{};
  // JSON 3.0 is a float, so it is refused here even though it is whole.
  if (!it->is_number_integer()) return fail(std::string("`") + name + "` deve essere un numero intero");
  const auto v = it->get<int64_t>();
  if (v < min || v > max)
    return fail(std::string("`") + name + "` fuori intervallo (" + std::to_string(min) + ".." + std::to_string(max) + ")");
  return std::optional<int64_t>{v};
}

Result<std::optional<bool>> opt_bool(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::optional<bool>{};
  if (!it->is_boolean()) return fail(std::string("`") + name + "` deve essere true o false");
  return std::optional<bool>{it->get<bool>()};
}

Result<std::string> req_string(const Json& obj, const char* name, size_t max_len) {
  auto v = opt_string(obj, name, max_len);
  if (!v) return fail(v.error());
  // An empty string counts as missing, just as absent or null does.
  if (!*v || (*v)->empty()) return fail(std::string("`") + name + "` mancante");
  return std::move(**v);
}

std::string random_hex(size_t bytes) {
  // The function-local static runs sodium_init once, on the first call.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();  // no randomness, no keys
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  // Each byte becomes two digits, high nibble first: 0xA7 gives "a7", so the result has 2*bytes
  // characters.
  for (unsigned char b : raw) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Rounds to four decimals: 1.23456 becomes 1.2346.
double money(double usd) { return std::round(usd * 10000.0) / 10000.0; }

// A string counts only when strtod consumes all of it and the result is finite. "2.5" gives 2.5,
// while "2.5GB", "" and "inf" give nullopt.
std::optional<double> as_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    if (!s.empty() && end == s.c_str() + s.size() && std::isfinite(d)) return d;
  }
  return std::nullopt;
}

// Only ASCII A-Z change, so UTF-8 bytes pass through and the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace norva::devcp
