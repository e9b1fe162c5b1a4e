#pragma once
// Runs fakes from tests/fakes: each fake reads its scenario from NORVA_FAKE_SCENARIO
// (a directory) and appends how it was called to NORVA_FAKE_LOG, one JSON line per call.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "support/paths.hpp"

namespace norva::test {

struct FakeCall {
  std::string program;  // which fake answered ("docker", ...)
  std::vector<std::string> argv;
  Json env;   // object: name -> value, as the fake saw it
  std::string cwd;
  std::string stdin_text;
};

// Every call logged so far, oldest first.
std::vector<FakeCall> read_fake_log(const std::filesystem::path& log);

// A scenario file and a log in a fresh directory, links to fakes of tests/fakes
// in its bin/ first on PATH, and NORVA_FAKE_SCENARIO / NORVA_FAKE_LOG pointing
// there; the previous values come back on destruction. Create it before any
// thread that starts programs.
class FakeWorld {
 public:
  // Every fake except the python stand-ins, which would shadow the
  // interpreter of the fakes written in Python.
  FakeWorld();
  // Only the named fakes.
  explicit FakeWorld(const std::vector<std::string>& fakes);
  ~FakeWorld();
  FakeWorld(const FakeWorld&) = delete;
  FakeWorld& operator=(const FakeWorld&) = delete;

  // Replaces the scenario (fakelib.py's format) and resets its counters and flags.
  void scenario(const Json& scenario);
  // Sets the scenario's flags (see fakelib.py) as if earlier calls had set them.
  void flags(const std::vector<std::string>& flags);
  std::vector<FakeCall> calls() const;
  void clear_calls();
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path bin_dir() const { return dir() / "bin"; }
  std::filesystem::path scenario_path() const { return dir() / "scenario.json"; }
  std::filesystem::path log_path() const { return dir() / "calls.jsonl"; }

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A file a fake waits for before it answers (a rule's "hold_until"), so a test
// can look at an operation while it is certainly still running. Opened at the
// latest when it goes out of scope, so a failed assertion never leaves a fake
// waiting.
struct Gate {
  explicit Gate(const std::filesystem::path& p) : path(p.string()) {}
  ~Gate() { open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  void open() const { std::ofstream(path).flush(); }
  std::string path;
};

}  // namespace norva::test
