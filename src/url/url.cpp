// The basic URL parser as a state machine over code points, the serialiser and
// the `URL` API strings.
#include "url/url.hpp"

#include <string>
#include <string_view>

#include "url/encoding.hpp"

namespace norva::url {

namespace {

using detail::ascii_lower;
using detail::EncodeSet;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;
using detail::percent_encode;

// Error messages passed to fail(); each return that uses one ends the parse with no Url.
constexpr const char* kNoBase = "URL relativo senza base";
constexpr const char* kMissingHost = "nome host mancante";
constexpr const char* kInvalidPort = "porta non valida";
constexpr const char* kInvalidCredentials = "credenziali senza nome host";

// Sentinel that `at` returns for any index outside the input. It is above the Unicode maximum of
// 0x10FFFF, so no real code point can be mistaken for it.
constexpr char32_t kEof = 0xFFFFFFFF;

// The states of the parse loop. Each iteration feeds one code point to the current state. A state
// that wants the same code point handled by its successor decrements pointer first, so the loop's
// increment lands back on it.
enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Special schemes treat a backslash like a slash, require a nonempty host and use the
// special_query encode set.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Two code points: an ASCII letter, then ":" or "|".
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// Looks for a letter then ":" or "|" at `from`, followed by the end of input or one of "/", "\",
// "?", "#". For example "C:/x" matches, but "C:x" does not because of the third code point.
bool starts_with_windows_drive_letter(const std::u32string& in, std::size_t from) {
  if (from + 2 > in.size()) return false;
  if (!is_ascii_alpha(in[from]) || (in[from + 1] != ':' && in[from + 1] != '|')) return false;
  if (from + 2 == in.size()) return true;
  const char32_t c = in[from + 2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// ASCII-only case-insensitive comparison, so "%2e" also matches "%2E".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

// Any dot of ".." may be spelled as its percent-encoded form.
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Drops the last segment, and does nothing on an empty path. A file URL whose only segment is a
// normalised drive such as "C:" keeps it, so ".." cannot climb above the drive.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 &&
      is_normalized_windows_drive_letter(url.path[0])) {
    return;
  }
  if (!url.path.empty()) url.path.pop_back();
}

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx). For example "é" is 0xC3 0xA9,
// which counts as 1.
std::size_t code_point_count(std::string_view utf8) {
  std::size_t n = 0;
  for (const char b : utf8) n += (static_cast<unsigned char>(b) & 0xC0) != 0x80;
  return n;
}

// Covers the C0 controls 0x00–0x1F plus space 0x20.
bool is_c0_or_space(char32_t c) { return c <= 0x20; }

// Leading and trailing C0 controls and spaces go, and tabs and newlines
// anywhere.
std::u32string preprocess(std::string_view input) {
  // Decoding comes first, so the trimming here and all pointer arithmetic in parse work in code
  // points, not bytes.
  const std::u32string raw = detail::decode_utf8(input);
  std::size_t begin = 0, end = raw.size();
  while (begin < end && is_c0_or_space(raw[begin])) ++begin;
  while (end > begin && is_c0_or_space(raw[end - 1])) --end;
  std::u32string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = raw[i];
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// Ends the opaque path: spaces right before "?", "#" or the end are dropped so
// the path never ends in a bare space.
void finish_opaque_path(Url& url) {
  // Precondition: opaque_path is engaged. The only caller is the opaque_path state, which is
  // reached after the scheme state calls emplace().
  std::string& p = *url.opaque_path;
  while (!p.empty() && p.back() == ' ') p.pop_back();
}

}  // namespace

// Schemes not listed, including "file", get no default port, so the port state never drops their
// port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

// The loop ends once a state has handled a pointer at or past the end and has not stepped back. So
// kEof travels down a chain of states until one of them consumes it.
Result<Url> parse(std::string_view raw_input, const Url* base) {
  const std::u32string in = preprocess(raw_input);
  Url url;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // A signed pointer: some states step back before the start.
  long long pointer = 0;
  const auto size = static_cast<long long>(in.size());
  // The bounds check lets lookahead (pointer + 1) and step-backs to -1 read safely as kEof.
  const auto at = [&](long long i) -> char32_t {
    return i >= 0 && i < size ? in[static_cast<std::size_t>(i)] : kEof;
  };
  const auto remaining_starts_with = [&](char32_t c) { return at(pointer + 1) == c; };

  for (;; ++pointer) {
    const char32_t c = at(pointer);
    switch (state) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer.push_back(static_cast<char>(ascii_lower(c)));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          // No letter here, so this is not a scheme. no_scheme re-reads the same code point.
          --pointer;
        }
        break;

      case State::scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(static_cast<char>(ascii_lower(c)));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          // A file scheme always goes to the file state, whatever the base.
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else if (url.special()) {
            state = State::special_authority_slashes;
          } else if (remaining_starts_with('/')) {
            state = State::path_or_authority;
            ++pointer;
          } else {
            // Anything else after "scheme:" becomes an opaque path, such as "mailto:x".
            url.opaque_path.emplace();
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          // The buffered letters were not a scheme (for example "a/b"), so parsing restarts from
          // index 0; -1 plus the loop increment gives 0.
          pointer = -1;
        }
        break;

      case State::no_scheme:
        // Input without a base, or input that is not fragment-only against an opaque-path base,
        // cannot be resolved.
        if (!base || (base->has_opaque_path() && c != '#')) return fail(kNoBase);
        // For example base "mailto:x?q" with input "#y" keeps the opaque path and query and sets
        // the fragment to "y".
        if (base->has_opaque_path() && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment.emplace();
          state = State::fragment;
        } else if (base->scheme != "file") {
          state = State::relative;
          --pointer;
        } else {
          state = State::file;
          --pointer;
        }
        break;

      case State::special_relative_or_authority:
        // "//h" against a same-scheme base is a new authority. ++pointer skips the second slash.
        if (c == '/' && remaining_starts_with('/')) {
          state = State::special_authority_ignore_slashes;
          ++pointer;
        } else {
          state = State::relative;
          --pointer;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::relative:
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::relative_slash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query.emplace();
            state = State::query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::fragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::path;
            --pointer;
          }
        }
        break;

      case State::relative_slash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          // "/x" keeps the base's authority but starts a fresh path.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::path;
          --pointer;
        }
        break;

      case State::special_authority_slashes:
        // Skips "//" when both slashes are present; otherwise it steps back and lets
        // ignore_slashes eat whatever slashes remain. This way "http:/h" and "http:h" both reach
        // authority.
        if (c == '/' && remaining_starts_with('/')) {
          ++pointer;
        } else {
          --pointer;
        }
        state = State::special_authority_ignore_slashes;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --pointer;
        }
        break;

      case State::authority:
        // The buffer holds the text since the previous "@". A later "@" shows the earlier one was
        // part of the userinfo, so it is put back as "%40". The first ":" splits the username from
        // the password; any later colon, or later text once a colon was seen, goes into the
        // password.
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (const char32_t cp : detail::decode_utf8(buffer)) {
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username, cp,
                           EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                   (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail(kInvalidCredentials);
          // The buffer is UTF-8 bytes, so the rewind uses its code point count. For "h:8" ended by
          // "/", the pointer goes back 4, and the increment lands on "h" for the host state to
          // re-read.
          pointer -= static_cast<long long>(code_point_count(buffer)) + 1;
          buffer.clear();
          state = State::host;
        } else {
          detail::append_utf8(buffer, c);
        }
        break;

      case State::host:
        // inside_brackets keeps the colons of an IPv6 literal like "[::1]" from being taken as the
        // port separator.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(kMissingHost);
          auto host = parse_host(buffer, !url.special());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                   (url.special() && c == '\\')) {
          // Stepping back lets path_start see the terminator.
          --pointer;
          // Only special schemes reject an empty host; non-special ones pass the empty buffer to
          // parse_host.
          if (url.special() && buffer.empty()) return fail(kMissingHost);
          auto host = parse_host(buffer, !url.special());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          detail::append_utf8(buffer, c);
        }
        break;

      case State::port:
        if (is_ascii_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                   (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            // Checking after each digit stops at 65535, so the value cannot overflow, and leading
            // zeros are harmless: "00080" gives 80.
            unsigned long value = 0;
            for (const char d : buffer) {
              value = value * 10 + static_cast<unsigned long>(d - '0');
              if (value > 65535) return fail(kInvalidPort);
            }
            const auto port = static_cast<std::uint16_t>(value);
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = port;
            }
            buffer.clear();
          }
          state = State::path_start;
          --pointer;
        } else {
          // Any other code point, such as a letter, makes the port invalid.
          return fail(kInvalidPort);
        }
        break;

      case State::file:
        url.scheme = "file";
        // File URLs always have a host, empty unless a later state sets one.
        url.host = Host{};
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query.emplace();
            state = State::query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::fragment;
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(in, static_cast<std::size_t>(pointer))) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::path;
            --pointer;
          }
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(in, static_cast<std::size_t>(pointer)) &&
                !base->path.empty() && is_normalized_windows_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::path;
          --pointer;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter quirk: "file://C:/x" keeps "C:" as the first
            // path segment; the buffer carries it into the path state.
            state = State::path;
          } else if (buffer.empty()) {
            url.host = Host{};
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::unexpected(host.error());
            if (host->kind == HostKind::domain && host->name == "localhost") host = Host{};
            url.host = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          detail::append_utf8(buffer, c);
        }
        break;

      case State::path_start:
        if (url.special()) {
          state = State::path;
          // A leading slash or backslash is consumed here, so the path state starts on the first
          // segment.
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.query.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --pointer;
        }
        break;

      case State::path: {
        const bool slash = c == '/' || (url.special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // ".." pops a segment. At the end it also pushes an empty one, so "/a/b/.." gives "/a/",
          // while "/a/../b" gives "/b".
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Only the first segment of a file path is normalised, so "C|" becomes "C:".
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query.emplace();
            state = State::query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::fragment;
          }
        } else {
          // Code points are encoded into the buffer one at a time, so the dot checks above see the
          // encoded segment.
          percent_encode(buffer, c, EncodeSet::path);
        }
        break;
      }

      case State::opaque_path:
        if (c == '?') {
          finish_opaque_path(url);
          url.query.emplace();
          state = State::query;
        } else if (c == '#') {
          finish_opaque_path(url);
          url.fragment.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          percent_encode(*url.opaque_path, c, EncodeSet::c0_control);
        } else {
          finish_opaque_path(url);
        }
        break;

      case State::query:
        if (c == '#') {
          url.fragment.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          // Special and non-special schemes use different query encode sets.
          percent_encode(*url.query, c,
                         url.special() ? EncodeSet::special_query : EncodeSet::query);
        }
        break;

      case State::fragment:
        if (c != kEof) percent_encode(*url.fragment, c, EncodeSet::fragment);
        break;
    }
    // Past the end, and no state stepped back, so the kEof has been handled.
    if (pointer >= size) break;
  }
  return url;
}

std::string serialize(const Url& url, bool exclude_fragment) {
  std::string out = url.scheme;
  out += ':';
  if (url.host) {
    out += "//";
    if (url.has_credentials()) {
      out += url.username;
      // An empty password omits the ":" even when a username is present.
      if (!url.password.empty()) {
        out += ':';
        out += url.password;
      }
      out += "@";
    }
    out += url.host->serialize();
    if (url.port) {
      out += ':';
      out += std::to_string(*url.port);
    }
  } else if (!url.has_opaque_path() && url.path.size() > 1 && url.path[0].empty()) {
    // Keeps "web+demo:/.//not-a-host/" from reading back as a host.
    out += "/.";
  }
  out += url.pathname();
  if (url.query) {
    out += '?';
    out += *url.query;
  }
  if (!exclude_fragment && url.fragment) {
    out += '#';
    out += *url.fragment;
  }
  return out;
}

std::string Url::href() const { return serialize(*this); }

std::string Url::protocol() const { return scheme + ":"; }

// Holds host plus ":port". Because parse drops default ports, only non-default ones appear.
std::string Url::host_string() const {
  if (!host) return "";
  std::string out = host->serialize();
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  return out;
}

std::string Url::hostname() const { return host ? host->serialize() : ""; }

std::string Url::port_string() const { return port ? std::to_string(*port) : ""; }

std::string Url::pathname() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  // A null query and an empty query both give "", even though href keeps a bare "?".
  if (!query || query->empty()) return "";
  std::string out = "?";
  out += *query;
  return out;
}

std::string Url::hash() const {
  if (!fragment || fragment->empty()) return "";
  std::string out = "#";
  out += *fragment;
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    // A blob URL's origin is that of the URL in its path, and only http or https inner URLs count;
    // everything else, "file" included, is "null".
    auto inner = parse(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
      scheme == "ftp") {
    return scheme + "://" + host_string();
  }
  return "null";
}

}  // namespace norva::url
