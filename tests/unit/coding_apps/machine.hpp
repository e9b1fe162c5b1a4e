#pragma once
// A small machine for the coding-app tests: a trusted directory (under the build
// tree, or under HOME when the build tree is below a directory others may
// write to, such as /tmp) holding a bin
// directory for PATH, a HOME, the data directory, and copies of the fakes and
// application layouts from tests/fakes that a test asks for.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "coding_apps/cli.hpp"
#include "coding_apps/operations.hpp"
#include "coding_apps/state.hpp"
#include "core/json.hpp"
#include "support/fake_env.hpp"
#include "support/paths.hpp"

namespace norva::coding_apps::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// True once `pid` has ended (gone, or a zombie waiting for its reaper).
inline bool ended(pid_t pid) {
  for (int i = 0; i < 300; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The product trusts a path only when no directory on the way is writable by
// others; a checkout under /tmp fails that, so the trees go where it holds.
inline bool every_ancestor_private(const fs::path& dir) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  for (; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 022) != 0) return false;
    if (p == p.root_path()) break;
  }
  return true;
}

inline fs::path machines_parent() {
  const fs::path in_build = test::binary_dir() / "coding-apps-tests";
  if (every_ancestor_private(test::binary_dir())) return in_build;
  const char* home = std::getenv("HOME");
  const fs::path in_home = fs::path(home != nullptr && *home == '/' ? home : "/root") / ".cache" / "norva-desktop-tests";
  fs::create_directories(in_home.parent_path());
  return in_home;
}

class Machine {
 public:
  Machine() {
    const fs::path parent = machines_parent();
    fs::create_directories(parent);
    fs::permissions(parent, fs::perms(0755));
    std::string pattern = (parent / "m-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    base = fs::canonical(pattern);
    fs::permissions(base, fs::perms(0755));
    bin = base / "bin";
    home = base / "home";
    data = base / "data";
    root = data / "coding-tools";
    log = base / "calls.jsonl";
    scenario_file = base / "scenario.json";
    for (const auto& d : {bin, home, data}) fs::create_directories(d);
    install_fakelib(bin);
    env = {{"PATH", bin.string()}, {"HOME", home.string()}};
  }
  ~Machine() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  fs::path base, bin, home, data, root, log, scenario_file;
  std::map<std::string, std::string> env;  // the user environment the product sees

  // A fake from tests/fakes, copied into bin under `as`.
  fs::path fake(const std::string& name, const std::string& as = "") {
    const fs::path to = bin / (as.empty() ? name : as);
    fs::copy_file(test::fakes_dir() / name, to, fs::copy_options::overwrite_existing);
    return to;
  }

  // VS Code's application layout with `bin/code` linked from bin, and an empty extension list.
  fs::path vscode(const std::string& version = "1.101.0") {
    const fs::path app = base / "vscode";
    copy_layout("vscode", app);
    install_fakelib(app / "bin");
    write_file(app / "resources" / "app" / "package.json",
               Json{{"name", "code-oss"}, {"version", version}}.dump());
    fs::create_symlink(app / "bin" / "code", bin / "code");
    if (!fs::exists(extensions_json())) extensions(Json::array());
    return app / "bin" / "code";
  }

  // Node.js with npm beside it; bin/node and bin/npm are links into it.
  void nodejs() {
    const fs::path app = base / "nodejs";
    copy_layout("nodejs", app);
    install_fakelib(app / "bin");
    install_fakelib(npm_cli().parent_path());
    fs::create_symlink(app / "bin" / "node", bin / "node");
    fs::create_symlink(app / "bin" / "npm", bin / "npm");
  }
  fs::path node() const { return base / "nodejs" / "bin" / "node"; }
  fs::path npm_cli() const { return base / "nodejs" / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js"; }

  fs::path extensions_json() const { return home / ".vscode" / "extensions" / "extensions.json"; }
  void extensions(const Json& list) { write_file(extensions_json(), list.dump()); }
  static Json extension(const std::string& id, const std::string& version) {
    return Json{{"identifier", {{"id", id}, {"uuid", "00000000-0000-0000-0000-000000000000"}}},
                {"version", version},
                {"relativeLocation", id + "-" + version}};
  }

  void scenario(const Json& s) {
    write_file(scenario_file, s.dump());
    std::error_code ec;
    for (const char* suffix : {".count.json", ".state.json"}) fs::remove(scenario_file.string() + suffix, ec);
  }
  std::vector<test::FakeCall> calls() const { return test::read_fake_log(log); }

  CodingAppsOptions options() {
    CodingAppsOptions o;
    o.environment = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    o.working_dir = base;
    return o;
  }

 private:
  // Each directory holding fakes gets fakelib and the file that names the log and scenario.
  void install_fakelib(const fs::path& dir) {
    fs::copy_file(test::fakes_dir() / "fakelib.py", dir / "fakelib.py", fs::copy_options::overwrite_existing);
    write_file(dir / "norva-fake.json", Json{{"log", log.string()}, {"scenario", scenario_file.string()}}.dump());
  }
  void copy_layout(const std::string& name, const fs::path& to) {
    fs::copy(test::fakes_dir() / name, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
};

// One command's view: a SystemCli snapshot of the machine and the state's options.
struct Session {
  Session(Machine& m, const CodingAppsState& state) : cli(state.options()), ctx{cli, m.root, state.options()} {}
  SystemCli cli;
  Context ctx;
};

inline const CodingAppStatus& by_id(const std::vector<CodingAppStatus>& list, const std::string& id) {
  for (const auto& s : list)
    if (s.id == id) return s;
  throw std::runtime_error("no status for " + id);
}

}  // namespace norva::coding_apps::testing
