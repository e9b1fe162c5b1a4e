// The process runner against a bare posix_spawn + waitpid of /bin/true.
// Prints the mean time per run of each and their ratio (goal: at most 1.3).
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/process.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double bare_once() {
  auto t0 = Clock::now();
  pid_t pid;
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return -1;
  int st;
  waitpid(pid, &st, 0);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double runner_once(bool capture) {
  auto t0 = Clock::now();
  norva::process::RunOptions o;
  o.program = "/bin/true";
  o.capture = capture;
  o.timeout = std::chrono::seconds(10);
  auto r = norva::process::run(o);
  if (!r || !r->status.success()) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::vector<double> bare, plain, captured;
  // Interleaved so drift on a busy machine hits all three alike.
  for (int i = 0; i < rounds; ++i) {
    bare.push_back(bare_once());
    plain.push_back(runner_once(false));
    captured.push_back(runner_once(true));
  }
  const double b = median(bare), p = median(plain), c = median(captured);
  std::printf("bare posix_spawn+waitpid  median %8.1f us\n", b);
  std::printf("runner, output discarded  median %8.1f us  ratio %.2f\n", p, p / b);
  std::printf("runner, output captured   median %8.1f us  ratio %.2f\n", c, c / b);
  std::printf("goal: ratio <= 1.30\n");
  return 0;
}
