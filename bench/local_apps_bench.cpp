// local_application_status against the fake docker, beside bare runs of the
// same docker calls (posix_spawn, read the output to its end, waitpid). Prints
// the product's overhead per docker call (goal: under 5 ms, i.e. no fixed
// polling sleep anywhere on the way).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "local_apps/local_app.hpp"

// The current environment. It is passed to posix_spawn so the bare runs see the same PATH and
// scenario variables the product sees.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using norva::Json;

// A 64-character container id, used both in the container ls output and in the inspect answer.
const std::string kCid = std::string(64, 'c');

Json scenario() {
  auto rule = [](std::vector<std::string> match, std::string out) {
    return Json{{"program", "docker"}, {"match", std::move(match)}, {"stdout", std::move(out)}};
  };
  Json inspect = {{"id", kCid},
                  {"owner", "video-sales-agent"},
                  {"other_owner", ""},
                  {"running", true},
                  {"status", "running"},
                  {"exit_code", 0},
                  {"ports", {{"8765/tcp", {{{"HostIp", "127.0.0.1"}, {"HostPort", "8765"}}}}}},
                  {"image_id", "sha256:" + std::string(64, '1')},
                  {"env", {"VSA_ENDPOINTS_FROM_ENV=1"}}};
  return Json{{"rules",
               {rule({"context", "show"}, "default\n"),
                rule({"context", "inspect", "**"}, "\"unix:///var/run/docker.sock\"\n"),
                rule({"--host", "*", "info", "**"}, "24.0.7\n"),
                rule({"--host", "*", "image", "ls", "**"}, "111111111111\n"),
                rule({"--host", "*", "container", "ls", "**"}, kCid + "\n"),
                rule({"--host", "*", "container", "inspect", "**"}, inspect.dump())}},
              {"default", {{"exit", 1}}}};
}

// One bare run: start, read standard output to its end, reap.
double bare_run(const fs::path& program, const std::vector<std::string>& args) {
  // Timing starts before the pipe is created, so pipe setup, spawn, reading to end of file and
  // waitpid are all counted.
  const auto t0 = Clock::now();
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child except fd 1, because the copy that dup2 makes
  // does not inherit the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input and standard error go to /dev/null; only standard output is read.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // argv[0] is "docker", the name the fake has on PATH.
  std::vector<std::string> argv_s = {"docker"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // The parent closes its copy of the write end first, so read sees end of file once the child's
  // side closes.
  if (rc != 0) {
    ::close(out[0]);
    return -1;
  }
  char buf[65536];
  // The output is read and thrown away. Reading to end of file also keeps the child from blocking
  // on a full pipe.
  while (::read(out[0], buf, sizeof buf) > 0) {
  }
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to 30 rounds; atoi gives 0 for text that is not a number.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  const fs::path dir = fs::temp_directory_path() / ("norva-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  const fs::path fake = dir / "bin" / "docker";
  // The fake is linked under the name docker inside a bin directory that is put first on PATH
  // below.
  fs::create_symlink(fs::path(NORVA_SOURCE_DIR) / "tests" / "fakes" / "docker", fake);
  std::ofstream(dir / "scenario.json") << scenario().dump();
  // Prefixing PATH puts the fake ahead of any other docker on PATH.
  const std::string path = (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("NORVA_FAKE_SCENARIO", (dir / "scenario.json").c_str(), 1);
  // Unset, so values from the caller's environment cannot reach the docker calls.
  for (const char* name : {"DOCKER_HOST", "DOCKER_CONTEXT"}) ::unsetenv(name);

  // One logged call tells which docker invocations a status makes.
  ::setenv("NORVA_FAKE_LOG", (dir / "calls.jsonl").c_str(), 1);
  // The same state object serves the first call and every timed call.
  norva::local_apps::LocalApplicationState state;
  auto first = state.status();
  ::unsetenv("NORVA_FAKE_LOG");
  // A status that fails, or that reports the container not running, ends the bench with the status
  // text or the error.
  if (!first || !first->running) {
    std::fprintf(stderr, "status against the fake failed: %s\n", first ? first->status.c_str() : first.error().c_str());
    return 1;
  }
  std::vector<std::vector<std::string>> calls;
  // Each log line is a JSON object whose argv array holds one docker call's arguments. This list
  // drives the baseline.
  std::ifstream log(dir / "calls.jsonl");
  for (std::string line; std::getline(log, line);)
    calls.push_back(Json::parse(line).at("argv").get<std::vector<std::string>>());

  std::vector<double> product, baseline;
  // Interleaved so a busy machine slows both alike.
  for (int i = 0; i < rounds; ++i) {
    double sum = 0;
    // A round's baseline is the sum of bare runs of every logged call, run one after another.
    for (const auto& args : calls) sum += bare_run(fake, args);
    baseline.push_back(sum);
    // Timed after logging has been switched off, so the product rounds do not pay for it.
    const auto t0 = Clock::now();
    auto r = state.status();
    product.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r) {
      std::fprintf(stderr, "status failed: %s\n", r.error().c_str());
      return 1;
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);

  const double b = median(baseline), p = median(product);
  // The difference of the medians is spread over the calls: a product median of 60 ms, a bare
  // median of 45 ms and 5 calls give 3 ms per call.
  const double per_call = (p - b) / static_cast<double>(calls.size());
  std::printf("docker calls per local_application_status: %zu (%d rounds)\n", calls.size(), rounds);
  std::printf("bare runs of the same calls       median %8.1f ms\n", b);
  std::printf("local_application_status          median %8.1f ms  ratio %.2f\n", p, p / b);
  std::printf("overhead per docker call                 %8.2f ms  (goal < 5 ms)\n", per_call);
  return 0;
}
