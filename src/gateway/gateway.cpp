/*
 * Keeps at most one gateway child process per loopback port, keyed in an ordered map and guarded
 * by a poisonable mutex; every public method fails with kPoisonedLock once that mutex is poisoned.
 * start picks a program (the bundled helper first, then a Python script), spawns it with the
 * request's arguments and environment, and registers it only after it survives a short wait and
 * accepts a TCP connection on its port. list drops ended children before reporting, and stop kills
 * and reaps one entry or all of them.
 */
#include "gateway/gateway.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#ifndef NORVA_APP_SOURCE_DIR
#define NORVA_APP_SOURCE_DIR ""
#endif

namespace norva::gateway {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kScriptMissing = "gateway.py not found — run from apps/desktop or bundle sidecar";

// symlink_status does not follow links, so a dangling symlink still counts as present; any error
// counts as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// leading_args go before the gateway's own arguments (the script path when Python runs it); script
// only chooses the prefix of a spawn-failure message.
struct Program {
  std::string path;
  std::vector<std::string> leading_args;
  bool script = false;
};

// The first candidate that is present wins: resource_dir/binaries/norva-gateway, then the script
// beside the working directory, then the script relative to the build's source directory.
Result<Program> choose_program(const GatewayOptions& o) {
  if (o.resource_dir) {
    fs::path helper = *o.resource_dir / "binaries" / "norva-gateway";
    if (present(helper)) return Program{helper.string(), {}, false};
  }
  for (const fs::path& script : {o.working_dir / "../local-gateway/gateway.py",
                                 o.app_source_dir / "../../local-gateway/gateway.py"}) {
    if (present(script)) return Program{o.python, {script.string()}, true};
  }
  return fail(kScriptMissing);
}

// "127.0.0.1:PORT" into a socket address.
Result<sockaddr_in> parse_addr(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("invalid socket address syntax");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535 || inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
    return fail("invalid socket address syntax");
  sa.sin_port = htons(static_cast<uint16_t>(std::stoul(port)));
  return sa;
}

// The connect is non-blocking: it either succeeds at once or is watched with poll for up to
// `timeout`, and SO_ERROR of zero confirms it. The socket is always closed, so this only tests
// that something is accepting connections.
bool try_connect(const sockaddr_in& sa, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = false;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Truncates: 4000 ms gives "4s" and 1500 ms gives "1s".
std::string whole_seconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

// The wait after kill collects the exit status so no zombie is left; errors from either call are
// ignored.
void kill_and_reap(process::Child& c) {
  (void)c.kill();
  (void)c.wait();
}

}  // namespace

// Absent optional fields are left out of the object, not written as null.
Json to_json(const GatewayInfo& info) {
  Json j = Json::object();
  j["running"] = info.running;
  j["port"] = info.port;
  if (info.upstream) j["upstream"] = *info.upstream;
  if (info.alias) j["alias"] = *info.alias;
  if (info.session_id) j["session_id"] = *info.session_id;
  return j;
}

Json to_json(const GatewayList& list) {
  Json arr = Json::array();
  for (const auto& g : list.gateways) arr.push_back(to_json(g));
  Json j = Json::object();
  j["gateways"] = std::move(arr);
  return j;
}

// If current_path fails, the error_code overload leaves working_dir empty, which makes the first
// script candidate relative.
GatewayOptions default_options(std::optional<fs::path> resource_dir) {
  GatewayOptions o;
  o.resource_dir = std::move(resource_dir);
  std::error_code ec;
  o.working_dir = fs::current_path(ec);
  o.app_source_dir = NORVA_APP_SOURCE_DIR;
  return o;
}

// The host is always 127.0.0.1. Empty cp_url and video_api are dropped, and each optional value
// here is also passed in gateway_env.
std::vector<std::string> gateway_args(const StartRequest& r) {
  std::vector<std::string> a = {"--host", "127.0.0.1", "--port", std::to_string(r.port),
                                "--upstream", r.upstream, "--alias", r.alias};
  if (r.session_id) a.insert(a.end(), {"--session-id", std::to_string(*r.session_id)});
  if (r.cp_url && !r.cp_url->empty()) a.insert(a.end(), {"--cp-url", *r.cp_url});
  // The tunnel token travels in NORVA_TUNNEL_TOKEN only: any local user can read a command line.
  if (r.video_api && !r.video_api->empty()) a.insert(a.end(), {"--video-api", *r.video_api});
  return a;
}

// These pairs are added to the child's environment. The alias is always set; the other variables
// are set only when a value is given.
std::vector<std::pair<std::string, std::string>> gateway_env(const StartRequest& r) {
  std::vector<std::pair<std::string, std::string>> e;
  if (r.session_id) e.emplace_back("NORVA_SESSION_ID", std::to_string(*r.session_id));
  if (r.cp_url && !r.cp_url->empty()) e.emplace_back("NORVA_CP_URL", *r.cp_url);
  if (r.tunnel_token && !r.tunnel_token->empty()) e.emplace_back("NORVA_TUNNEL_TOKEN", *r.tunnel_token);
  e.emplace_back("NORVA_GW_ALIAS", r.alias);
  if (r.video_api && !r.video_api->empty()) e.emplace_back("NORVA_GW_VIDEO_API", *r.video_api);
  return e;
}

void GatewayState::prune() {
  for (auto it = children_.begin(); it != children_.end();) {
    auto st = it->second.child.try_wait();
    // A failed query keeps the entry: we cannot tell that it ended.
    if (st && st->has_value()) {
      it = children_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<GatewayInfo> GatewayState::start(const StartRequest& r, const GatewayOptions& o) {
  PoisonMutex::Guard guard(mutex_);
  if (guard.poisoned()) return fail(kPoisonedLock);
  // Ended children are removed first, so an entry found below has not yet reported an exit.
  prune();

  if (auto it = children_.find(r.port); it != children_.end()) {
    auto st = it->second.child.try_wait();
    // A failed status query counts as running, as it does in prune.
    bool running = !st || !st->has_value();
    // Reuse happens only with the same upstream and alias; a request without a session id keeps
    // the stored one. Any other request on the port kills the old child and starts a new one.
    if (running && it->second.upstream == r.upstream && it->second.alias == r.alias) {
      if (r.session_id) it->second.session_id = r.session_id;
      return GatewayInfo{true, r.port, it->second.upstream, it->second.alias, it->second.session_id};
    }
    if (!it->second.child.reaped()) kill_and_reap(it->second.child);
    children_.erase(it);
  }

  auto program = choose_program(o);
  if (!program) return fail(program.error());

  process::SpawnOptions spawn;
  spawn.program = program->path;
  spawn.args = program->leading_args;
  auto args = gateway_args(r);
  spawn.args.insert(spawn.args.end(), args.begin(), args.end());
  spawn.env.set = gateway_env(r);
  // Standard input is inherited; standard output goes to the null device.
  spawn.stdin_mode = process::Stdin::Inherit;
  spawn.stdout_mode = process::Stdout::Null;
  auto child = process::spawn(spawn);
  if (!child) return fail((program->script ? "python gateway: " : "sidecar spawn: ") + child.error().text());

  // The gateway ended: whatever answers on its port is somebody else.
  auto ended = [&]() -> std::optional<std::string> {
    if (auto st = child->try_wait(); st && st->has_value())
      return "gateway exited immediately (status " + (*st)->text() + "). Porta " + std::to_string(r.port) +
             " già occupata o script non trovato.";
    return std::nullopt;
  };
  // A child that exits at once (port taken, script missing) is caught here before any probe.
  std::this_thread::sleep_for(o.early_exit_wait);
  if (auto gone = ended()) return fail(*gone);

  const std::string addr = "127.0.0.1:" + std::to_string(r.port);
  // With the defaults, a full round is a 300 ms connect plus a 150 ms pause, so about nine full
  // rounds fit in 4000 ms. Refused connects return sooner and allow more rounds.
  const auto deadline = process::Clock::now() + o.probe_period;
  bool listening = false;
  while (process::Clock::now() < deadline) {
    auto sa = parse_addr(addr);
    if (!sa) {
      // The child is handed off to be reaped in the background rather than killed, so this call
      // does not wait for it.
      process::reap_in_background(std::move(*child));
      return fail("bad addr: " + sa.error());
    }
    const bool connected = try_connect(*sa, o.connect_timeout);
    // A gateway slow to fail must not pass for ready on a port another
    // program holds, nor be waited for once it is gone.
    if (auto gone = ended()) return fail(*gone);
    if (connected) {
      listening = true;
      break;
    }
    std::this_thread::sleep_for(o.probe_retry);
  }
  if (!listening) {
    // Not registered, and not terminated either: it may still come up.
    process::reap_in_background(std::move(*child));
    return fail("gateway non in ascolto su " + addr + " entro " + whole_seconds(o.probe_period));
  }

  // Any earlier entry for this port was erased above under the same lock, so this adds a fresh
  // entry.
  children_.insert_or_assign(r.port, GatewayChild{std::move(*child), r.upstream, r.alias, r.session_id});
  return GatewayInfo{true, r.port, r.upstream, r.alias, r.session_id};
}

Result<GatewayList> GatewayState::list() {
  PoisonMutex::Guard guard(mutex_);
  if (guard.poisoned()) return fail(kPoisonedLock);
  prune();
  GatewayList out;
  // Every entry is reported as running because prune removed each child that reported an exit.
  for (const auto& [port, c] : children_)  // std::map: already by port, ascending
    out.gateways.push_back(GatewayInfo{true, port, c.upstream, c.alias, c.session_id});
  return out;
}

// Does not prune first. An unknown port is a no-op, and with no port every child is stopped and
// the reply carries port 0.
Result<GatewayInfo> GatewayState::stop(std::optional<uint16_t> port) {
  PoisonMutex::Guard guard(mutex_);
  if (guard.poisoned()) return fail(kPoisonedLock);
  if (port) {
    if (auto it = children_.find(*port); it != children_.end()) {
      if (!it->second.child.reaped()) kill_and_reap(it->second.child);
      children_.erase(it);
    }
  } else {
    for (auto& [p, c] : children_) {
      if (!c.child.reaped()) kill_and_reap(c.child);
    }
    children_.clear();
  }
  return GatewayInfo{false, port.value_or(0), std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace norva::gateway
