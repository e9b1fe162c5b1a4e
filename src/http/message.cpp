/*
 * Parses HTTP/1.0 and 1.1 message heads strictly and decides how a body is framed. The head
 * parsers produce views into the caller's buffer and a size of consumed bytes; the framing
 * functions turn the parsed headers into None, Length, Chunked or UntilClose, or nullopt to refuse
 * the message. ChunkedScanner then walks a chunked body incrementally, keeping its state between
 * calls so input may be split at any byte.
 */
#include "http/message.hpp"

#include <algorithm>
#include <charconv>

namespace norva::http {
namespace {

// Caps the chunk-extension bytes of one chunk and the total bytes of the trailer section.
constexpr size_t kMaxSideBytes = 16 * 1024;

// The token characters of HTTP field names and methods: letters, digits and this punctuation set.
bool tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), tchar); }

// ASCII-only and independent of the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Field values may hold visible bytes, spaces, tabs and obs-text; never CR, LF or NUL.
bool valid_value(std::string_view v) {
  // Rejects control bytes other than tab, and DEL; bytes from 0x80 up pass as obs-text.
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

// Finds the blank line ending a head. Returns its end offset (after CRLFCRLF) or 0.
size_t head_end(std::string_view buf) {
  size_t p = buf.find("\r\n\r\n");
  return p == std::string_view::npos ? 0 : p + 4;
}

// Parses the header lines of `block` (each ending in CRLF, the blank line excluded).
bool parse_headers(std::string_view block, std::vector<Header>& out) {
  out.clear();
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    if (eol == std::string_view::npos) return false;
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    if (line.empty()) return false;
    size_t colon = line.find(':');
    // A folded line or whitespace before the colon are classic smuggling vectors.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return false;
    std::string_view value = line.substr(colon + 1);
    if (!valid_value(value)) return false;
    if (out.size() == kMaxHeaders) return false;
    out.push_back({line.substr(0, colon), trim_ows(value)});
  }
  return true;
}

// Accepts exactly "HTTP/1.0" or "HTTP/1.1".
bool parse_version(std::string_view v, int& minor) {
  if (v.size() != 8 || !v.starts_with("HTTP/1.")) return false;
  if (v[7] != '0' && v[7] != '1') return false;
  minor = v[7] - '0';
  return true;
}

bool parse_length(std::string_view v, uint64_t& out) {
  // At most 18 digits, so the value stays below 10^18 and cannot overflow uint64_t. from_chars
  // rejects signs and spaces, and the end check rejects trailing bytes; leading zeros pass, so
  // "007" gives 7 and a list such as "5, 5" fails.
  if (v.empty() || v.size() > 18) return false;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && end == v.data() + v.size();
}

// Content-Length values must all agree; nullopt when absent, false on conflict.
bool content_length(const std::vector<Header>& headers, std::optional<uint64_t>& out) {
  out.reset();
  for (const auto& h : headers) {
    if (!iequals(h.name, "content-length")) continue;
    uint64_t n = 0;
    if (!parse_length(h.value, n)) return false;
    if (out && *out != n) return false;
    out = n;
  }
  return true;
}

// Transfer-Encoding must be exactly "chunked" (one header); anything else is refused.
enum class Te { Absent, Chunked, Other };
Te transfer_encoding(const std::vector<Header>& headers) {
  Te te = Te::Absent;
  for (const auto& h : headers) {
    if (!iequals(h.name, "transfer-encoding")) continue;
    if (te != Te::Absent || !iequals(h.value, "chunked")) return Te::Other;
    te = Te::Chunked;
  }
  return te;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Compares comma-separated elements after trimming, so "keep-alive, Upgrade" contains "upgrade".
// When no comma is left, substr takes the whole rest.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (iequals(trim_ows(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Returns the first matching header only.
std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

Parse parse_request(std::string_view buf, RequestHead& out) {
  // Stray CRLFs between pipelined requests are tolerated.
  size_t skipped = 0;
  while (buf.substr(skipped).starts_with("\r\n")) skipped += 2;
  std::string_view rest = buf.substr(skipped);
  size_t end = head_end(rest);
  if (end == 0) return Parse::Incomplete;
  size_t eol = rest.find("\r\n");
  std::string_view line = rest.substr(0, eol);
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return Parse::Bad;
  size_t sp2 = line.find(' ', sp1 + 1);
  // The request line needs exactly two spaces: method, target and version.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return Parse::Bad;
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!is_token(out.method) || out.target.empty()) return Parse::Bad;
  for (char c : out.target) {
    auto u = static_cast<unsigned char>(c);
    // The target may hold only visible ASCII, with no spaces.
    if (u <= 0x20 || u >= 0x7f) return Parse::Bad;
  }
  if (!parse_version(line.substr(sp2 + 1), out.minor)) return Parse::Bad;
  // The block runs from after the request line to just before the final CRLF, so each header keeps
  // its CRLF. For "GET / HTTP/1.1\r\n\r\n", eol is 14 and end is 18, giving an empty block at
  // offset 16.
  if (!parse_headers(rest.substr(eol + 2, end - 2 - (eol + 2)), out.headers)) return Parse::Bad;
  out.size = skipped + end;
  return Parse::Done;
}

Parse parse_response(std::string_view buf, ResponseHead& out) {
  size_t end = head_end(buf);
  if (end == 0) return Parse::Incomplete;
  size_t eol = buf.find("\r\n");
  std::string_view line = buf.substr(0, eol);
  // The status line is 8 bytes of version, a space and three digits; "HTTP/1.1 204" (12 bytes)
  // passes with an empty reason.
  if (line.size() < 12 || !parse_version(line.substr(0, 8), out.minor) || line[8] != ' ') return Parse::Bad;
  std::string_view code = line.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) return Parse::Bad;
  out.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  // Three digits cap the status at 999; anything below 100 fails.
  if (out.status < 100) return Parse::Bad;
  if (line.size() > 12 && line[12] != ' ') return Parse::Bad;
  out.reason = line.size() > 13 ? line.substr(13) : std::string_view();
  if (!valid_value(out.reason)) return Parse::Bad;
  if (!parse_headers(buf.substr(eol + 2, end - 2 - (eol + 2)), out.headers)) return Parse::Bad;
  out.size = end;
  return Parse::Done;
}

// nullopt means the request must be refused. An absent or zero Content-Length both mean no body.
std::optional<Framing> request_framing(const RequestHead& head) {
  std::optional<uint64_t> length;
  if (!content_length(head.headers, length)) return std::nullopt;
  switch (transfer_encoding(head.headers)) {
    case Te::Other:
      return std::nullopt;
    case Te::Chunked:
      // Both framings at once is how requests get smuggled past proxies.
      if (length || head.minor == 0) return std::nullopt;
      return Framing{Body::Chunked, 0};
    case Te::Absent:
      break;
  }
  if (length && *length > 0) return Framing{Body::Length, *length};
  return Framing{Body::None, 0};
}

std::optional<Framing> response_framing(const ResponseHead& head, bool head_request) {
  // HEAD replies, 1xx, 204 and 304 never have a body, whatever their headers say.
  if (head_request || head.status < 200 || head.status == 204 || head.status == 304) return Framing{Body::None, 0};
  switch (transfer_encoding(head.headers)) {
    case Te::Other:
      return std::nullopt;
    case Te::Chunked:
      return Framing{Body::Chunked, 0};  // a Content-Length beside it is ignored (and dropped)
    case Te::Absent:
      break;
  }
  std::optional<uint64_t> length;
  if (!content_length(head.headers, length)) return std::nullopt;
  if (length) return Framing{*length > 0 ? Body::Length : Body::None, *length};
  // With neither header, the body runs until the connection closes.
  return Framing{Body::UntilClose, 0};
}

// Returns how many bytes of `in` were used, or nullopt on malformed input. It stops right after
// the final CRLF, so a count below in.size() means the rest belongs to the next message. Payload
// pieces are views into `in`. For example, "5\r\nhello\r\n0\r\n\r\n" yields "hello" and returns
// 15.
std::optional<size_t> ChunkedScanner::feed(std::string_view in, std::vector<std::string_view>* payload) {
  size_t i = 0;
  while (i < in.size() && state_ != State::Done) {
    char c = in[i];
    switch (state_) {
      case State::Size: {
        int v = hex_value(c);
        if (v >= 0) {
          // Leading zeros count too; 15 hex digits keep remaining_ below 2^60.
          if (++digits_ > 15) return std::nullopt;
          remaining_ = remaining_ * 16 + static_cast<uint64_t>(v);
        } else if (digits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
          state_ = State::Ext;
        } else if (digits_ > 0 && c == '\r') {
          state_ = State::SizeLf;
        } else {
          return std::nullopt;
        }
        ++i;
        break;
      }
      case State::Ext:
        if (c == '\r') {
          state_ = State::SizeLf;
        } else if (c == '\n' || ++side_bytes_ > kMaxSideBytes) {
          return std::nullopt;
        }
        ++i;
        break;
      case State::SizeLf:
        if (c != '\n') return std::nullopt;
        ++i;
        digits_ = 0;
        // Size zero marks the last chunk; trailer lines or the empty line follow.
        state_ = remaining_ == 0 ? State::TrailerStart : State::Data;
        break;
      case State::Data: {
        // Takes only what this call has, so one chunk may arrive as several payload pieces across
        // calls; take is at least 1 because remaining_ and the input are both non-empty here.
        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size() - i));
        if (payload) payload->push_back(in.substr(i, take));
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::DataCr;
        break;
      }
      case State::DataCr:
        if (c != '\r') return std::nullopt;
        ++i;
        state_ = State::DataLf;
        break;
      case State::DataLf:
        if (c != '\n') return std::nullopt;
        ++i;
        side_bytes_ = 0;
        state_ = State::Size;
        break;
      // A CR begins the empty line that ends the body; any other byte begins a trailer line, which
      // is only scanned and not parsed into fields.
      case State::TrailerStart:
        ++i;
        state_ = c == '\r' ? State::TrailerEndLf : State::TrailerLine;
        if (c == '\n') return std::nullopt;
        break;
      case State::TrailerLine:
        if (c == '\r') {
          state_ = State::TrailerLineLf;
        } else if (c == '\n') {
          return std::nullopt;
        }
        // The CR ending a trailer line counts toward the cap as well.
        if (++side_bytes_ > kMaxSideBytes) return std::nullopt;
        ++i;
        break;
      case State::TrailerLineLf:
        if (c != '\n') return std::nullopt;
        ++i;
        state_ = State::TrailerStart;
        break;
      case State::TrailerEndLf:
        if (c != '\n') return std::nullopt;
        ++i;
        // The loop ends here, leaving i just past the message.
        state_ = State::Done;
        break;
      case State::Done:
        break;
    }
  }
  return i;
}

}  // namespace norva::http
