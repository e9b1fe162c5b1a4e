/*
 * Checks an update server for a newer release, downloads its package, verifies the signature,
 * swaps the unpacked files in for the running installation and restarts into them.
 * UpdaterBuilder::build validates endpoints, current version, public key and headers once, so
 * Updater::check can rely on them; check fills each endpoint template, calls fetch and turns the
 * release document into an Update that carries the package address, signature, headers and the
 * http origin it may use. Update::download fetches the package with the same per-hop origin rules.
 * Update::install verifies the signature before anything touches the disk, then stages, probes,
 * exchanges directories and keeps the old tree as a hidden sibling. restart execs the new
 * executable and, only if exec returns, swaps that sibling back into place.
 */
#include "platform/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#include "core/json.hpp"
#include "core/text.hpp"
#include "crypto/base64.hpp"
#include "crypto/minisign.hpp"
#include "platform/directories.hpp"
#include "platform/process.hpp"

namespace norva::updater {
namespace fs = std::filesystem;

namespace {

// The engine's own messages. Server answers and program output never become part of them.
constexpr std::string_view kBadKey = "chiave pubblica degli aggiornamenti non valida";
constexpr std::string_view kNoEndpoint = "nessun indirizzo di aggiornamento configurato";
constexpr std::string_view kBadHeader = "intestazione di richiesta non valida: ";
constexpr std::string_view kBadCurrentVersion = "versione dell'applicazione non valida: ";
constexpr std::string_view kBadAddress = "indirizzo di aggiornamento non valido: ";
constexpr std::string_view kRefusedAddress =
    "indirizzo rifiutato: gli aggiornamenti passano solo per https (o per lo stesso server http locale)";
constexpr std::string_view kTooManyRedirects = "troppi reindirizzamenti dal server di aggiornamento";
constexpr std::string_view kRequestFailed = "richiesta di aggiornamento non riuscita: ";
constexpr std::string_view kCheckStatus = "il server di aggiornamento ha risposto con lo stato ";
constexpr std::string_view kBadDocument = "descrizione della versione non valida: ";
constexpr std::string_view kDocumentTooLarge = "descrizione della versione troppo grande";
constexpr std::string_view kNoPlatform = "nessun pacchetto per questa piattaforma: ";
constexpr std::string_view kDownloadStatus = "Download request failed with status: ";
constexpr std::string_view kPackageTooLarge = "pacchetto di aggiornamento troppo grande";
constexpr std::string_view kSignatureRefused =
    "il pacchetto di aggiornamento non supera la verifica della firma (";
constexpr std::string_view kUntouched = "installazione non modificata";
constexpr std::string_view kNotInstalled =
    "questa copia dell'applicazione non è un'installazione aggiornabile: installazione non modificata";
constexpr std::string_view kBadPackage = "pacchetto di aggiornamento non valido (";
constexpr std::string_view kStagingFailed = "preparazione dell'aggiornamento non riuscita: ";
constexpr std::string_view kReplaceFailed = "sostituzione dell'installazione non riuscita: ";
constexpr std::string_view kRestartFailed =
    "avvio della nuova versione non riuscito: ripristinata la versione precedente";
constexpr std::string_view kRestartUnrecovered =
    "avvio della nuova versione non riuscito e versione precedente non ripristinata";
constexpr std::string_view kPreviousNotOurs =
    "accanto all'installazione c'è una cartella estranea con il nome riservato agli aggiornamenti: "
    "installazione non modificata";

// ---------------------------------------------------------------------------
// Small helpers

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Empty text is refused, and so is any sign, so to_number never accepts "-1" or "+1".
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Whole-string parse: every byte must be a digit and all of them consumed; a value too big for T
// gives result_out_of_range and false. Leading zeros such as "07" pass here and are refused by
// callers where that matters.
template <class T>
bool to_number(std::string_view s, T& out) {
  if (!all_digits(s)) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Always yields at least one piece: "" gives {""} and "1..2" gives {"1", "", "2"}; callers refuse
// the empty pieces. The views point into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Non-empty ASCII letters, digits and '-', the characters allowed in pre-release and build
// identifiers.
bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not replaced again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// Reads one byte past the limit so that an oversized file shows itself: with limit 65536, a
// 70000-byte file yields 65537 bytes and "too large", while a file of exactly 65536 bytes passes.
Result<std::string> read_small_file(const fs::path& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open");
  std::string data;
  data.resize(limit + 1);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > limit) return fail("too large");
  return data;
}

// ---------------------------------------------------------------------------
// Origins: plain HTTP is followed only within the local origin it started on.

bool same_origin(const url::Url& a, const url::Url& b) {
  // An origin is scheme, host and port together; a path never matters.
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// https needs a host; plain http only when an http origin was recorded and the target shares it;
// every other scheme is refused. check records an origin only for an http endpoint, so an https
// endpoint can never lead to http.
bool allowed(const url::Url& target, const std::optional<url::Url>& http_origin) {
  if (target.scheme == "https") return target.host.has_value();
  if (target.scheme == "http") return http_origin.has_value() && same_origin(target, *http_origin);
  return false;
}

// ---------------------------------------------------------------------------
// HTTP over libcurl

void curl_init_once() {
  // curl_global_init must run once before any handle is made; the once_flag keeps concurrent first
  // calls from racing.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Linear lookup for an error text; unknown codes show as the bare number, so 404 gives "404 Not
// Found" and 499 gives "499".
std::string status_text(long code) {
  static const std::pair<long, const char*> kReasons[] = {
      {400, "Bad Request"},         {401, "Unauthorized"},          {402, "Payment Required"},
      {403, "Forbidden"},           {404, "Not Found"},             {405, "Method Not Allowed"},
      {406, "Not Acceptable"},      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},     {409, "Conflict"},              {410, "Gone"},
      {411, "Length Required"},     {412, "Precondition Failed"},   {413, "Payload Too Large"},
      {414, "URI Too Long"},        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},  {418, "I'm a teapot"},          {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"},               {424, "Failed Dependency"},
      {426, "Upgrade Required"},    {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"},     {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},       {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"},        {511, "Network Authentication Required"},
      {204, "No Content"},          {206, "Partial Content"},       {300, "Multiple Choices"},
      {301, "Moved Permanently"},   {302, "Found"},                 {303, "See Other"},
      {304, "Not Modified"},        {307, "Temporary Redirect"},    {308, "Permanent Redirect"},
  };
  for (const auto& [c, reason] : kReasons)
    if (c == code) return std::to_string(code) + " " + reason;
  return std::to_string(code);
}

// Only these codes are followed; 300 and 304 come back to the caller as plain statuses.
bool is_redirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Parameters of one fetch. A timeout of 0 means no overall limit; `headers` and `on_chunk` are
// borrowed and must outlive the call; `too_large` is the message returned when `limit` is passed.
struct Fetch {
  std::string url;
  std::optional<url::Url> http_origin;
  const std::vector<Header>* headers = nullptr;
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{30000};
  int max_redirects = 10;
  size_t limit = 0;
  std::string_view too_large;
  std::string user_agent;
  const ChunkCallback* on_chunk = nullptr;
};

struct Fetched {
  long status = 0;
  std::string body;
};

// State shared between fetch and on_write for one hop, passed through CURLOPT_WRITEDATA.
struct Transfer {
  CURL* curl = nullptr;
  size_t limit = 0;
  const ChunkCallback* on_chunk = nullptr;
  std::string body;
  bool too_large = false;
  bool stopped_at_status = false;  // an answer other than success: its body is not wanted
  std::exception_ptr error;
};

// Returning anything other than `len` makes libcurl stop the transfer with CURLE_WRITE_ERROR; the
// flags set here tell fetch why it stopped.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  // The code is known by the time body bytes arrive; for a redirect or error status the body is
  // discarded and the flag lets fetch treat the write error as an ordinary end.
  if (code < 200 || code > 299) {
    t->stopped_at_status = true;
    return 0;
  }
  curl_off_t announced = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  // The subtraction cannot wrap because the body only grows after passing this check. With limit
  // 1000 and 900 bytes held, a 200-byte chunk fails since 200 > 100; an announced length above the
  // limit fails at the first chunk.
  if (len > t->limit - t->body.size() ||
      (announced >= 0 && static_cast<unsigned long long>(announced) > t->limit)) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, len);
  // The callback gets this chunk's length and the announced total, when there is one, for progress
  // reporting.
  if (t->on_chunk != nullptr && *t->on_chunk) {
    try {
      (*t->on_chunk)(len, announced >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(announced)) : std::nullopt);
    } catch (...) {
      // Nothing may unwind through libcurl: carried out and rethrown after the transfer.
      t->error = std::current_exception();
      return 0;
    }
  }
  return len;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One GET, following redirects by hand so that every hop is checked: https
// anywhere, plain http only on the local origin allowed, credentials only to
// the origin they were meant for.
Result<Fetched> fetch(const Fetch& f) {
  // Every hop gets a fresh handle and header list, and each new address is checked against
  // allowed() before any request is made.
  curl_init_once();
  auto first = url::parse(f.url);
  if (!first) return fail(std::string(kBadAddress) + first.error());
  url::Url current = *first;
  // The first address is the origin that the caller's headers belong to.
  const url::Url origin = current;
  // One start time for all hops, so the timeout covers the whole chain of redirects, not each
  // request.
  const auto started = std::chrono::steady_clock::now();

  // `hop` counts redirects followed so far.
  for (int hop = 0;; ++hop) {
    if (!allowed(current, f.http_origin)) return fail(std::string(kRefusedAddress));
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return fail(std::string(kRequestFailed) + "libcurl");
    std::unique_ptr<curl_slist, SlistDeleter> list;
    // curl_slist_append returns the head of the list, or null on failure, leaving the old list
    // intact. The owned pointer is released first because `next` is that same list, and resetting
    // without releasing would free it.
    auto add = [&list](const std::string& line) {
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (next != nullptr) {
        (void)list.release();
        list.reset(next);
      }
    };
    // After a redirect to another origin the caller's headers are left out, so credentials never
    // reach a host they were not meant for.
    if (f.headers != nullptr && same_origin(current, origin))
      for (const Header& h : *f.headers) add(h.name + ": " + h.value);
    // Only the raw bytes: what is counted and verified is what was signed.
    add("Accept-Encoding: identity");

    const std::string href = url::serialize(current, true);
    Transfer t;
    t.curl = curl.get();
    t.limit = f.limit;
    t.on_chunk = f.on_chunk;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, href.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe when several
    // threads fetch.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Redirects are left to this loop so each hop passes allowed() and the header rule.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, f.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(f.connect_timeout.count()));
    // The time left over all hops is given to this hop: with 20000 ms allowed and 19500 spent, 500
    // ms remain. It never goes below 1 ms, because 0 would mean no timeout to libcurl.
    if (f.timeout.count() > 0) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      const auto left = std::max<long long>(1, f.timeout.count() - spent.count());
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }

    const CURLcode rc = curl_easy_perform(c);
    // An exception thrown by the chunk callback was held through libcurl and is thrown again here,
    // now outside its frames.
    if (t.error) std::rethrow_exception(t.error);
    // Checked before the result code because an oversized body also ends as CURLE_WRITE_ERROR.
    if (t.too_large) return fail(std::string(f.too_large));
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    // A write error is an ordinary end only when on_write stopped at a non-success status; any
    // other libcurl failure ends the fetch.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped_at_status))
      return fail(std::string(kRequestFailed) + curl_easy_strerror(rc));

    // libcurl gives the Location already resolved against the current address. A redirect without
    // Location falls through and is returned with its status.
    if (is_redirect(code)) {
      char* location = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
      if (location != nullptr) {
        // With max_redirects 10, hops 0 to 9 may follow a redirect; the eleventh redirect is
        // refused.
        if (hop >= f.max_redirects) return fail(std::string(kTooManyRedirects));
        auto next = url::parse(location);
        if (!next) return fail(std::string(kRefusedAddress));
        current = std::move(*next);
        continue;
      }
    }
    // For a non-success status the body is empty, since on_write discarded it.
    return Fetched{code, std::move(t.body)};
  }
}

// ---------------------------------------------------------------------------
// Installations

// What an installation.json says about its directory, when the directory is
// an installation of the application `identifier`.
struct Description {
  // A plain file name inside the installation directory, checked by describe_installation.
  std::string executable;
  // A package manager installed this copy and keeps it up to date.
  bool managed = false;
};

// Unreadable, oversized (over 64 KiB) or non-JSON files, a differing identifier or a missing
// executable all mean the directory is not ours. Parsing without exceptions turns bad JSON into a
// non-object.
std::optional<Description> describe_installation(const fs::path& dir, std::string_view identifier) {
  auto text = read_small_file(dir / kInstallationFile, 64 * 1024);
  if (!text) return std::nullopt;
  Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto id = j.find("identifier");
  auto exe = j.find("executable");
  if (id == j.end() || !id->is_string() || id->get<std::string>() != identifier) return std::nullopt;
  if (exe == j.end() || !exe->is_string()) return std::nullopt;
  // A plain file name inside the directory, nothing that leads elsewhere.
  const std::string name = exe->get<std::string>();
  // Refuses names that could reach outside the directory or be cut short at a NUL.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::nullopt;
  // Whatever the member holds, its presence hands the copy to the package
  // manager: replacing files that it tracks would leave it lying about them.
  return Description{name, j.contains(kManagedByKey)};
}

std::optional<std::string> installed_executable(const fs::path& dir, std::string_view identifier) {
  auto d = describe_installation(dir, identifier);
  if (!d) return std::nullopt;
  return d->executable;
}

// The installation the running executable belongs to (the directory holding
// it), when this program may replace it.
Result<fs::path> find_installation(const std::optional<fs::path>& executable, std::string_view identifier) {
  std::optional<fs::path> exe = executable ? executable : platform::executable_path();
  if (!exe) return fail(std::string(kNotInstalled));
  std::error_code ec;
  // weakly_canonical resolves symlinks, so the directory found is the real one that would be
  // swapped; a directory at the root of the file system is refused, as it has no parent to hold
  // the siblings.
  const fs::path dir = fs::weakly_canonical(*exe, ec).parent_path();
  if (ec || dir.empty() || dir == dir.root_path()) return fail(std::string(kNotInstalled));
  auto described = describe_installation(dir, identifier);
  if (!described) return fail(std::string(kNotInstalled));
  // The distinct message lets self_update_allowed tell a managed copy apart from other refusals.
  if (described->managed) return fail(std::string(kManagedCopy));
  return dir;
}

// A hidden sibling: ".<name><suffix>" beside the installation.
fs::path sibling(const fs::path& dir, std::string_view suffix) {
  std::string name = ".";
  name += dir.filename().string();
  name += suffix;
  return dir.parent_path() / name;
}

fs::path previous_of(const fs::path& dir) { return sibling(dir, ".previous"); }

// Swaps two directory entries in one step where the file system can; else
// two renames with the first undone when the second fails.
int exchange(const fs::path& a, const fs::path& b) {
  // RENAME_EXCHANGE swaps both names in one step. Only the errors meaning it is unsupported lead
  // to the fallback; any other error is returned as it is.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  // Fallback: a goes to a.swap, b to a, then a.swap to b. With a as staging and b as the
  // installation, the installation path ends up holding the new files and the staging path the old
  // ones.
  const fs::path aside = a.string() + ".swap";
  if (::rename(a.c_str(), aside.c_str()) != 0) return errno;
  if (::rename(b.c_str(), a.c_str()) != 0) {
    const int e = errno;
    (void)::rename(aside.c_str(), a.c_str());
    return e;
  }
  if (::rename(aside.c_str(), b.c_str()) != 0) return errno;
  return 0;
}

std::string unpack_failure(std::string_view what) {
  return std::string(kBadPackage) + std::string(what) + "): " + std::string(kUntouched);
}

// Unpacks the verified package into `staging` and checks that it is a whole
// installation of this application holding the version it was announced as.
Result<std::string> unpack_and_check(const Config& config, const fs::path& staging, std::string_view package,
                                     const std::string& version) {
  // tar reads the package from standard input ("-f -") and extracts into staging; --no-same-owner
  // keeps the archive's owners from being applied.
  process::RunOptions tar;
  tar.program = config.tar_program;
  tar.search_path = config.tar_search_path;
  tar.args = {"-x", "-z", "-f", "-", "-C", staging.string(), "--no-same-owner"};
  // tar finds gzip on PATH; nothing else of ours is passed on.
  tar.env = process::Environment::empty();
  tar.env.set.emplace_back("PATH", config.tar_search_path);
  tar.env.set.emplace_back("LC_ALL", "C");
  tar.input = std::string(package);
  tar.timeout = config.unpack_timeout;
  auto unpacked = process::run(tar);
  // A failure to start tar is a staging error; tar starting but failing, or running out its time,
  // means the package is bad.
  if (!unpacked) return fail(std::string(kStagingFailed) + unpacked.error().text());
  if (unpacked->end != process::RunEnd::Exited || !unpacked->status.success())
    return fail(unpack_failure("archivio illeggibile"));

  // The unpacked tree must describe itself as an installation of this same application.
  const auto executable_name = installed_executable(staging, config.identifier);
  if (!executable_name) return fail(unpack_failure("manca la descrizione dell'installazione"));
  const fs::path exe = staging / *executable_name;
  std::error_code ec;
  // symlink_status makes a symlink count as missing: the executable must itself be a regular file
  // the owner may run.
  const auto st = fs::symlink_status(exe, ec);
  if (ec || st.type() != fs::file_type::regular || (st.permissions() & fs::perms::owner_exec) == fs::perms::none)
    return fail(unpack_failure("manca l'eseguibile"));

  // The release document is not signed, only the package: the version the
  // package really holds must be the one announced, so an older signed
  // package cannot be passed off as an update.
  process::RunOptions probe;
  probe.program = exe.string();
  probe.args = {"--version"};
  probe.cwd = staging;
  probe.capture = true;
  probe.capture_limit = 4096;
  probe.timeout = config.probe_timeout;
  probe.new_process_group = true;
  auto ran = process::run(probe);
  if (!ran || ran->end != process::RunEnd::Exited || !ran->status.success() || ran->output_exceeded)
    return fail(unpack_failure("l'eseguibile non si avvia"));
  // Output is trimmed and compared in canonical form: "v1.4.0\n" parses to "1.4.0", which matches
  // a `version` of "1.4.0".
  auto reported = parse_version(text::trim(ran->output));
  if (!reported || reported->text() != version) return fail(unpack_failure("versione diversa da quella annunciata"));
  return *executable_name;
}

Status remove_if_ours(const fs::path& dir, std::string_view identifier) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return {};
  if (!fs::is_directory(fs::symlink_status(dir, ec)) || !installed_executable(dir, identifier))
    return fail(std::string(kPreviousNotOurs));
  fs::remove_all(dir, ec);
  if (ec) return fail(std::string(kStagingFailed) + ec.message());
  return {};
}

// /proc/self/cmdline is NUL separated with a final NUL: "app\0--x\0" gives {"app", "--x"}, with no
// empty last entry because the loop stops at the end of the data.
Result<std::vector<std::string>> own_arguments() {
  auto text = read_small_file("/proc/self/cmdline", 1u << 20);
  if (!text) return fail("cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.emplace_back(text->substr(start, end - start));
    start = end + 1;
  }
  if (args.empty()) return fail("cmdline");
  return args;
}

// Marks every descriptor above 2 close-on-exec so execv drops them. close_range does it in one
// call where it exists; otherwise each number in /proc/self/fd is marked, and failures for single
// descriptors are ignored.
void close_on_exec_above_stderr() {
#if defined(CLOSE_RANGE_CLOEXEC)
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  std::error_code ec;
  std::vector<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    int fd = 0;
    const std::string name = entry.path().filename().string();
    if (to_number(name, fd) && fd > 2) fds.push_back(fd);
  }
  for (int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

// ---------------------------------------------------------------------------

std::string_view os_name() {
#if defined(__APPLE__)
  // Chosen at compile time; each unlisted system or architecture reports "unknown".
  return "macos";
#elif defined(__linux__)
  return "linux";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

std::string_view arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

// --- versions ------------------------------------------------------------

std::string Version::text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  for (size_t i = 0; i < build.size(); ++i) s += (i == 0 ? "+" : ".") + build[i];
  return s;
}

// Build metadata is cut at the first '+', then the pre-release at the first '-', so
// "v1.2.3-rc.1+exp.5" gives core 1.2.3, pre {"rc", "1"} and build {"exp", "5"}; "1.2.3-a-b" keeps
// "a-b" as one identifier.
Result<Version> parse_version(std::string_view text) {
  // No release needs more; a longer text is refused before it is split and kept.
  if (text.size() > kMaxVersionLength) return fail("versione più lunga di 256 caratteri");
  std::string_view s = text;
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  Version v;
  std::string_view build;
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    build = s.substr(plus + 1);
    s = s.substr(0, plus);
    for (auto id : split(build, '.')) {
      if (!identifier_chars(id)) return fail("metadati di build non validi");
      v.build.emplace_back(id);
    }
  }
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    for (auto id : split(s.substr(dash + 1), '.')) {
      if (!identifier_chars(id)) return fail("identificativo di pre-release non valido");
      // Numeric pre-release identifiers such as "01" are refused; build identifiers get no such
      // check.
      if (all_digits(id) && id.size() > 1 && id.front() == '0') return fail("zero iniziale in una pre-release");
      v.pre.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  auto core = split(s, '.');
  if (core.size() != 3) return fail("servono tre numeri: major.minor.patch");
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    // Each core part must be digits that fit in 64 bits, and "0" is the only form allowed to start
    // with zero.
    if (!to_number(core[i], *parts[i])) return fail("numero di versione non valido");
    if (core[i].size() > 1 && core[i].front() == '0') return fail("zero iniziale in un numero di versione");
  }
  return v;
}

// Returns -1, 0 or 1 by semantic-version precedence; build metadata is never compared.
int compare(const Version& a, const Version& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A pre-release comes before its release.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Numeric identifiers compare by length, then by text: "10" beats "9" on length alone.
      if (int c = cmp(x.size(), y.size())) return c;  // no leading zeros: longer is larger
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      // A numeric identifier ranks below an alphanumeric one.
      return xn ? -1 : 1;
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // When every shared identifier is equal, fewer identifiers rank lower: "rc" before "rc.1".
  return cmp(a.pre.size(), b.pre.size());
}

// --- dates ---------------------------------------------------------------

std::string DateTime::text() const {
  // The fraction keeps at least one digit after trailing zeros go: 500000000 ns gives ".5" and 0
  // gives ".0". An offset of -19800 gives " -05:30:00".
  char date[96];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d %d:%02d:%02d.", year, month, day, hour, minute, second);
  std::string frac = std::to_string(nanosecond);
  frac.insert(0, 9 - frac.size(), '0');
  while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  const int off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  char offset[64];
  std::snprintf(offset, sizeof offset, " %c%02d:%02d:%02d", offset_seconds < 0 ? '-' : '+', off / 3600,
                (off / 60) % 60, off % 60);
  return date + frac + offset;
}

// Fixed positions for date and time, then an optional fraction and a zone of "Z" or "+HH:MM".
// Seconds above 59 and days past the month's end, leap years counted, are refused.
Result<DateTime> parse_rfc3339(std::string_view s) {
  auto num = [&s](size_t at, size_t len, int& out) {
    return at + len <= s.size() && to_number(s.substr(at, len), out);
  };
  DateTime d;
  if (s.size() < 20 || !num(0, 4, d.year) || s[4] != '-' || !num(5, 2, d.month) || s[7] != '-' ||
      !num(8, 2, d.day) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, d.hour) || s[13] != ':' ||
      !num(14, 2, d.minute) || s[16] != ':' || !num(17, 2, d.second))
    return fail("data non in formato RFC 3339");
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > kDays[d.month - 1] + (d.month == 2 && leap ? 1 : 0) ||
      d.hour > 23 || d.minute > 59 || d.second > 59)
    return fail("data fuori intervallo");
  size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    size_t end = at + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    if (end == at + 1) return fail("data non in formato RFC 3339");
    // Digits past the ninth are dropped and short fractions are padded: ".5" gives 500000000 ns.
    std::string digits(s.substr(at + 1, std::min<size_t>(end - at - 1, 9)));
    digits.append(9 - digits.size(), '0');
    d.nanosecond = static_cast<uint32_t>(std::stoul(digits));
    at = end;
  }
  std::string_view zone = s.substr(at);
  if (zone == "Z" || zone == "z") return d;
  int oh = 0, om = 0;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
      !to_number(zone.substr(1, 2), oh) || !to_number(zone.substr(4, 2), om) || oh > 23 || om > 59)
    return fail("fuso orario non valido");
  // "+05:30" gives 19800 and "-05:30" gives -19800.
  d.offset_seconds = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  return d;
}

// --- the checker ---------------------------------------------------------

UpdaterBuilder& UpdaterBuilder::endpoints(std::vector<std::string> urls) {
  endpoints_ = std::move(urls);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::header(std::string name, std::string value) {
  headers_.push_back(Header{std::move(name), std::move(value)});
  return *this;
}

UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::milliseconds limit) {
  timeout_ = limit;
  return *this;
}

// Everything check relies on is validated here, once, so an Updater exists only with endpoints, a
// parseable current version and a readable public key.
Result<Updater> UpdaterBuilder::build() const {
  if (endpoints_.empty()) return fail(std::string(kNoEndpoint));
  auto current = parse_version(config_.current_version);
  if (!current) return fail(std::string(kBadCurrentVersion) + current.error());
  const auto key_file = crypto::base64_decode(text::trim(config_.pubkey), crypto::Base64Spaces::Skip);
  if (!key_file || !crypto::parse_public_key(*key_file)) return fail(std::string(kBadKey));
  for (const Header& h : headers_) {
    // A header field value is visible characters, spaces and tabs: anything
    // else could end the line and smuggle in headers of its own.
    bool ok = !h.name.empty();
    // Names are visible ASCII without ':'; values allow space and tab but no other control byte,
    // so CR or LF cannot start a new header line. Bytes of 0x80 and above pass in both.
    for (unsigned char c : h.name) ok = ok && c > 0x20 && c < 0x7f && c != ':';
    for (unsigned char c : h.value) ok = ok && (c >= 0x20 || c == '\t') && c != 0x7f;
    if (!ok) return fail(std::string(kBadHeader) + (h.name.empty() ? "?" : h.name));
  }
  Updater u;
  u.config_ = config_;
  u.endpoints_ = endpoints_;
  u.headers_ = headers_;
  u.timeout_ = timeout_;
  return u;
}

// Endpoints are tried in order. Address, fetch and status failures move on to the next one,
// keeping the last message; a success status with a bad document ends the check at once.
Result<std::optional<Update>> Updater::check() const {
  // Cannot fail: build refuses a configuration whose current version does not parse.
  const Version current = *parse_version(config_.current_version);
  std::string last_error;
  for (const std::string& endpoint : endpoints_) {
    // The address may have been serialised already, braces percent-encoded.
    std::string address = endpoint;
    for (auto [marker, value] : {std::pair<std::string_view, std::string_view>{"current_version", config_.current_version},
                                 {"target", config_.target},
                                 {"arch", config_.arch}}) {
      // The percent-encoded form is replaced first, then the literal braces.
      replace_all(address, "%7B%7B" + std::string(marker) + "%7D%7D", value);
      replace_all(address, "{{" + std::string(marker) + "}}", value);
    }
    auto parsed = url::parse(address);
    if (!parsed) {
      last_error = std::string(kBadAddress) + parsed.error();
      continue;
    }
    std::optional<url::Url> http_origin;
    // Only an http endpoint grants an http origin, and only to itself.
    if (parsed->scheme == "http") http_origin = *parsed;

    Fetch f;
    f.url = address;
    f.http_origin = http_origin;
    f.headers = &headers_;
    f.timeout = timeout_;
    f.connect_timeout = config_.connect_timeout;
    f.max_redirects = config_.max_redirects;
    f.limit = config_.max_document_bytes;
    f.too_large = kDocumentTooLarge;
    f.user_agent = "norva-desktop/" + config_.current_version;
    auto got = fetch(f);
    if (!got) {
      last_error = got.error();
      continue;
    }
    // 204 means the server has nothing newer.
    if (got->status == 204) return std::optional<Update>{};
    if (got->status < 200 || got->status > 299) {
      last_error = std::string(kCheckStatus) + status_text(got->status);
      continue;
    }

    const Json doc = Json::parse(got->body, nullptr, false);
    auto bad = [](std::string_view what) { return fail(std::string(kBadDocument) + std::string(what)); };
    if (!doc.is_object()) return bad("non è un oggetto JSON");
    auto version_it = doc.find("version");
    if (version_it == doc.end() || !version_it->is_string()) return bad("manca `version`");
    auto version = parse_version(version_it->get<std::string>());
    if (!version) return bad("`version`: " + version.error());
    // A version equal to or below the current one is no update.
    if (compare(*version, current) <= 0) return std::optional<Update>{};

    Update update;
    update.config_ = config_;
    // Stored in canonical form, which unpack_and_check later compares with the package's own
    // report.
    update.version_ = version->text();
    update.headers_ = headers_;
    update.timeout_ = timeout_;
    update.http_origin_ = http_origin;
    if (auto n = doc.find("notes"); n != doc.end() && !n->is_null()) {
      if (!n->is_string()) return bad("`notes` non è un testo");
      update.notes_ = n->get<std::string>();
    }
    if (auto p = doc.find("pub_date"); p != doc.end() && !p->is_null()) {
      if (!p->is_string()) return bad("`pub_date` non è un testo");
      auto date = parse_rfc3339(p->get<std::string>());
      if (!date) return bad("`pub_date`: " + date.error());
      update.date_ = *date;
    }
    // Either a table of platforms or one package for the platform that asked.
    const Json* entry = &doc;
    // For example "linux-x86_64", the key looked up in `platforms`.
    const std::string key = config_.target + "-" + config_.arch;
    if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
      if (!platforms->is_object()) return bad("`platforms` non è un oggetto");
      auto it = platforms->find(key);
      if (it == platforms->end()) return fail(std::string(kNoPlatform) + key);
      if (!it->is_object()) return bad("`platforms`: voce non valida");
      entry = &*it;
    }
    auto u = entry->find("url");
    auto sig = entry->find("signature");
    if (u == entry->end() || !u->is_string()) return fail(std::string(kNoPlatform) + key);
    if (sig == entry->end() || !sig->is_string() || sig->get<std::string>().empty()) return bad("manca `signature`");
    auto package_url = url::parse(u->get<std::string>());
    if (!package_url) return bad("`url`: " + package_url.error());
    // The package address passes the same origin rules as the redirects, so an https endpoint
    // cannot send the package over http.
    if (!allowed(*package_url, http_origin)) return fail(std::string(kRefusedAddress));
    update.download_url_ = url::serialize(*package_url, true);
    update.signature_ = sig->get<std::string>();
    return std::optional<Update>{std::move(update)};
  }
  return fail(last_error);
}

// --- download and install ------------------------------------------------

Result<std::string> Update::download(const ChunkCallback& on_chunk) const {
  Fetch f;
  f.url = download_url_;
  f.http_origin = http_origin_;
  f.headers = &headers_;
  f.timeout = timeout_;
  f.connect_timeout = config_.connect_timeout;
  f.max_redirects = config_.max_redirects;
  f.limit = config_.max_package_bytes;
  f.too_large = kPackageTooLarge;
  f.user_agent = "norva-desktop/" + config_.current_version;
  f.on_chunk = &on_chunk;
  // Errors from fetch are returned as they are; an exception from the chunk callback passes out of
  // download.
  NORVA_TRY(auto got, fetch(f));
  // A redirect without Location also ends here, as a non-success status.
  if (got.status < 200 || got.status > 299) return fail(std::string(kDownloadStatus) + status_text(got.status));
  return std::move(got.body);
}

Result<Installed> Update::install(std::string_view package) const {
  // Nothing is looked at, unpacked or run before the signature holds.
  auto refused = [](std::string_view why) {
    return fail(std::string(kSignatureRefused) + std::string(why) + "): " + std::string(kUntouched));
  };
  const auto key_file = crypto::base64_decode(text::trim(config_.pubkey), crypto::Base64Spaces::Skip);
  if (!key_file) return fail(std::string(kBadKey));
  const auto key = crypto::parse_public_key(*key_file);
  if (!key) return fail(std::string(kBadKey));
  const auto sig_file = crypto::base64_decode(text::trim(signature_), crypto::Base64Spaces::Skip);
  if (!sig_file) return refused("firma illeggibile");
  const auto sig = crypto::parse_signature(*sig_file);
  if (!sig) return refused("firma illeggibile");
  // The package bytes are verified as received, before any file is written.
  if (auto ok = crypto::verify(*key, *sig, package); !ok) return refused(crypto::describe(ok.error()));

  NORVA_TRY(const fs::path dir, find_installation(config_.executable, config_.identifier));
  const fs::path previous = previous_of(dir);
  // A leftover previous copy of this application is removed; a foreign one at that name stops the
  // install.
  NORVA_TRY(remove_if_ours(previous, config_.identifier));

  // Unpacked beside the installation, on the same file system, so that the
  // swap is one rename.
  std::string pattern = sibling(dir, ".update-XXXXXX").string();
  // mkdtemp fills in the X's, giving something like /opt/.app.update-a1b2c3, created for our use
  // only.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(std::string(kStagingFailed) + errno_text(errno));
  const fs::path staging = pattern;
  auto discard = [&staging] {
    std::error_code ec;
    fs::remove_all(staging, ec);
  };
  std::error_code ec;
  // Gives staging the installation's permissions, as it will take the installation's name;
  // failures are ignored.
  fs::permissions(staging, fs::status(dir, ec).permissions(), ec);

  auto executable_name = unpack_and_check(config_, staging, package, version_);
  if (!executable_name) {
    discard();
    return fail(executable_name.error());
  }
  // After this the installation path holds the new files and `staging` holds the old ones.
  if (int err = exchange(staging, dir); err != 0) {
    discard();
    return fail(std::string(kReplaceFailed) + errno_text(err) + "; " + std::string(kUntouched));
  }
  // The old files stay until the new executable has started.
  fs::path kept = staging;
  // If the old tree cannot be moved to the previous name it stays at the staging path, and `kept`
  // records wherever it is.
  if (::rename(staging.c_str(), previous.c_str()) == 0) kept = previous;
  return Installed{dir, kept, dir / *executable_name};
}

// --- restart -------------------------------------------------------------

Status restart(const Installed& installed) {
  // When the arguments cannot be read, only the executable's file name is passed as argv[0].
  auto args = own_arguments();
  if (!args) args = std::vector<std::string>{installed.executable.filename().string()};
  std::vector<char*> argv;
  for (std::string& a : *args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The new program starts as from a launcher: no signal blocked, none of our
  // descriptors (listening sockets, the display connection) left open.
  sigset_t none, old;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &old);
  close_on_exec_above_stderr();
  ::execv(installed.executable.c_str(), argv.data());

  // execv returned, so the new executable did not start: the old tree is swapped back into the
  // installation path and the new files, now at the old tree's path, are removed.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (exchange(installed.previous, installed.directory) != 0) return fail(std::string(kRestartUnrecovered));
  std::error_code ec;
  fs::remove_all(installed.previous, ec);
  return fail(std::string(kRestartFailed));
}

// Only a package-managed copy blocks self-update; every other failure to find an installation is
// reported later by install.
Status self_update_allowed(const std::optional<fs::path>& executable, std::string_view identifier) {
  auto dir = find_installation(executable, identifier);
  if (!dir && dir.error() == kManagedCopy) return fail(dir.error());
  return {};
}

// With no installation found there is nothing to clean; otherwise the previous copy is removed
// only if it is ours.
Status remove_previous_installation(const std::optional<fs::path>& executable, std::string_view identifier) {
  auto dir = find_installation(executable, identifier);
  if (!dir) return {};
  return remove_if_ours(previous_of(*dir), identifier);
}

}  // namespace norva::updater
