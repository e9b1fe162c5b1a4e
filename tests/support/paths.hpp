#pragma once
// Where the tests find the source tree, helper programs, fakes and fixtures.
#include <filesystem>

namespace norva::test {

std::filesystem::path source_dir();
std::filesystem::path binary_dir();
std::filesystem::path fakes_dir();         // tests/fakes
std::filesystem::path fixtures_dir();      // tests/fixtures
std::filesystem::path conformance_dir();   // the shared conformance data beside the checkout
std::filesystem::path helper(const char* name);  // a test helper program
std::filesystem::path gateway_helper();    // the real norva-gateway

// A fresh directory under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace norva::test
