#pragma once
// The little HTTP/1.1 our servers need: message heads, body framing and a
// chunked-body scanner that can pass bytes through untouched. Strict on
// purpose: anything two readers could frame differently is refused.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace norva::http {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxHeaders = 128;

struct Header {
  std::string_view name;
  std::string_view value;
};

struct RequestHead {
  std::string_view method;
  std::string_view target;
  int minor = 1;  // HTTP/1.<minor>
  std::vector<Header> headers;
  size_t size = 0;  // bytes of the head, blank line included
};

struct ResponseHead {
  int minor = 1;
  int status = 0;
  std::string_view reason;
  std::vector<Header> headers;
  size_t size = 0;
};

enum class Parse { Incomplete, Done, Bad };

// Views in the results point into `buf`.
Parse parse_request(std::string_view buf, RequestHead& out);
Parse parse_response(std::string_view buf, ResponseHead& out);

bool iequals(std::string_view a, std::string_view b);
// Whether a comma-separated header value lists `token` (case-insensitive).
bool has_token(std::string_view list, std::string_view token);
// The value of the only header called `name`; nullopt when absent.
std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name);

enum class Body { None, Length, Chunked, UntilClose };
struct Framing {
  Body kind = Body::None;
  uint64_t length = 0;
};

// nullopt: the framing is ambiguous or unsupported (smuggling risk), refuse the message.
std::optional<Framing> request_framing(const RequestHead& head);
std::optional<Framing> response_framing(const ResponseHead& head, bool head_request);

// Scans a chunked body as it streams by. feed() consumes at most up to the end
// of the body and reports the payload bytes it saw, so callers can either pass
// the consumed bytes on as they are or keep only the payload.
class ChunkedScanner {
 public:
  // Bytes consumed from `in`, or nullopt for a malformed body.
  std::optional<size_t> feed(std::string_view in, std::vector<std::string_view>* payload = nullptr);
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Size, Ext, SizeLf, Data, DataCr, DataLf, TrailerLine, TrailerLineLf, TrailerStart, TrailerEndLf, Done };
  State state_ = State::Size;
  uint64_t remaining_ = 0;
  int digits_ = 0;
  size_t side_bytes_ = 0;  // extension and trailer bytes, bounded
};

}  // namespace norva::http
