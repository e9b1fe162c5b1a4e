/*
 * Reads, decodes and checks the agent-environments manifest, and parses SSH or local targets.
 * bundle_root finds the bundle directory, and trusted_file walks a relative path under it,
 * refusing links, odd components, irregular or oversized files and extra hard links. load_agent
 * reads manifest.json through those checks with O_NOFOLLOW and a byte cap. It then runs
 * parse_manifest, which requires strict JSON with unique keys and exact member sets, and
 * validate_manifest, which matches the agents against the allow-list and pinned image references,
 * before returning the one requested agent. parse_target and Target::validate turn request JSON
 * into a target and check user, host and port, and quote single-quotes a word for a POSIX shell.
 */
#include "agent_environments/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <set>

#include "agent_environments/messages.hpp"
#include "agent_environments/release.hpp"
#include "core/text.hpp"
#include "shell/args.hpp"
#include "url/url.hpp"

namespace norva::agent_environments {
namespace fs = std::filesystem;

namespace {

// Pairs an agent id with the only install method that agent may use.
struct Allowed {
  std::string_view id;
  Method method;
};

// validate_manifest requires exactly 10 agents, and validate_agent refuses ids not listed here and
// repeated ids. A manifest that passes therefore names each listed agent exactly once.
constexpr std::array<Allowed, 10> kAllowList = {{
    {"agno", Method::Build},
    {"pi", Method::Build},
    {"smolagents", Method::Build},
    {"crewai", Method::Build},
    {"langgraph", Method::Build},
    {"openclaw", Method::Pull},
    {"hermes-agent", Method::Pull},
    {"openhands", Method::Pull},
    {"letta", Method::Pull},
    {"n8n", Method::Pull},
}};

// load_agent never reads more than this many bytes; anything past it in the file is ignored and
// the parser sees only the prefix.
constexpr size_t kManifestReadLimit = 65537;
constexpr std::string_view kBuildImagePrefix = "norva-agent-";
constexpr std::string_view kDigestPrefix = "sha256:";

// Fixed ASCII ranges, so the results never depend on the C locale the way <cctype> classes can.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_letter(c) || ascii_digit(c); }
bool lower_hex(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f'); }

// Validation failures all collapse into the one kManifestInvalid message; callers cannot tell
// which rule failed.
Status invalid() { return fail(std::string(kManifestInvalid)); }

// Versions and build tags: 1..max bytes, a letter or digit first, then letters,
// digits, '.', '_' and '-'.
bool version_word(std::string_view s, size_t max) {
  // For example, "1.2.0" and "v2_rc-1" pass, while ".1", "-x" and "" fail.
  if (s.empty() || s.size() > max || !ascii_alnum(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// Same as a version word of up to 128 bytes, but with no uppercase. "n8nio" passes and "N8n"
// fails.
bool repository_segment(std::string_view s) {
  if (!version_word(s, 128)) return false;
  return std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool digest(std::string_view s) {
  // Exactly "sha256:" plus 64 lowercase hex digits; uppercase hex or a shorter digest fails.
  if (!s.starts_with(kDigestPrefix) || s.size() != kDigestPrefix.size() + 64) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(kDigestPrefix.size()), s.end(), lower_hex);
}

bool printable_text(std::string_view s, size_t max) { return !s.empty() && s.size() <= max && printable(s); }

// --- decoding --------------------------------------------------------------------------

// Parses JSON, refusing an object that names a member twice (the first or the
// last one winning silently would let two readers see different manifests) and
// nesting deeper than any JSON we read may.
std::optional<Json> parse_manifest_json(std::string_view text) {
  // One key set per currently open object: pushed at object_start, popped at object_end. A key is
  // therefore compared only with its siblings, and the same name in two different objects is
  // allowed.
  std::vector<std::set<std::string>> keys;
  bool refused = false;
  Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        // Objects fall through so they also get the depth check that arrays get.
        [[fallthrough]];
      case Json::parse_event_t::array_start:
        if (depth >= kMaxJsonDepth) {
          // Returning false only drops this value; the refused flag is what makes the whole parse
          // return nullopt.
          refused = true;
          return false;  // never built
        }
        break;
      case Json::parse_event_t::key:
        // insert reports false when the name is already in the innermost open object.
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) refused = true;
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  // With exceptions disabled, malformed text yields a discarded value instead of throwing.
  Json j = Json::parse(text.begin(), text.end(), cb, false);
  if (j.is_discarded() || refused) return std::nullopt;
  return j;
}

// The object has exactly these members (no duplicates are possible by now).
bool exact_members(const Json& obj, std::initializer_list<std::string_view> names) {
  // Because keys are unique, an equal member count plus every listed name being present means
  // there are no extra members.
  if (!obj.is_object() || obj.size() != names.size()) return false;
  return std::all_of(names.begin(), names.end(), [&](std::string_view n) { return obj.contains(std::string(n)); });
}

bool read_string(const Json& obj, const char* key, std::string& out) {
  // at() throws on a missing key; every caller first ensures presence through exact_members or
  // contains.
  const Json& v = obj.at(key);
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_strings(const Json& obj, const char* key, std::vector<std::string>& out) {
  const Json& v = obj.at(key);
  // out may be left partly filled when a later item is not a string; the caller then drops the
  // whole Agent.
  if (!v.is_array()) return false;
  for (const Json& item : v) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

std::optional<Method> decode_method(std::string_view m) {
  if (m == "build") return Method::Build;
  if (m == "pull") return Method::Pull;
  return std::nullopt;
}

bool decode_install(const Json& v, Install& out) {
  if (!v.is_object() || !v.contains("method") || !v.at("method").is_string()) return false;
  // The method is read first because it decides which member set install must have exactly.
  auto method = decode_method(v.at("method").get_ref<const std::string&>());
  if (!method) return false;
  out.method = *method;
  // Build installs must carry a context; pull installs must not have one.
  if (*method == Method::Build)
    return exact_members(v, {"method", "image", "context"}) && read_string(v, "image", out.image) &&
           read_string(v, "context", out.context);
  return exact_members(v, {"method", "image"}) && read_string(v, "image", out.image);
}

bool decode_agent(const Json& v, Agent& a) {
  if (!exact_members(v, {"id", "name", "version", "kind", "license", "source_url", "docs_url", "provider_docs_url",
                         "install", "platforms", "onboarding", "limitations"}))
    return false;
  const Json& license = v.at("license");
  // The && chain stops at the first failure. license must itself be an object with exactly id and
  // url.
  return read_string(v, "id", a.id) && read_string(v, "name", a.name) && read_string(v, "version", a.version) &&
         read_string(v, "kind", a.kind) && exact_members(license, {"id", "url"}) &&
         read_string(license, "id", a.license.id) && read_string(license, "url", a.license.url) &&
         read_string(v, "source_url", a.source_url) && read_string(v, "docs_url", a.docs_url) &&
         read_string(v, "provider_docs_url", a.provider_docs_url) && decode_install(v.at("install"), a.install) &&
         read_strings(v, "platforms", a.platforms) && read_strings(v, "onboarding", a.onboarding) &&
         read_strings(v, "limitations", a.limitations);
}

// --- validation --------------------------------------------------------------------------

bool build_install_valid(const Agent& a) {
  // For id "agno", the context must be "agno" and the image "norva-agent-agno:<tag>", where the
  // tag, such as "1.0", passes version_word.
  if (a.install.context != a.id) return false;
  const std::string prefix = std::string(kBuildImagePrefix) + a.id + ":";
  if (!a.install.image.starts_with(prefix)) return false;
  return version_word(std::string_view(a.install.image).substr(prefix.size()), 128);
}

bool pull_install_valid(const Agent& a) {
  const std::string_view image = a.install.image;
  // Expected shape is "<registry>/<path>@sha256:<64 hex>"; no '@' or no '/' before it fails at
  // once.
  const size_t at = image.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view before = image.substr(0, at);
  const size_t slash = before.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view registry = before.substr(0, slash);
  auto n8n = pinned_reference("n8n");
  // The registry must be one of the two known ones, unless the whole image equals n8n's pinned
  // reference.
  if (registry != kGithubRegistry && registry != kDockerHubRegistry && !(n8n && image == *n8n)) return false;
  if (!digest(image.substr(at + 1))) return false;
  const std::string_view path = before.substr(slash + 1);
  if (path.size() > 200) return false;
  size_t start = 0;
  for (;;) {
    const size_t next = path.find('/', start);
    // Checks each '/'-separated path segment. An empty one, as in "a//b" or a trailing '/', fails
    // because version_word refuses empty text.
    if (!repository_segment(path.substr(start, next == std::string_view::npos ? next : next - start))) return false;
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  // After all the shape checks, the image must also equal this agent's own pinned reference; an
  // agent without one fails.
  auto pinned = pinned_reference(a.id);
  return pinned && image == *pinned;
}

Status validate_agent(const Agent& a, std::set<std::string>& seen) {
  auto method = allowed_method(a.id);
  // Refuses an id outside the allow-list, or its second appearance in this manifest.
  if (!method || !seen.insert(a.id).second) return invalid();
  if (!version_word(a.version, 128) || !printable_text(a.name, 256) || !printable_text(a.kind, 256) ||
      !printable_text(a.license.id, 256))
    return invalid();
  // Each of the four URLs must be a plain https URL as defined by https_url.
  for (const std::string* u : {&a.license.url, &a.source_url, &a.docs_url, &a.provider_docs_url})
    if (!https_url(*u)) return invalid();
  for (const auto* list : {&a.onboarding, &a.limitations})
    for (const std::string& entry : *list)
      if (entry.size() > 4096) return invalid();
  // One or two platforms, each linux/amd64 or linux/arm64; with two, they must differ.
  if (a.platforms.empty() || a.platforms.size() > 2) return invalid();
  for (const std::string& p : a.platforms)
    if (p != "linux/amd64" && p != "linux/arm64") return invalid();
  if (a.platforms.size() == 2 && a.platforms[0] == a.platforms[1]) return invalid();
  // The manifest cannot change the install method the allow-list fixes for the agent.
  if (a.install.method != *method) return invalid();
  if (!(*method == Method::Build ? build_install_valid(a) : pull_install_valid(a))) return invalid();
  return {};
}

// --- targets ---------------------------------------------------------------------------------

bool fqdn(std::string_view h) {
  // At least one dot and at most 253 bytes, so a single-label name such as "localhost" is refused.
  if (h.find('.') == std::string_view::npos || h.size() > 253) return false;
  std::string_view last;
  size_t start = 0;
  for (;;) {
    const size_t dot = h.find('.', start);
    const std::string_view label = h.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Each label is 1..63 bytes, begins and ends with a letter or digit, and may have hyphens only
    // inside.
    if (label.empty() || label.size() > 63 || !ascii_alnum(label.front()) || !ascii_alnum(label.back()))
      return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return ascii_alnum(c) || c == '-'; })) return false;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return std::any_of(last.begin(), last.end(), ascii_letter);
}

// Four decimal octets, 0..255, without leading zeros (010 could be read as octal elsewhere).
bool dotted_ipv4(std::string_view h) {
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    const size_t dot = h.find('.', start);
    // A dot must follow octets 1 to 3 and must not follow octet 4. "1.2.3" and "1.2.3.4.5" both
    // fail here.
    if ((part < 3) != (dot != std::string_view::npos)) return false;
    const std::string_view octet = h.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (octet.empty() || octet.size() > 3 || !std::all_of(octet.begin(), octet.end(), ascii_digit)) return false;
    if (octet.size() > 1 && octet.front() == '0') return false;
    int value = 0;
    // At most three digits, so value is at most 999; "256" is caught on the next line.
    for (char c : octet) value = value * 10 + (c - '0');
    if (value > 255) return false;
    // After the fourth octet dot is npos and start wraps to 0, which is harmless because the loop
    // ends.
    start = dot + 1;
  }
  return true;
}

bool valid_user(std::string_view u) {
  // 1..32 bytes, starting with a letter or '_', then letters, digits, '_' or '-'.
  if (u.empty() || u.size() > 32 || !(ascii_letter(u.front()) || u.front() == '_')) return false;
  return std::all_of(u.begin(), u.end(), [](char c) { return ascii_alnum(c) || c == '_' || c == '-'; });
}

std::string unknown_field(const std::string& key, std::initializer_list<std::string_view> fields) {
  // For example, unknown_field("x", {"host", "user", "port"}) gives "unknown field `x`, expected
  // one of `host`, `user`, `port`".
  std::string m = "unknown field `" + key + "`";
  if (fields.size() == 0) return m + ", there are no fields";
  m += ", expected one of ";
  bool first = true;
  for (auto f : fields) {
    if (!first) m += ", ";
    m.append("`").append(f).append("`");
    first = false;
  }
  return m;
}

}  // namespace

// --- allow-list ---------------------------------------------------------------------------------

std::optional<Method> allowed_method(std::string_view agent_id) {
  for (const Allowed& a : kAllowList)
    if (a.id == agent_id) return a.method;
  return std::nullopt;
}

std::optional<std::string_view> pinned_reference(std::string_view agent_id) {
  for (const PinnedReference& p : kPinnedReferences)
    if (p.agent_id == agent_id) return p.reference;
  return std::nullopt;
}

// --- bundle ----------------------------------------------------------------------------------------

Result<fs::path> bundle_root(const std::optional<fs::path>& resource_dir) {
  // A missing or empty resource dir and a missing subdirectory both give kBundleUnavailable. stat
  // follows links here; trusted_file later refuses a root that is a link.
  if (!resource_dir || resource_dir->empty()) return fail(std::string(kBundleUnavailable));
  fs::path root = *resource_dir / "agent-environments";
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return fail(std::string(kBundleUnavailable));
  return root;
}

Result<fs::path> trusted_file(const fs::path& root, const fs::path& relative) {
  struct stat st {};
  // lstat, so the root must be a real directory and not a symlink to one.
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(std::string(kBundleUnsafe));
  fs::path current = root;
  for (const fs::path& component : relative) {
    // Refuses any component that could leave the root or restart from it, such as ".." or "/".
    if (component.empty() || component.has_root_name() || component.has_root_directory() || component == "." ||
        component == "..")
      return fail(std::string(kManifestInvalid));
    current /= component;
    // Every prefix is lstat'd, so a symlink anywhere along the path is refused, not only at the
    // end.
    if (::lstat(current.c_str(), &st) != 0) return fail(std::string(kFileMissing));
    if (S_ISLNK(st.st_mode)) return fail(std::string(kSymlinkRefused));
  }
  // The target must be a regular file of at most kMaxBundleFile bytes.
  if (::stat(current.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > kMaxBundleFile)
    return fail(std::string(kFileIrregular));
  // A file with more than one hard link is refused.
  if (::stat(current.c_str(), &st) != 0 || st.st_nlink != 1) return fail(std::string(kHardlinkRefused));
  std::error_code ec;
  // Returns the absolute form when it can be built, otherwise the joined path as it is.
  fs::path absolute = fs::absolute(current, ec);
  return ec ? current : absolute;
}

// --- manifest ----------------------------------------------------------------------------------------

bool printable(std::string_view s) {
  // UTF-8 validity is checked first, so the byte scan below only meets well-formed sequences.
  if (!text::valid_utf8(s)) return false;
  // Because the text is valid UTF-8, any byte after C2 is at least 0x80. The <= 0x9F test below
  // therefore matches exactly the C1 range.
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // C0 controls, including tab and newline, and DEL.
    if (b < 0x20 || b == 0x7f) return false;
    // U+0080..U+009F are C2 80..C2 9F.
    if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return false;
  }
  return true;
}

bool https_url(std::string_view s) {
  auto u = url::parse(s);
  if (!u) return false;
  return u->scheme == "https" && u->host && u->host->kind != url::HostKind::empty && u->username.empty() &&
         u->password.empty() && !u->query && !u->fragment;
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto j = parse_manifest_json(text);
  // The top level must be an object with exactly these three members.
  if (!j || !exact_members(*j, {"schema_version", "revision", "agents"})) return fail(std::string(kManifestInvalid));
  Manifest m;
  const Json& version = j->at("schema_version");
  // Negative numbers and floats are not unsigned in nlohmann, so they fail, as does anything above
  // UINT32_MAX.
  if (!version.is_number_unsigned() || version.get<std::uint64_t>() > UINT32_MAX)
    return fail(std::string(kManifestInvalid));
  m.schema_version = static_cast<std::uint32_t>(version.get<std::uint64_t>());
  if (!read_string(*j, "revision", m.revision) || !j->at("agents").is_array())
    return fail(std::string(kManifestInvalid));
  // One undecodable agent fails the whole manifest.
  for (const Json& item : j->at("agents")) {
    Agent a;
    if (!decode_agent(item, a)) return fail(std::string(kManifestInvalid));
    m.agents.push_back(std::move(a));
  }
  return m;
}

Status validate_manifest(const Manifest& m) {
  // Stricter than parsing: the schema must be 1, the revision must equal kRevision exactly, and
  // there must be exactly 10 agents.
  if (m.schema_version != 1 || m.revision != kRevision || m.agents.size() != 10) return invalid();
  std::set<std::string> seen;
  for (const Agent& a : m.agents)
    if (auto ok = validate_agent(a, seen); !ok) return ok;
  return {};
}

Result<Agent> load_agent(const fs::path& root, std::string_view agent_id) {
  // manifest.json must pass every trusted_file check before it is opened.
  auto path = trusted_file(root, "manifest.json");
  if (!path) return fail(path.error());
  // No link is followed even if one appeared after the checks.
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // Any open failure, including ELOOP from O_NOFOLLOW, is reported as an invalid manifest.
  if (fd < 0) return fail(std::string(kManifestInvalid));
  std::string text;
  // Reserves the cap up front, then shrinks to the bytes actually read once the loop ends.
  text.resize(kManifestReadLimit);
  size_t got = 0;
  bool read_failed = false;
  while (got < kManifestReadLimit) {
    // Retries on EINTR; any other read error fails the load, and a return of 0 ends the file.
    const ssize_t n = ::read(fd, text.data() + got, kManifestReadLimit - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      read_failed = true;
      break;
    }
  }
  ::close(fd);
  if (read_failed) return fail(std::string(kManifestInvalid));
  text.resize(got);

  auto manifest = parse_manifest(text);
  if (!manifest) return fail(manifest.error());
  if (auto ok = validate_manifest(*manifest); !ok) return fail(ok.error());
  // The whole manifest is validated before the requested agent is picked, so one bad entry blocks
  // every agent.
  for (Agent& a : manifest->agents)
    if (a.id == agent_id) return std::move(a);
  // Reached for an id absent from a valid manifest, which means any id outside the allow-list.
  return fail(std::string(kManifestInvalid));
}

// --- targets ---------------------------------------------------------------------------------------

Status Target::validate() {
  // Local targets carry nothing to check.
  if (kind == TargetKind::Local) return {};
  // The port must be non-zero, the user must pass valid_user, and the host must be a name or a
  // dotted IPv4 address.
  if (port == 0 || !valid_user(user) || !(fqdn(host) || dotted_ipv4(host))) return fail(std::string(kTargetInvalid));
  // The host is lowercased in place, and only after it passed. For example, "Box.Example.COM" is
  // stored as "box.example.com".
  std::transform(host.begin(), host.end(), host.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return {};
}

Json to_json(const Target& t) {
  if (t.kind == TargetKind::Local) return Json{{"kind", "local"}};
  return Json{{"kind", "ssh"}, {"host", t.host}, {"user", t.user}, {"port", t.port}};
}

Result<Target> parse_target(const Json& v) {
  // Error wording follows the same pattern as shell::describe_unexpected for every other argument
  // type.
  if (!v.is_object())
    return fail("invalid type: " + shell::describe_unexpected(v) + ", expected internally tagged enum Target");
  auto kind_it = v.find("kind");
  if (kind_it == v.end()) return fail(std::string("missing field `kind`"));
  if (!kind_it->is_string())
    return fail("invalid type: " + shell::describe_unexpected(*kind_it) + ", expected variant identifier");
  const std::string kind = kind_it->get<std::string>();
  if (kind == "local") {
    // A local target with any other member fails, and the message says there are no fields.
    for (const auto& [key, value] : v.items())
      if (key != "kind") return fail(unknown_field(key, {}));
    return Target::local();
  }
  if (kind != "ssh") return fail("unknown variant `" + kind + "`, expected `local` or `ssh`");
  // Unknown members are reported before missing ones.
  for (const auto& [key, value] : v.items())
    if (key != "kind" && key != "host" && key != "user" && key != "port")
      return fail(unknown_field(key, {"host", "user", "port"}));
  Target t;
  t.kind = TargetKind::Ssh;
  // host then user. The first one missing, or refused by to_string, ends the parse with that
  // error.
  for (auto [key, out] : {std::pair{"host", &t.host}, std::pair{"user", &t.user}}) {
    auto it = v.find(key);
    if (it == v.end()) return fail(std::string("missing field `") + key + "`");
    auto s = shell::convert::to_string(*it);
    if (!s) return fail(s.error());
    *out = std::move(*s);
  }
  auto port_it = v.find("port");
  if (port_it == v.end()) return fail(std::string("missing field `port`"));
  // to_u16 enforces the 16-bit range; 0 gets through here and is refused later by validate.
  auto port = shell::convert::to_u16(*port_it);
  if (!port) return fail(port.error());
  t.port = *port;
  return t;
}

// POSIX single quoting: each ' becomes '\'' (close, escaped quote, reopen), so it's becomes
// 'it'\''s'.
std::string quote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace norva::agent_environments
