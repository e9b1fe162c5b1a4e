#pragma once
// Runs fakes from tests/fakes: each fake reads its scenario from NORVA_FAKE_SCENARIO
// (a directory) and appends how it was called to NORVA_FAKE_LOG, one JSON line per call.
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace norva::test {

struct FakeCall {
  std::vector<std::string> argv;
  Json env;   // object: name -> value, as the fake saw it
  std::string cwd;
  std::string stdin_text;
};

// Every call logged so far, oldest first.
std::vector<FakeCall> read_fake_log(const std::filesystem::path& log);

}  // namespace norva::test
