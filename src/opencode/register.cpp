#include "opencode/register.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "opencode/jsonc.hpp"
#include "opencode/settings.hpp"

namespace norva::opencode {
namespace {

namespace fs = std::filesystem;

// The file is written with its members in ascending byte order of their
// names, which is exactly how the sorted (std::map) JSON type dumps them.
using FileJson = nlohmann::json;

constexpr std::string_view kHomeUnset = "HOME non impostato";
constexpr std::string_view kMkdirFailed = "mkdir opencode config: ";
constexpr std::string_view kReadFailed = "read opencode.jsonc: ";
constexpr std::string_view kWriteFailed = "write opencode.jsonc: ";
constexpr std::string_view kNotAnObject =
    "opencode.jsonc non contiene un oggetto JSON valido (commenti a blocco o virgole finali "
    "non sono supportati); nessuna modifica eseguita.";
constexpr std::string_view kInvalidText = "testo non UTF-8 valido";

constexpr std::string_view kHeaderPrefix = "// Generato/aggiornato da NorvaAI desktop \u2014 provider `";
constexpr std::string_view kProviderNpm = "@ai-sdk/openai-compatible";
constexpr uint64_t kDefaultContext = 131072;
constexpr uint64_t kDefaultOutput = 32768;

std::string with_prefix(std::string_view prefix, std::string_view detail) {
  std::string message(prefix);
  message += detail;
  return message;
}

std::string os_error(int err) { return std::generic_category().message(err); }

// The file's text, or nullopt when there is no file yet.
Result<std::optional<std::string>> read_existing(const fs::path& path) {
  // Non-blocking so that a FIFO planted at the path cannot hang the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(with_prefix(kReadFailed, os_error(errno)));
  }
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) err = errno;
  else if (S_ISDIR(st.st_mode)) err = EISDIR;
  else if (!S_ISREG(st.st_mode)) err = EINVAL;
  if (err != 0) {
    ::close(fd);
    return fail(with_prefix(kReadFailed, os_error(err)));
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ::close(fd);
      return fail(with_prefix(kReadFailed, os_error(err)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>{std::move(text)};
}

// A configuration kept elsewhere and linked into place stays linked: the new
// content replaces the link's target, not the link.
fs::path write_target(const fs::path& path) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    fs::path resolved = fs::canonical(path, ec);
    if (!ec) return resolved;
  }
  return path;
}

// Written to a sibling, flushed, then renamed over the file, so that a
// failure leaves either the old file or the new one, never half of one.
// An existing file keeps its permissions; a new one is the owner's only,
// since it holds the provider's key.
Status write_atomically(const fs::path& target, const std::string& bytes) {
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  std::string leaf = ".";
  leaf += target.filename().string();
  leaf += ".XXXXXX";
  std::string name = (target.parent_path() / leaf).string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(with_prefix(kWriteFailed, os_error(errno)));

  auto abandon = [&](int err, bool close_fd) -> Status {
    if (close_fd) ::close(fd);
    ::unlink(name.c_str());
    return fail(with_prefix(kWriteFailed, os_error(err)));
  };

  if (::fchmod(fd, mode) != 0) return abandon(errno, true);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno, true);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(errno, true);
  if (::close(fd) != 0) return abandon(errno, false);
  if (::rename(name.c_str(), target.c_str()) != 0) return abandon(errno, false);

  // Make the rename itself durable; the new content is in place either way.
  const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  for (const auto& s : list)
    if (s == item) return true;
  return false;
}

FileJson model_entry(const RegisterRequest& r) {
  FileJson model = FileJson::object();
  model["name"] = r.display_name;
  model["id"] = r.model_id;
  model["limit"] = FileJson::object();
  model["limit"]["context"] = r.context.value_or(kDefaultContext);
  model["limit"]["output"] = r.output.value_or(kDefaultOutput);

  const auto& given = r.input_modalities;
  const bool multimodal =
      r.vision.value_or(false) || (given && (contains(*given, "image") || contains(*given, "video")));
  if (multimodal) {
    std::vector<std::string> input =
        given && !given->empty() ? *given : std::vector<std::string>{"text", "image"};
    if (!contains(input, "text")) input.insert(input.begin(), "text");
    model["attachment"] = true;
    model["modalities"] = FileJson::object();
    model["modalities"]["input"] = input;
    model["modalities"]["output"] = FileJson::array({"text"});
  }
  return model;
}

FileJson provider_entry(const RegisterRequest& r) {
  std::string base_url = r.base_url;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();

  FileJson entry = FileJson::object();
  entry["npm"] = std::string(kProviderNpm);
  entry["name"] = r.provider_name;
  entry["options"] = FileJson::object();
  entry["options"]["baseURL"] = base_url;
  entry["options"]["apiKey"] = r.api_key ? *r.api_key : std::string(kPlaceholderApiKey);
  entry["models"] = FileJson::object();
  entry["models"][r.model_id] = model_entry(r);
  return entry;
}

// The provider id ends the header comment; a line break in it would push the
// rest of the id out of the comment and break the file for OpenCode.
std::string header_line(std::string_view provider_id) {
  std::string line(kHeaderPrefix);
  for (char c : provider_id) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line += "`\n";
  return line;
}

}  // namespace

Json to_json(const OpenCodeRegisterResult& result) {
  Json j = Json::object();
  j["ok"] = result.ok;
  j["path"] = result.path;
  j["provider_id"] = result.provider_id;
  j["model_ref"] = result.model_ref;
  j["display_name"] = result.display_name;
  return j;
}

fs::path config_path(const fs::path& home) { return home / ".config" / "opencode" / "opencode.jsonc"; }

Result<OpenCodeRegisterResult> register_model(const RegisterRequest& request, const fs::path& home) {
  const fs::path path = config_path(home);

  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(with_prefix(kMkdirFailed, ec.message()));

  auto existing = read_existing(path);
  if (!existing) return fail(existing.error());

  FileJson root = FileJson::object();
  if (*existing) {
    root = parse_json<FileJson>(strip_comments(**existing));
    if (root.is_discarded() || !root.is_object()) return fail(std::string(kNotAnObject));
  }

  const std::string model_ref = request.provider_id + "/" + request.model_id;
  if (!root.contains("$schema")) root["$schema"] = std::string(kConfigSchemaUrl);
  if (!root.contains("provider") || !root["provider"].is_object()) root["provider"] = FileJson::object();
  root["provider"][request.provider_id] = provider_entry(request);
  if (request.set_default.value_or(true)) {
    root["model"] = model_ref;
    root["small_model"] = model_ref;
  }

  std::string bytes = header_line(request.provider_id);
  try {
    bytes += root.dump(2);
  } catch (const FileJson::type_error&) {
    // Only text that is not UTF-8 can fail here; nothing has been written.
    return fail(with_prefix(kWriteFailed, kInvalidText));
  }
  bytes += '\n';

  if (auto written = write_atomically(write_target(path), bytes); !written) return fail(written.error());

  return OpenCodeRegisterResult{
      .ok = true,
      .path = path.string(),
      .provider_id = request.provider_id,
      .model_ref = model_ref,
      .display_name = request.display_name,
  };
}

Result<OpenCodeRegisterResult> register_model(const RegisterRequest& request) {
  // An empty HOME is as good as none: the file would land in whatever the
  // working directory happens to be.
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail(std::string(kHomeUnset));
  return register_model(request, fs::path(home));
}

}  // namespace norva::opencode
