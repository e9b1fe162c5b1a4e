// NORVA_TRY: the value or the message passed on, the expression run once.
#include "core/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace norva {
namespace {

// Counts each call so the test can see whether later steps ran. A negative n fails.
Result<std::unique_ptr<int>> make(int n, int& calls) {
  ++calls;
  if (n < 0) return fail("negativo: nessuna modifica eseguita");
  return std::make_unique<int>(n);
}

Status check(bool ok, int& calls) {
  ++calls;
  if (!ok) return fail("controllo non riuscito");
  return {};
}

Result<int> twice(int n, bool ok, int& calls) {
  NORVA_TRY(auto p, make(n, calls));  // a move-only value
  NORVA_TRY(check(ok, calls));
  return *p * 2;
}

TEST(Try, PassesTheValueOnOrReturnsTheMessageUnchanged) {
  int calls = 0;
  EXPECT_EQ(twice(21, true, calls), 42);
  // Two calls, make and check once each, so each NORVA_TRY evaluated its expression exactly once.
  EXPECT_EQ(calls, 2);

  calls = 0;
  EXPECT_EQ(twice(-1, true, calls), Result<int>(fail("negativo: nessuna modifica eseguita")));
  EXPECT_EQ(calls, 1) << "nothing after the failure ran";

  calls = 0;
  // check's Status message comes back unchanged inside a Result<int>.
  EXPECT_EQ(twice(1, false, calls), Result<int>(fail("controllo non riuscito")));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace norva
