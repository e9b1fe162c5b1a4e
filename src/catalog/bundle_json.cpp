/*
 * Validates a catalog bundle's JSON text in a single forward pass without building a tree, keeping
 * only the few facts check_bundle needs. Reader keeps open arrays and objects as Frames on an
 * explicit stack instead of recursing. run handles commas and closing brackets and hands each item
 * to member or value; value opens containers and consumes scalars. Only members of the root object
 * and of its "files" object are looked at, and the facts go into BundleFacts as they are read.
 * check_bundle then judges readability, schema, version and files, in that order.
 */
#include "catalog/bundle_json.hpp"

#include "core/text.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

namespace norva::catalog {

namespace {

// Prefixes of the messages shown to the user; check_bundle appends the detail after the colon
// where there is one.
constexpr std::string_view kUnreadable = "catalogo non leggibile: ";
constexpr std::string_view kBadSchema = "schema del catalogo non supportato";
constexpr std::string_view kBadVersion = "versione del catalogo non valida: ";
constexpr std::string_view kMissingFile = "file mancante nel catalogo: ";

// Which checked member a value belongs to.
enum class Target : std::uint8_t { None, Root, Schema, Version, Files, File };

// Containers whose members are looked at.
enum class Role : std::uint8_t { Other, Root, Files };

// One open array or object. Only the root object gets Role::Root, and only an object under the
// root's "files" member gets Role::Files; deeper members named "files" or "version" land in Other
// frames and are ignored.
struct Frame {
  bool object = false;
  bool first = true;  // nothing read yet after the opening bracket
  Role role = Role::Other;
};

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Eight bytes at once (read little-endian): the high bit of each byte that
// ends the plain run of a string (quote, backslash, control character, start
// of a multi-byte sequence). Borrows can mark bytes after a real one, never
// before it, so the lowest mark is exact.
std::uint64_t attention_marks(std::uint64_t w) {
  // Per byte: quote and backslash are found by XORing so that they become zero, and then zero is
  // found with the borrow trick. Bytes below 0x20 set the high bit after subtracting 0x20, and
  // bytes from 0x80 up have it already. Example: 0x22 XOR 0x22 is 0, 0x00 - 0x01 borrows to 0xFF,
  // and ~0 keeps bit 7 set.
  constexpr std::uint64_t k01 = 0x0101010101010101ULL;
  constexpr std::uint64_t k80 = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (k01 * '"');
  const std::uint64_t slash = w ^ (k01 * '\\');
  return (((quote - k01) & ~quote) | ((slash - k01) & ~slash) | (w - k01 * 0x20) | w) & k80;
}

std::uint64_t load_le64(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  // On big-endian hosts the bytes are swapped so that the byte at p always sits in the lowest
  // bits, which lets string() turn countr_zero into a byte offset from p.
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The four hex digits after "\u" at p (already checked by the reader).
std::uint32_t read_hex4(const char* p) {
  std::uint32_t v = 0;
  // hex_value cannot return -1 here, because escape() has already checked all four digits.
  for (int i = 0; i < 4; ++i) v = (v << 4) | static_cast<std::uint32_t>(hex_value(p[i]));
  return v;
}

// The text of a string literal's body that the reader has already accepted.
std::string decode_body(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // Reading raw[++i] is in range because escape() accepted a character after every backslash.
    c = raw[++i];
    switch (c) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = read_hex4(raw.data() + i + 1);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const std::uint32_t low = read_hex4(raw.data() + i + 3);
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      // The only other escapes escape() lets through are '"', '\\' and '/', each of which stands
      // for itself.
      default: out.push_back(c); break;  // '"', '\\', '/'
    }
  }
  return out;
}

class Reader {
 public:
  // Only pointers into the text are kept, so the text must outlive the Reader.
  explicit Reader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // A scalar root pushes no frame, so the loop is skipped and only trailing text is checked. run
  // moves facts_ out, so each Reader serves a single call.
  Result<BundleFacts> run() {
    stack_.reserve(64);
    skip_ws();
    if (!value(Target::Root, 0)) return error();
    while (!stack_.empty()) {
      skip_ws();
      if (p_ == end_) {
        fail_at("fine inattesa del testo");
        return error();
      }
      Frame& f = stack_.back();
      const char close = f.object ? '}' : ']';
      // Closing brackets are accepted only at the top of an iteration. In "[1,]" the comma is
      // consumed, value then sees ']' and fails with "atteso un valore", so trailing commas are
      // refused.
      if (*p_ == close) {
        ++p_;
        stack_.pop_back();
        continue;
      }
      if (f.first) {
        f.first = false;
      } else if (*p_ == ',') {
        ++p_;
        skip_ws();
      } else {
        fail_at(f.object ? "atteso ',' oppure '}'" : "atteso ',' oppure ']'");
        return error();
      }
      const bool ok = stack_.back().object ? member() : value(Target::None, 0);
      if (!ok) return error();
    }
    skip_ws();
    if (p_ != end_) {
      fail_at("testo in più dopo il valore");
      return error();
    }
    return std::move(facts_);
  }

 private:
  const char* begin_;
  const char* p_;
  const char* end_;
  std::vector<Frame> stack_;
  BundleFacts facts_;
  const char* error_what_ = nullptr;
  const char* error_at_ = nullptr;

  // It always returns false so that callers can write "return fail_at(...)". A given `at`
  // overrides the current position, for errors reported at a token's start.
  bool fail_at(const char* what, const char* at = nullptr) {
    error_what_ = what;
    error_at_ = at != nullptr ? at : p_;
    return false;
  }

  // "<what> alla riga L, colonna C", counting characters, not bytes.
  std::unexpected<std::string> error() const {
    // Continuation bytes (10xxxxxx) are not counted, so "é" (two bytes) moves the column by one.
    size_t line = 1, column = 1;
    for (const char* q = begin_; q < error_at_; ++q) {
      if (*q == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(*q) & 0xC0) != 0x80) {
        ++column;
      }
    }
    return fail(std::string(error_what_) + " alla riga " + std::to_string(line) + ", colonna " +
                std::to_string(column));
  }

  void skip_ws() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }

  // One object member: key, colon, value. p_ is at the key.
  bool member() {
    if (p_ == end_) return fail_at("fine inattesa del testo");
    if (*p_ != '"') return fail_at("atteso il nome di un membro");
    const char* raw_begin = p_ + 1;
    bool escaped = false;
    if (!string(&escaped)) return false;
    // p_ is past the closing quote, so p_ - 1 is that quote and the view holds the body only.
    const std::string_view raw(raw_begin, static_cast<size_t>(p_ - 1 - raw_begin));

    Target target = Target::None;
    size_t file = 0;
    const Role role = stack_.back().role;
    if (role != Role::Other) {
      std::string decoded;
      std::string_view key = raw;
      if (escaped) {
        decoded = decode_body(raw);
        key = decoded;
      }
      if (role == Role::Root) {
        if (key == "schema") target = Target::Schema;
        if (key == "version") target = Target::Version;
        if (key == "files") target = Target::Files;
      } else {
        for (size_t i = 0; i < kRequiredFiles.size(); ++i) {
          if (key == kRequiredFiles[i]) target = Target::File, file = i;
        }
      }
    }

    skip_ws();
    if (p_ == end_) return fail_at("fine inattesa del testo");
    if (*p_ != ':') return fail_at("atteso ':'");
    ++p_;
    skip_ws();
    return value(target, file);
  }

  // A value at p_; containers are opened and left to the main loop.
  bool value(Target target, size_t file) {
    if (p_ == end_) return fail_at("fine inattesa del testo");
    const char c = *p_;
    const bool object = c == '{';

    // Record what the store cares about (a member given again overrides).
    switch (target) {
      // Each fact is reset before the value is inspected, so the last occurrence of a member wins.
      // For example {"schema":1,"schema":"1"} ends with schema_is_one false, and a repeated
      // "files" clears every entry.
      case Target::Schema: facts_.schema_is_one = false; break;
      case Target::Version: facts_.version.reset(); break;
      case Target::Files: facts_.file_is_object.fill(false); break;
      // Only an object counts: a later "gpus.json": [] turns an earlier true back to false.
      case Target::File: facts_.file_is_object[file] = object; break;
      default: break;
    }

    if (object || c == '[') {
      Frame frame;
      frame.object = object;
      // A "files" that is an array gets an Other frame, so its file flags stay false.
      if (object && target == Target::Root) frame.role = Role::Root;
      if (object && target == Target::Files) frame.role = Role::Files;
      stack_.push_back(frame);
      ++p_;
      return true;
    }
    if (c == '"') {
      const char* raw_begin = p_ + 1;
      bool escaped = false;
      if (!string(&escaped)) return false;
      if (target == Target::Version) {
        const std::string_view raw(raw_begin, static_cast<size_t>(p_ - 1 - raw_begin));
        // version is set only for a string value. Any other type leaves it reset, which
        // check_bundle reports as an empty version.
        facts_.version = escaped ? decode_body(raw) : std::string(raw);
      }
      return true;
    }
    if (c == '-' || is_digit(c)) {
      const char* start = p_;
      if (!number()) return false;
      // Only the one-character text "1" counts, so 1.0, 1e0 and -1 leave schema_is_one false.
      if (target == Target::Schema) facts_.schema_is_one = (p_ - start == 1 && *start == '1');
      return true;
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return fail_at("atteso un valore");
  }

  bool literal(std::string_view word) {
    // The length check keeps memcmp inside the text, so "tru" at the end fails. In "trueX" the
    // literal passes and the main loop then refuses 'X'.
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return fail_at("valore non valido");
    }
    p_ += word.size();
    return true;
  }

  // A string literal at p_ (the opening quote); p_ ends past the closing quote.
  bool string(bool* escaped) {
    const char* start = p_;
    ++p_;
    for (;;) {
      while (end_ - p_ >= 8) {
        if (const std::uint64_t marks = attention_marks(load_le64(p_)); marks != 0) {
          // The first marked byte is at offset countr_zero / 8; p_ stops on it and the per-byte
          // checks below deal with it. With fewer than 8 bytes left, the scan is done one byte at
          // a time.
          p_ += std::countr_zero(marks) / 8;
          break;
        }
        p_ += 8;
      }
      if (p_ == end_) return fail_at("stringa non terminata", start);
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        *escaped = true;
        if (!escape()) return false;
      } else if (c < 0x20) {
        return fail_at("carattere di controllo in una stringa");
      } else if (c >= 0x80) {
        if (!utf8_sequence()) return false;
      } else {
        ++p_;
      }
    }
  }

  // A backslash escape at p_.
  bool escape() {
    const char* at = p_;
    // At least the backslash and one more character are needed.
    if (end_ - p_ < 2) return fail_at("stringa non terminata");
    const char c = p_[1];
    if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') {
      p_ += 2;
      return true;
    }
    if (c != 'u') return fail_at("sequenza di escape non valida");
    const auto hex4 = [&](const char* q) -> int {
      if (end_ - q < 4) return -1;
      int v = 0;
      for (int i = 0; i < 4; ++i) {
        const int h = hex_value(q[i]);
        if (h < 0) return -1;
        v = (v << 4) | h;
      }
      return v;
    };
    const int first = hex4(p_ + 2);
    if (first < 0) return fail_at("sequenza di escape non valida");
    // p_ now points past the first escape, so surrogate errors pass `at` to report the start of
    // the pair.
    p_ += 6;
    if (first >= 0xDC00 && first <= 0xDFFF) return fail_at("surrogato UTF-16 spaiato", at);
    if (first >= 0xD800 && first <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail_at("surrogato UTF-16 spaiato", at);
      const int second = hex4(p_ + 2);
      if (second < 0) return fail_at("sequenza di escape non valida");
      if (second < 0xDC00 || second > 0xDFFF) return fail_at("surrogato UTF-16 spaiato", at);
      p_ += 6;
    }
    return true;
  }

  // A multi-byte UTF-8 sequence at p_ (no overlong forms, no surrogates, at most U+10FFFF).
  bool utf8_sequence() {
    // The call returns the sequence length, or 0 when the sequence is invalid or truncated.
    const size_t len = text::utf8_sequence(std::string_view(p_, static_cast<size_t>(end_ - p_)));
    if (len == 0) return fail_at("UTF-8 non valido");
    p_ += len;
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, refused when it is too
  // large for a double (as other readers of the bundle would refuse it).
  bool number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) return fail_at("numero non valido", start);
    // Decimal exponent of the leading significant digit, to spot overflow cheaply.
    std::int64_t magnitude = 0;
    bool nonzero = false;
    if (*p_ == '0') {
      ++p_;
    } else {
      const char* digits = p_;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      magnitude = static_cast<std::int64_t>(p_ - digits) - 1;
      nonzero = true;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fail_at("numero non valido", start);
      std::int64_t position = -1;
      while (p_ != end_ && is_digit(*p_)) {
        if (!nonzero && *p_ != '0') {
          nonzero = true;
          magnitude = position;
        }
        --position;
        ++p_;
      }
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool negative = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) negative = *p_++ == '-';
      if (p_ == end_ || !is_digit(*p_)) return fail_at("numero non valido", start);
      std::int64_t exponent = 0;
      while (p_ != end_ && is_digit(*p_)) {
        // Exponent digits stop being added once the value reaches one billion, so long runs of
        // digits cannot overflow int64. Any value that large is already far past 308, so the
        // verdict does not change.
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p_ - '0');
        ++p_;
      }
      magnitude += negative ? -exponent : exponent;
    }
    // 1.7976931348623157e308 is the largest double: only exponent 308 needs a closer look.
    if (nonzero && magnitude >= 308) {
      if (magnitude > 308) return fail_at("numero troppo grande", start);
      double v = 0;
      const auto r = std::from_chars(start, p_, v);
      if (r.ec == std::errc::result_out_of_range) return fail_at("numero troppo grande", start);
    }
    return true;
  }
};

bool valid_version(std::string_view v) {
  int parts = 0;
  for (;;) {
    const size_t dot = v.find('.');
    const std::string_view part = v.substr(0, dot);
    if (part.empty()) return false;
    for (char c : part) {
      if (!is_digit(c)) return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return parts == 4;
}

}  // namespace

Result<BundleFacts> read_bundle_facts(std::string_view json) { return Reader(json).run(); }

Result<std::string> check_bundle(std::string_view json) {
  auto facts = read_bundle_facts(json);
  if (!facts) return fail(std::string(kUnreadable) + facts.error());
  if (!facts->schema_is_one) return fail(std::string(kBadSchema));
  // A missing or non-string version becomes "", which valid_version refuses.
  std::string version = facts->version.value_or("");
  if (!valid_version(version)) return fail(std::string(kBadVersion) + version);
  // Only the first missing file, in kRequiredFiles order, is reported.
  for (size_t i = 0; i < kRequiredFiles.size(); ++i) {
    if (!facts->file_is_object[i]) return fail(std::string(kMissingFile) + std::string(kRequiredFiles[i]));
  }
  return version;
}

}  // namespace norva::catalog
