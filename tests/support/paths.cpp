/*
 * Resolves test locations from the NORVA_TEST_* macros fixed at build time, deriving the fakes,
 * fixtures and conformance paths from the source directory, and implements TempDir as a mkdtemp
 * directory that is removed recursively on destruction.
 */
#include "support/paths.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace norva::test {

std::filesystem::path source_dir() { return NORVA_TEST_SOURCE_DIR; }
std::filesystem::path binary_dir() { return NORVA_TEST_BINARY_DIR; }
std::filesystem::path fakes_dir() { return source_dir() / "tests" / "fakes"; }
std::filesystem::path fixtures_dir() { return source_dir() / "tests" / "fixtures"; }
// Goes up one level from the source directory, to a sibling shared/conformance tree.
std::filesystem::path conformance_dir() { return source_dir().parent_path() / "shared" / "conformance"; }
std::filesystem::path helper(const char* name) { return std::filesystem::path(NORVA_TEST_HELPERS_DIR) / name; }
std::filesystem::path gateway_helper() { return NORVA_TEST_GATEWAY_HELPER; }

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs the writable buffer of a
  // std::string rather than a path.
  std::string pattern = (std::filesystem::temp_directory_path() / "norva-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a directory that cannot be removed
  // is left behind silently.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace norva::test
