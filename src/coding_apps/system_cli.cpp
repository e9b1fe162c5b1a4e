/*
 * Implements SystemCli, which finds, checks and runs the coding tools' external programs on Linux
 * and macOS, plus free helpers for versions, path checks and JSON metadata. The constructor
 * snapshots the environment once: a filtered PATH, a fixed set of variables, and whether any VS
 * Code relocation variable is set. find, npm, editor and run then work from that snapshot, not
 * from the live environment. find resolves candidates to canonical paths and refuses
 * world-writable ancestors through trusted(). Files under an installation root are created or read
 * without following a final link, and a failed run ends with end_group killing the command's
 * process group.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "coding_apps/cli.hpp"
#include "coding_apps/messages.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"

namespace norva::coding_apps {
namespace {

// Variables copied into the snapshot when set, in this order; run passes them to any command whose
// invocation brings no environment of its own, and variable() answers only for these names.
constexpr const char* kSnapshotNames[] = {"HOME",          "USERPROFILE",     "APPDATA", "LOCALAPPDATA",
                                          "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "DISPLAY",
                                          "WAYLAND_DISPLAY", "SystemRoot"};
// Any of these moves VS Code's data somewhere its standard inventory cannot vouch for.
constexpr const char* kVsCodeCustomNames[] = {"VSCODE_PORTABLE", "VSCODE_EXTENSIONS", "VSCODE_USER_DATA_DIR",
                                              "VSCODE_AGENT_FOLDER", "XDG_CONFIG_HOME"};

#if defined(__APPLE__)
// Where VS Code keeps user data on macOS, relative to the canonical HOME; editor() checks every
// component of the resulting path.
constexpr const char* kUserDataRelative = "Library/Application Support/Code";
#else
// VS Code's Linux layout.
constexpr const char* kUserDataRelative = ".config/Code";
#endif

// Failure messages returned to the user through fail().
constexpr const char* kNodeRequired = "Richiesto Node.js su percorso assoluto attendibile.";
constexpr const char* kNpmRequired =
    "Richiesto npm con modulo npm-cli.js verificabile; wrapper personalizzati non supportati.";
constexpr const char* kNpmWrapper = "npm deve risolvere al modulo npm-cli.js ufficiale, non a un wrapper shell.";
constexpr const char* kNpmLayout = "Layout npm non verificabile.";
constexpr const char* kNpmMetadata = "Metadati npm non verificabili.";
constexpr const char* kCodeRequired = "Richiesta CLI VS Code 'code' nel PATH; nessun editor viene autoinstallato.";
constexpr const char* kPrepareFailed = "Impossibile preparare la directory appdata isolata.";
constexpr const char* kReservationsDir = "Directory prenotazioni non disponibile.";
constexpr const char* kNodeDir = "Directory Node dedicata non disponibile.";
constexpr const char* kNodeBinding = "Binding Node non riuscito.";
constexpr const char* kNodeMismatch = "Binding Node esistente non corrispondente; nessuna sovrascrittura.";
constexpr const char* kNodePath = "PATH Node dedicato non valido.";
constexpr const char* kStartFailed = "Avvio CLI non riuscito.";

// Passed as the runner's poll interval for every command run() starts.
constexpr std::chrono::milliseconds kPollInterval{25};
// A receipt holds one version; more than this cannot match any.
constexpr std::size_t kReceiptLimit = 4096;

// Missing covers ENOENT and ENOTDIR; any other lstat failure is Error, which editor() treats like
// an entry it cannot rule out.
enum class Entry { Missing, Present, Error };

// What is at `path` itself, links not followed.
Entry entry_at(const fs::path& path, struct stat* out = nullptr) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (out != nullptr) *out = st;
    return Entry::Present;
  }
  return errno == ENOENT || errno == ENOTDIR ? Entry::Missing : Entry::Error;
}

// Based on lstat: a link to a regular file does not count as a regular file here.
bool is_regular_file_nofollow(const fs::path& path) {
  struct stat st{};
  return entry_at(path, &st) == Entry::Present && S_ISREG(st.st_mode);
}

// Default EnvironmentLookup when the options bring none: reads this process's environment at the
// moment of the call.
std::optional<std::string> process_variable(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Splits at every ':' and keeps empty pieces: "/a::/b" gives "/a", "", "/b", and "" gives one
// empty entry; the constructor then drops empty and relative entries.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Reads at most `limit` + 1 bytes of a file, not through a final link.
std::optional<std::string> read_bounded(const fs::path& path, std::size_t limit) {
  // O_NOFOLLOW refuses only a final link; links in earlier components are still followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[4096];
  bool ok = true;
  // Stops once more than limit bytes are held, so at most one extra buffer is read; cutting to
  // limit + 1 lets a caller tell too large (size > limit) from fitting.
  while (data.size() <= limit) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r == 0) break;
    if (r < 0) {
      // A read interrupted by a signal is retried; any other error drops everything read so far.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    data.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  if (data.size() > limit + 1) data.resize(limit + 1);
  return data;
}

// Folds only A-Z, byte by byte and independent of locale; used to match extension identifiers.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// True only when the whole field is what version() picks: "1.2.3" and "1.2.3-beta" pass, while
// "v1.2.3" (version() gives "1.2.3"), " 1.2.3" and "1.2" do not.
bool is_exact_version(const std::string& field) { return version(field) == field; }

class FileReservation final : public Reservation {
 public:
  // Owns the open descriptor of the file reserve() created exclusively.
  FileReservation(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~FileReservation() override {
    // Dropped without release: the file stays and blocks later installations.
    if (fd_ >= 0) ::close(fd_);
  }
  FileReservation(const FileReservation&) = delete;
  FileReservation& operator=(const FileReservation&) = delete;

  // Unlinks before closing: when unlink fails, the file stays and the descriptor stays open, so
  // the reservation is still held.
  Status release() override {
    if (::unlink(path_.c_str()) != 0) return fail(msg::kReleaseFailed);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return {};
  }

 private:
  fs::path path_;
  int fd_;
};

}  // namespace

// --- free helpers --------------------------------------------------------

std::optional<std::string> version(std::string_view text) {
  // Returns the first whitespace-separated word that is a version: an optional leading 'v'
  // dropped, at most 64 letters, digits, '.', '+' or '-', and a part before the first '-' or '+'
  // of exactly three non-empty digit groups. For "node v20.11.1", "node" fails the digit check and
  // "v20.11.1" gives "20.11.1"; no match gives nullopt.
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    size_t end = i;
    while (end < text.size() && !is_space(text[end])) ++end;
    std::string_view word = text.substr(i, end - i);
    i = end;
    if (word.empty()) continue;
    // Only one 'v' is dropped, and it is not counted in the 64-character limit.
    if (word.front() == 'v') word.remove_prefix(1);
    if (word.size() > 64) continue;
    bool allowed = true;
    for (char c : word) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alnum && c != '.' && c != '+' && c != '-') allowed = false;
    }
    if (!allowed) continue;
    // Prerelease and build suffixes are kept in the result but not checked: "1.2.3-rc.1" has core
    // "1.2.3".
    std::string_view core = word.substr(0, word.find_first_of("-+"));
    int parts = 0;
    bool numeric = true;
    size_t start = 0;
    while (numeric) {
      size_t dot = core.find('.', start);
      std::string_view part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (part.empty()) numeric = false;
      for (char c : part)
        if (c < '0' || c > '9') numeric = false;
      ++parts;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (numeric && parts == 3) return std::string(word);
  }
  return std::nullopt;
}

// Accepts an absolute path whose canonical form is not cwd itself and where neither it nor any
// ancestor up to the root has S_IWOTH set. Only equality with cwd is refused, not lying inside it;
// any canonicalization or stat failure refuses.
bool trusted(const fs::path& path, const std::optional<fs::path>& cwd) {
  if (!path.is_absolute()) return false;
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return false;
  if (cwd && canonical == *cwd) return false;
  for (fs::path p = canonical;; p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return false;
    if ((st.st_mode & S_IWOTH) != 0) return false;
    if (p == p.parent_path()) break;
  }
  return true;
}

// Where an installation under root puts each tool's program: the npm bin link for OpenCode,
// otherwise aider/bin/aider.
fs::path managed_program(const fs::path& root, AppId app) {
  if (app == AppId::OpenCode) return root / "opencode" / "node_modules" / ".bin" / "opencode";
  return root / "aider" / "bin" / "aider";
}

// Reads JSON only when path is already canonical (no links, '.' or '..' anywhere) and a regular
// file; the one extra byte read_bounded allows is what reveals a file over kMetadataLimit. Parsing
// does not throw: malformed text gives a discarded value and fails.
Result<Json> metadata(const fs::path& path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec || canonical != path) return fail("not canonical");
  if (!is_regular_file_nofollow(path)) return fail("not a regular file");
  auto data = read_bounded(path, kMetadataLimit);
  if (!data) return fail("unreadable");
  if (data->size() > kMetadataLimit) return fail("too large");
  Json j = Json::parse(*data, nullptr, false);
  if (j.is_discarded()) return fail("not JSON");
  return j;
}

// Needs an object with string "name" and "version"; other members are ignored, and the version's
// form is left to callers.
Result<PackageMetadata> package_metadata(const fs::path& path) {
  NORVA_TRY(const Json j, metadata(path));
  if (!j.is_object()) return fail("not an object");
  auto name = j.find("name");
  auto ver = j.find("version");
  if (name == j.end() || !name->is_string() || ver == j.end() || !ver->is_string()) return fail("fields");
  return PackageMetadata{name->get<std::string>(), ver->get<std::string>()};
}

// Each entry needs a string "version" and an "identifier" object with a string "id"; one bad entry
// fails the whole list, and an empty array gives an empty list.
Result<std::vector<ExtensionMetadata>> extensions_metadata(const fs::path& path) {
  NORVA_TRY(const Json j, metadata(path));
  if (!j.is_array()) return fail("not a list");
  std::vector<ExtensionMetadata> out;
  for (const auto& e : j) {
    if (!e.is_object()) return fail("entry");
    auto ident = e.find("identifier");
    auto ver = e.find("version");
    if (ident == e.end() || !ident->is_object() || ver == e.end() || !ver->is_string()) return fail("entry");
    auto id = ident->find("id");
    if (id == ident->end() || !id->is_string()) return fail("entry");
    out.push_back({id->get<std::string>(), ver->get<std::string>()});
  }
  return out;
}

// --- SystemCli -------------------------------------------------------------

SystemCli::SystemCli(const CodingAppsOptions& options)
    : kill_program_(options.kill_program), kill_timeout_(options.kill_timeout) {
  // The lookup is used only inside the constructor; later calls read the snapshot.
  const EnvironmentLookup lookup = options.environment ? options.environment : EnvironmentLookup(process_variable);
  std::error_code ec;
  // When the working directory cannot be resolved, cwd_ stays unset and trusted() skips its cwd
  // comparison.
  fs::path cwd = options.working_dir ? fs::canonical(*options.working_dir, ec) : fs::current_path(ec);
  if (!ec) cwd_ = cwd;

  // Keeps only absolute PATH entries that resolve, hold no ':' once resolved and pass trusted(),
  // joined canonically in their original order, duplicates included; an unset or fully filtered
  // PATH leaves path_ empty and find() finds nothing.
  if (auto path = lookup("PATH")) {
    for (const auto& entry : split_path(*path)) {
      const fs::path dir(entry);
      if (!dir.is_absolute()) continue;
      const fs::path canonical = fs::canonical(dir, ec);
      if (ec) continue;
      // A resolved name holding ':' would split into other directories once joined.
      if (canonical.string().find(':') != std::string::npos) continue;
      if (!trusted(canonical)) continue;
      if (!path_.empty()) path_ += ':';
      path_ += canonical.string();
    }
  }
  for (const char* name : kSnapshotNames)
    if (auto v = lookup(name)) env_.emplace_back(name, *v);
  // Set when any of these is defined, even to an empty value; editor() then refuses.
  for (const char* name : kVsCodeCustomNames)
    if (lookup(name)) vscode_custom_ = true;
}

// Only names from kSnapshotNames set at construction can be found; PATH and any other name give
// nullopt.
std::optional<std::string> SystemCli::variable(std::string_view name) const {
  for (const auto& [n, v] : env_)
    if (n == name) return v;
  return std::nullopt;
}

bool SystemCli::trusted(const fs::path& path) const { return coding_apps::trusted(path, cwd_); }

// The first PATH directory holding a regular file with any execute bit wins, and the canonical
// target is returned, so a link named npm yields the file it points to.
std::optional<fs::path> SystemCli::find(const std::string& name) const {
  if (path_.empty()) return std::nullopt;
  for (const auto& dir : split_path(path_)) {
    const fs::path candidate = fs::path(dir) / name;
    if (!candidate.is_absolute()) continue;
    std::error_code ec;
    const fs::path canonical = fs::canonical(candidate, ec);
    if (ec || !trusted(canonical)) continue;
    struct stat st{};
    if (::stat(canonical.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return canonical;
  }
  return std::nullopt;
}

// lstat-based: a dangling link counts as present, and an lstat error other than missing counts as
// absent.
bool SystemCli::exists(const fs::path& path) const { return entry_at(path) == Entry::Present; }

Status SystemCli::prepare(const fs::path& root, AppId app) {
  // Creates runtime/<id>/{tmp,config,cache,data} and receipts under root; existing directories are
  // no error, and the first failure stops the rest.
  const fs::path runtime = root / "runtime" / std::string(info(app).id);
  std::error_code ec;
  for (const char* sub : {"tmp", "config", "cache", "data"}) {
    fs::create_directories(runtime / sub, ec);
    if (ec) return fail(kPrepareFailed);
  }
  fs::create_directories(root / "receipts", ec);
  if (ec) return fail(kPrepareFailed);
  return {};
}

// Read only when the path is canonical (so root must be canonical too) and a regular file;
// otherwise nullopt. The content comes back untrimmed, up to kReceiptLimit + 1 bytes.
std::optional<std::string> SystemCli::receipt(const fs::path& root, AppId app) const {
  const fs::path path = root / "receipts" / std::string(info(app).id);
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec || canonical != path || !is_regular_file_nofollow(path)) return std::nullopt;
  return read_bounded(path, kReceiptLimit);
}

Status SystemCli::save_receipt(const fs::path& root, AppId app) {
  const fs::path path = root / "receipts" / std::string(info(app).id);
  // Never through a link: the receipt is ours, wherever a link would point is not.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail("receipt");
  // The receipt holds exactly the target version, the bytes receipt() later reads back.
  const std::string_view content = info(app).target_version;
  size_t done = 0;
  // Retries after a signal; an error or a zero-byte write ends the loop short, and the short count
  // then fails, leaving the file truncated or partial.
  while (done < content.size()) {
    ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  // A failed close also fails the receipt, even when every byte was written.
  const bool closed = ::close(fd) == 0;
  if (done != content.size() || !closed) return fail("receipt");
  return {};
}

// Decided at build time: true on Linux and macOS, false elsewhere.
bool SystemCli::supported() const {
#if defined(__linux__) || defined(__APPLE__)
  return true;
#else
  return false;
#endif
}

Result<NpmPaths> SystemCli::npm() const {
  // Because find() returns canonical targets, npm must resolve to npm-cli.js inside a directory
  // named bin: /usr/lib/node_modules/npm/bin/npm-cli.js gives package /usr/lib/node_modules/npm,
  // whose package.json must name "npm" with an exact version.
  auto node = find("node");
  if (!node) return fail(kNodeRequired);
  auto npm_cli = find("npm");
  if (!npm_cli) return fail(kNpmRequired);
  const fs::path bin = npm_cli->parent_path();
  if (npm_cli->filename() != "npm-cli.js" || bin.filename() != "bin") return fail(kNpmWrapper);
  const fs::path package = bin.parent_path();
  if (package.empty() || package == bin) return fail(kNpmLayout);
  auto meta = package_metadata(package / "package.json");
  // Every metadata refusal gives the same message.
  if (!meta || meta->name != "npm" || !is_exact_version(meta->version) || !trusted(*npm_cli)) return fail(kNpmMetadata);
  return NpmPaths{*node, *npm_cli};
}

Result<Editor> SystemCli::editor() const {
  // Every refusal below gives kVsCodeInventory, except a missing 'code'.
  if (vscode_custom_) return fail(msg::kVsCodeInventory);
  auto code = find("code");
  if (!code) return fail(kCodeRequired);

  // The canonical program's directory must be named bin; the directory above it is taken as the
  // application directory.
  const fs::path bin = code->parent_path();
  if (bin.filename() != "bin") return fail(msg::kVsCodeInventory);
  const fs::path app = bin.parent_path();

  // The product package.json is looked for under resources/app first, then in the application
  // directory; it must name "code-oss" with an exact version.
  fs::path package = app / "resources" / "app" / "package.json";
  if (!is_regular_file_nofollow(package)) package = app / "package.json";
  auto meta = package_metadata(package);
  if (!meta || meta->name != "code-oss" || !is_exact_version(meta->version)) return fail(msg::kVsCodeInventory);

  // Portable installations keep their data beside the program.
  if (entry_at(app / "data") != Entry::Missing) return fail(msg::kVsCodeInventory);
  // Any ancestor named *.app with a code-portable-data entry beside it refuses too; an entry that
  // cannot be inspected counts as present.
  for (fs::path p = app;; p = p.parent_path()) {
    if (p.filename().string().ends_with(".app") &&
        entry_at(p.parent_path() / "code-portable-data") != Entry::Missing)
      return fail(msg::kVsCodeInventory);
    if (p == p.parent_path()) break;
  }

  // HOME comes from the constructor's snapshot and is canonicalized before use.
  auto home_value = variable("HOME");
  if (!home_value) return fail(msg::kVsCodeInventory);
  std::error_code ec;
  const fs::path home = fs::canonical(fs::path(*home_value), ec);
  if (ec) return fail(msg::kVsCodeInventory);
  const fs::path user_data = home / kUserDataRelative;
  // Each component of user_data up to the root may be missing, but must not be a link or give an
  // lstat error; a missing user data directory is accepted.
  for (fs::path p = user_data;; p = p.parent_path()) {
    struct stat st{};
    const Entry e = entry_at(p, &st);
    if (e == Entry::Error || (e == Entry::Present && S_ISLNK(st.st_mode))) return fail(msg::kVsCodeInventory);
    if (p == p.parent_path()) break;
  }
  // Any entry at User/profiles refuses, including one that cannot be inspected.
  if (entry_at(user_data / "User" / "profiles") != Entry::Missing) return fail(msg::kVsCodeInventory);

  // A missing or malformed extensions.json refuses the editor instead of meaning no extensions.
  const fs::path extensions = home / ".vscode" / "extensions";
  if (!extensions_metadata(extensions / "extensions.json")) return fail(msg::kVsCodeInventory);
  return Editor{*code, meta->version, extensions, user_data};
}

Result<std::optional<std::string>> SystemCli::inventory(const Editor& editor, AppId app) const {
  // Matches the tool's extension by case-insensitive id: nullopt when absent, its version when
  // listed once with an exact version, a failure when listed twice or with any other version.
  auto list = extensions_metadata(editor.extensions_dir / "extensions.json");
  if (!list) return fail(msg::kVsCodeInventory);
  std::optional<std::string> found;
  for (const auto& e : *list) {
    if (!ascii_iequals(e.id, info(app).extension)) continue;
    if (found || !is_exact_version(e.version)) return fail(msg::kVsCodeInventory);
    found = e.version;
  }
  return found;
}

Result<std::unique_ptr<Reservation>> SystemCli::reserve(const fs::path& root, AppId app) {
  // O_EXCL makes creation exclusive: any existing entry, file or link, fails with
  // kReservationPresent, so each tool has one reservation until release() removes the file.
  const fs::path dir = root / ".reservations";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(kReservationsDir);
  const fs::path path = dir / std::string(info(app).id);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(msg::kReservationPresent);
  return std::unique_ptr<Reservation>(std::make_unique<FileReservation>(path, fd));
}

Result<std::string> SystemCli::run(const Invocation& inv, std::chrono::milliseconds timeout) {
  // A relative program or a zero or negative timeout fails before anything starts.
  if (!inv.program.is_absolute()) return fail(kStartFailed);
  if (timeout.count() <= 0) return fail(msg::kTimeout);

  std::string search = path_;
  if (inv.node) {
    // Package scripts that call `node` get the verified program.
    const fs::path bin = inv.cwd / "node-bin";
    std::error_code ec;
    fs::create_directory(bin, ec);
    if (ec) return fail(kNodeDir);
    const fs::path link = bin / "node";
    // An existing link is reused, never replaced; it must resolve to exactly *inv.node, which
    // therefore has to be canonical, as find() returns it.
    if (entry_at(link) == Entry::Missing) {
      fs::create_symlink(*inv.node, link, ec);
      if (ec) return fail(kNodeBinding);
    }
    const fs::path target = fs::canonical(link, ec);
    if (ec || target != *inv.node) return fail(kNodeMismatch);
    // A relative cwd, or a ':' in it, would change what the PATH entry means.
    if (!bin.is_absolute() || bin.string().find(':') != std::string::npos) return fail(kNodePath);
    // node-bin goes first, so `node` finds the bound program before any filtered PATH entry.
    search = path_.empty() ? bin.string() : bin.string() + ":" + path_;
  }

  process::RunOptions o;
  o.program = inv.program.string();
  o.args = inv.args;
  o.env = process::Environment::empty();
  // Only PATH, the C.UTF-8 locale, and either the invocation's own variables or, when it has none,
  // the constructor's snapshot reach the command.
  o.env.set = {{"PATH", search}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}};
  for (const auto& v : inv.env.empty() ? env_ : inv.env) o.env.set.push_back(v);
  o.cwd = inv.cwd;
  o.search_path = "";  // the program is absolute; never looked up on our own PATH
  o.capture = inv.capture;
  o.capture_limit = kOutputLimit;
  o.drain_excess = true;
  o.timeout = timeout;
  // The command gets its own process group, which end_group signals after a failure.
  o.new_process_group = true;
  o.poll_interval = kPollInterval;

  auto ran = process::run(o);
  if (!ran) return fail(kStartFailed);

  // Maps the outcome to one message, in this order: timeout, wait failure, unsuccessful exit, then
  // for captured output a read error, incomplete output (reported as a timeout), too much output
  // and invalid UTF-8; without capture, success gives an empty string.
  Result<std::string> out = [&]() -> Result<std::string> {
    switch (ran->end) {
      case process::RunEnd::TimedOut: return fail(msg::kTimeout);
      case process::RunEnd::WaitFailed: return fail(msg::kWaitFailed);
      case process::RunEnd::Exited: break;
    }
    if (!ran->status.success()) return fail(msg::kExitFailed);
    if (!inv.capture) return std::string();
    if (ran->output_error) return fail(msg::kOutputRead);
    if (!ran->output_complete) return fail(msg::kTimeout);
    if (ran->output_exceeded) return fail(msg::kOutputTooBig);
    if (!text::valid_utf8(ran->output)) return fail(msg::kOutputInvalid);
    return std::move(ran->output);
  }();
  // Every failure after the command started kills its group; a command that never started has
  // none.
  if (!out) end_group(ran->pid);
  return out;
}

// Whatever the failed command left in its process group is killed. The runner
// has already killed and reaped the child itself (at once when it exited, with
// its group at a deadline), so nothing of it remains to wait for.
void SystemCli::end_group(pid_t pid) const {
  // 0 and 1 would name our own group or every process.
  if (pid <= 1) return;
  // Runs with an empty environment, no PATH lookup and its own timeout; whether the kill succeeds
  // is ignored.
  process::RunOptions k;
  k.program = kill_program_.string();
  // "--" first: procps-ng's kill reads a bare negative number after a signal
  // option as an option and then signals every process (-1).
  k.args = {"-KILL", "--", "-" + std::to_string(pid)};
  k.env = process::Environment::empty();
  k.search_path = "";
  k.timeout = kill_timeout_;
  (void)process::run(k);
}

}  // namespace norva::coding_apps
