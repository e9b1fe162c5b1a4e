/*
 * Connects tests to the fake programs. FakeWorld saves PATH, NORVA_FAKE_SCENARIO and
 * NORVA_FAKE_LOG, links the chosen fakes into a bin directory placed first on PATH, and points the
 * two variables at a scenario file and a call log inside its own temporary directory. A test
 * writes the scenario with scenario() and then flags(), runs code that starts fakes, and reads
 * back the JSON-lines log through calls(), which uses read_fake_log(). Because these are
 * process-wide variables, the object must exist before threads start programs; its destructor
 * restores them and the TempDir member then removes the directory.
 */
#include "support/fake_env.hpp"

#include <cstdlib>
#include <fstream>

namespace norva::test {

// Builds one FakeCall per non-blank line, in file order; a log that does not exist leaves the
// stream failed, so the result is empty rather than an error.
std::vector<FakeCall> read_fake_log(const std::filesystem::path& log) {
  std::vector<FakeCall> calls;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    // Skips blank lines, such as one left after the last newline.
    if (line.empty()) continue;
    auto j = Json::parse(line);
    FakeCall c;
    c.program = j.value("program", "");
    // argv is read with at() and so is required; the other members fall back to empty values
    // through value().
    c.argv = j.at("argv").get<std::vector<std::string>>();
    c.env = j.value("env", Json::object());
    c.cwd = j.value("cwd", "");
    c.stdin_text = j.value("stdin", "");
    calls.push_back(std::move(c));
  }
  return calls;
}

namespace {

// Lists the fakes that get a link by default: executable regular files in fakes_dir whose names
// contain no dot (so files with an extension are never linked) and do not start with "python"; the
// order is whatever the directory iteration gives.
std::vector<std::string> default_fakes() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(fakes_dir())) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.starts_with("python") || name.find('.') != std::string::npos) continue;
    // Only files with the owner execute bit count.
    if ((e.status().permissions() & std::filesystem::perms::owner_exec) == std::filesystem::perms::none) continue;
    names.push_back(name);
  }
  return names;
}

}  // namespace

FakeWorld::FakeWorld() : FakeWorld(default_fakes()) {}

FakeWorld::FakeWorld(const std::vector<std::string>& fakes) {
  // Records each variable before anything is changed, using nullopt for one that was unset, so the
  // destructor can put back the exact earlier state, including removing a variable that did not
  // exist before.
  for (const char* name : {"PATH", "NORVA_FAKE_SCENARIO", "NORVA_FAKE_LOG"}) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::filesystem::create_directories(bin_dir());
  // create_symlink throws if a link already exists, so a name given twice in `fakes` makes
  // construction fail.
  for (const auto& fake : fakes) std::filesystem::create_symlink(fakes_dir() / fake, bin_dir() / fake);
  const char* path = std::getenv("PATH");
  // The bin directory goes in front so a fake shadows any real program of the same name; with PATH
  // "/usr/bin" the result is "<dir>/bin:/usr/bin", and with PATH unset it is the bin directory
  // alone.
  std::string search = bin_dir().string() + (path ? ":" + std::string(path) : std::string());
  ::setenv("PATH", search.c_str(), 1);
  ::setenv("NORVA_FAKE_SCENARIO", scenario_path().c_str(), 1);
  ::setenv("NORVA_FAKE_LOG", log_path().c_str(), 1);
}

// Runs before dir_ is destroyed (members go in reverse order), so the variables are restored while
// the directory still exists.
FakeWorld::~FakeWorld() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// Deletes the side files beside the scenario that hold counters and flags, ignoring their absence
// through the error_code, then writes the new scenario; a fresh scenario therefore always starts
// with zeroed counters and no flags.
void FakeWorld::scenario(const Json& scenario) {
  std::error_code ec;
  std::filesystem::remove(scenario_path().string() + ".count.json", ec);
  std::filesystem::remove(scenario_path().string() + ".state.json", ec);
  std::ofstream(scenario_path()) << scenario.dump();
}

// Writes the flags as a JSON array into the same .state.json file that scenario() deletes, so it
// must be called after scenario() or the flags are lost.
void FakeWorld::flags(const std::vector<std::string>& flags) {
  std::ofstream(scenario_path().string() + ".state.json") << Json(flags).dump();
}

// Rereads the whole log on each call, so it reflects every fake call up to now.
std::vector<FakeCall> FakeWorld::calls() const { return read_fake_log(log_path()); }

// Removing a log that does not exist is not an error; calls() then returns an empty list until a
// fake logs again.
void FakeWorld::clear_calls() {
  std::error_code ec;
  std::filesystem::remove(log_path(), ec);
}

}  // namespace norva::test
