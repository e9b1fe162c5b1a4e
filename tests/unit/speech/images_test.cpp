// The speech images cannot be built here (no Docker daemon): their Python is
// linted and their JSON contract tested without a container, by the system's
// python3 running tests/unit/speech/images.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.hpp"
#include "support/paths.hpp"

namespace norva::speech {
namespace {

namespace fs = std::filesystem;

process::RunResult run_tool(const std::string& program, std::vector<std::string> args) {
  process::RunOptions o;
  o.program = program;
  o.args = std::move(args);
  o.cwd = test::source_dir() / "tests" / "unit" / "speech" / "images";
  o.env.set.emplace_back("PYTHONDONTWRITEBYTECODE", "1");  // keep the build contexts clean
  o.capture = true;
  o.capture_limit = 1 << 20;
  o.drain_excess = true;
  o.timeout = std::chrono::seconds(300);
  auto r = process::run(o);
  EXPECT_TRUE(r.has_value()) << program;
  return r ? std::move(*r) : process::RunResult{};
}

TEST(SpeechImages, ContractTests) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  // stderr is not captured; unittest reports there, so fold it into stdout.
  auto r = run_tool("/usr/bin/python3",
                    {"-c", "import sys, unittest; sys.stderr = sys.stdout; "
                           "p = unittest.main(module=None, argv=['x', 'discover', '-s', '.', '-v'], exit=False); "
                           "sys.exit(0 if p.result.wasSuccessful() and p.result.testsRun > 0 else 1)"});
  EXPECT_EQ(r.end, process::RunEnd::Exited);
  EXPECT_TRUE(r.status.success()) << r.output;
}

TEST(SpeechImages, PythonLint) {
  if (!fs::exists("/usr/bin/pyflakes3")) GTEST_SKIP() << "pyflakes3 is not installed";
  const fs::path resources = test::source_dir() / "resources";
  auto r = run_tool("/usr/bin/pyflakes3",
                    {(resources / "local-speech" / "speech").string(), (resources / "qwen-tts" / "qwen_speech").string(), "."});
  EXPECT_TRUE(r.status.success()) << r.output;
  EXPECT_EQ(r.output, "");
}

}  // namespace
}  // namespace norva::speech
