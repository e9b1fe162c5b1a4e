/*
 * Builds the pieces the update tests use: installation directories, gzip tarballs made by running
 * tar, signatures made by running minisign with the fixture key, and release documents that point
 * at a package. new_package gives the package bytes, sign gives their signature, and release wraps
 * a URL and that signature. ReleaseServer::set publishes bytes under request paths on a loopback
 * port, served from their own thread. The server records each request's path and Authorization
 * header. Bridge runs the update commands through a dispatcher over a fresh temporary data
 * directory, turns each asynchronous dispatch into a blocking call, and collects emitted events in
 * arrival order.
 */
#pragma once
// What the update tests share: a loopback release server, installations laid
// out as `cmake --install` makes them, and packages signed by the real minisign.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "crypto/base64.hpp"
#include "platform/process.hpp"
#include "shell/dispatcher.hpp"
#include "support/paths.hpp"
#include "updates/commands.hpp"
#include "updates/updates.hpp"

namespace norva::updates::testing {

namespace fs = std::filesystem;

// The version the stand-in executable (tests/helpers/update_probe.cpp) reports.
inline constexpr const char* kProbeVersion = "0.9.0";

// Reads the whole file as bytes; a missing or unreadable file yields an empty string, not an
// error, so such a failure shows up only as wrong content.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates missing parent directories first, so a write into a nested path of a fresh directory
// works; binary mode keeps the bytes unchanged and an existing file is truncated.
inline void write_file(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// dev.key is the secret key sign() uses; dev_pubkey returns the whole dev.pub file, base64
// encoded.
inline fs::path keys_dir() { return test::fixtures_dir() / "keys"; }
inline std::string dev_pubkey() { return crypto::base64_encode(read_file(keys_dir() / "dev.pub")); }

// Records a non-fatal failure if the process could not start or did not exit successfully, yet
// still returns its result, or an empty one when nothing ran, so the caller carries on.
inline process::RunResult run_ok(process::RunOptions o) {
  auto r = process::run(o);
  EXPECT_TRUE(r) << o.program << " could not start";
  // EXPECT rather than ASSERT because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  if (!r) return {};
  EXPECT_TRUE(r->end == process::RunEnd::Exited && r->status.success()) << o.program << ": " << r->status.text();
  return *r;
}

// The release document's `signature`: base64 of the minisign signature file.
inline std::string sign(const std::string& bytes) {
  // The message and its signature live in a temporary directory that is removed when sign returns,
  // after the signature file has been read.
  test::TempDir tmp;
  const fs::path message = tmp.path() / "package.tar.gz";
  write_file(message, bytes);
  process::RunOptions o;
  o.program = "/usr/bin/minisign";
  // -S signs, -s names the secret key, -m the file to sign and -x the path of the signature file.
  o.args = {"-S", "-s", (keys_dir() / "dev.key").string(), "-m", message.string(), "-x",
            (tmp.path() / "package.tar.gz.minisig").string()};
  o.timeout = std::chrono::seconds(60);
  run_ok(o);
  return crypto::base64_encode(read_file(tmp.path() / "package.tar.gz.minisig"));
}

// An installation directory: the marker, the executable (a copy of `exe`) and a data file.
inline void lay_out(const fs::path& dir, const fs::path& exe, const std::string& data,
                    const std::string& identifier = "ai.tarvex.private.desktop",
                    const std::string& named_executable = "norva-desktop") {
  fs::create_directories(dir / "resources");
  Json marker = {{"identifier", identifier}, {"executable", named_executable}};
  write_file(dir / "installation.json", marker.dump());
  // The copy is always named norva-desktop, while the marker's executable field comes from
  // named_executable, so the two differ when that argument is changed.
  fs::copy_file(exe, dir / "norva-desktop", fs::copy_options::overwrite_existing);
  write_file(dir / "resources" / "data.txt", data);
}

// The gzip tarball of a directory's contents, as scripts/package makes it.
inline std::string tarball(const fs::path& dir) {
  process::RunOptions o;
  o.program = "/usr/bin/tar";
  // -f - sends the archive to standard output, which is captured; -C dir with . stores paths
  // relative to the directory.
  o.args = {"-c", "-z", "-f", "-", "-C", dir.string(), "."};
  o.capture = true;
  // 256u << 20 is 256 MiB, the most output kept.
  o.capture_limit = 256u << 20;
  o.timeout = std::chrono::seconds(60);
  return run_ok(o).output;
}

// A newer version's package: the stand-in executable, and incompressible
// padding so that the download arrives in many chunks.
inline std::string new_package(const std::string& identifier = "ai.tarvex.private.desktop",
                               const std::string& named_executable = "norva-desktop") {
  test::TempDir tmp;
  lay_out(tmp.path(), test::helper("update_probe"), "new", identifier, named_executable);
  // The fixed seed makes the padding bytes the same on each run.
  std::mt19937 rng(7);
  // 300 KiB of pseudo-random bytes that gzip cannot shrink much; served chunked at 8192 bytes a
  // write, that is about 38 chunks for the padding alone.
  std::string padding(300 * 1024, '\0');
  for (char& c : padding) c = static_cast<char>(rng());
  write_file(tmp.path() / "resources" / "padding.bin", padding);
  return tarball(tmp.path());
}

// Every file under `dir` with its bytes, for before/after comparisons.
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Keys are relative to dir, so snapshots of two roots compare equal when their files match;
    // directories and other non-regular entries are left out.
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = read_file(e.path());
  }
  return files;
}

// Offers a single platform entry, linux-x86_64, with the given url and signature; notes and
// pub_date are fixed.
inline Json release(const std::string& version, const std::string& url, const std::string& signature) {
  return Json{{"version", version},
              {"notes", "Novità"},
              {"pub_date", "2025-06-01T09:30:00Z"},
              {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
}

// A loopback HTTP server answering from a table of paths.
class ReleaseServer {
 public:
  // A prepared response; default-constructed it is a 200 with an empty body and a Content-Length.
  struct Answer {
    Answer() = default;
    Answer(int s, std::string b, bool length = true, std::string where = {})
        : status(s), body(std::move(b)), content_length(length), location(std::move(where)) {}
    int status = 200;
    std::string body;
    bool content_length = true;  // false: chunked, no length announced
    std::string location;        // for redirects
  };
  // Every request is recorded in arrival order, 404s included; authorization is empty when the
  // header was absent.
  struct Seen {
    std::string path;
    std::string authorization;
  };

  // Binding before the listener thread starts means port_ is known once the constructor returns;
  // the busy wait holds the constructor until the server runs, so a request made right after
  // construction is not refused.
  ReleaseServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind return so the join finishes; destroying a joinable std::thread
  // would terminate the program.
  ~ReleaseServer() {
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // Replaces any earlier answer for the path; callable while serving, since answer() reads the
  // table under the same mutex.
  void set(const std::string& path, Answer a) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(a);
  }
  // Returns a copy, so it can be inspected while requests keep arriving.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // The Answer is copied out under the lock and the response is built from the copy without
  // holding it.
  void answer(const httplib::Request& req, httplib::Response& res) {
    Answer a;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(Seen{req.path, req.get_header_value("Authorization")});
      auto it = answers_.find(req.path);
      // Unknown paths get a 404 with no body, already logged in seen_.
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      a = it->second;
    }
    res.status = a.status;
    if (!a.location.empty()) res.set_header("Location", a.location);
    if (a.content_length) {
      res.set_content(a.body, "application/octet-stream");
      return;
    }
    // The body moves into a shared_ptr because the provider runs after answer() returns and must
    // keep the bytes alive.
    auto body = std::make_shared<std::string>(std::move(a.body));
    // No length is announced; each call writes at most 8192 bytes from the given offset, so a
    // 20000-byte body goes out as 8192, 8192 and 3616 bytes, and the next call, with offset at the
    // end, calls done().
    res.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
      if (offset >= body->size()) {
        sink.done();
        return true;
      }
      const size_t n = std::min<size_t>(8192, body->size() - offset);
      return sink.write(body->data() + offset, n);
    });
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Mutable so the const seen() can lock it; guards answers_ and seen_, touched by both the server
  // thread and the test thread.
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
};

// The update commands behind a dispatcher, as the page reaches them, with the
// events they emit kept in order.
class Bridge {
 public:
  // tmp_ is declared before app_, so it is built first and app_'s data and resources directories
  // sit inside it.
  explicit Bridge(UpdateOptions options)
      : app_(shell::AppConfig{}, tmp_.path() / "data", tmp_.path() / "resources") {
    states_.add(std::make_shared<UpdateState>(std::move(options)));
    dispatcher_ = std::make_unique<shell::Dispatcher>(app_, states_, updates_commands());
    // Events may come from other threads, so each is appended under mutex_ as {event, payload},
    // keeping arrival order.
    app_.set_event_sink([this](const std::string& event, const Json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(Json{{"event", event}, {"payload", payload}});
    });
  }

  // Blocks on a local condition variable until the dispatcher's callback stores a reply; the
  // predicate covers spurious wakeups and a reply that arrives before the wait begins. If no reply
  // ever comes, call never returns.
  Result<Json> call(const std::string& name, const Json& args = Json::object()) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<Json>> reply;
    dispatcher_->dispatch(name, args, [&](Result<Json> r) {
      std::lock_guard lock(m);
      reply = std::move(r);
      cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return reply.has_value(); });
    return std::move(*reply);
  }

  std::vector<Json> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  test::TempDir tmp_;
  shell::AppHandle app_;
  shell::StateRegistry states_;
  std::unique_ptr<shell::Dispatcher> dispatcher_;
  mutable std::mutex mutex_;
  std::vector<Json> events_;
};

}  // namespace norva::updates::testing
