// A docker client for the inventory benchmark: 256 containers and 256 images,
// every call answered after NORVA_BENCH_DELAY_MS (default 30) like a real client.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Formats n as 64 zero-padded lowercase hex digits, then overwrites the first digit with fill. For
// example, hex64(5, 'c') is "c" followed by 62 zeros and "5". Containers and images therefore
// share the last 63 digits for the same index.
std::string hex64(unsigned n, char fill) {
  // 64 digits plus the terminating NUL.
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", n);
  std::string s(buf);
  s[0] = fill;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const char* delay = std::getenv("NORVA_BENCH_DELAY_MS");
  // The sleep happens before any argument is looked at, so even unknown commands pay the delay. A
  // non-numeric value makes atoi return 0, which means no delay.
  std::this_thread::sleep_for(std::chrono::milliseconds(delay ? std::atoi(delay) : 30));
  std::vector<std::string> a(argv + 1, argv + argc);
  // Drops a leading "--host <value>" pair so the command words always start at a[0].
  if (a.size() >= 2 && a[0] == "--host") a.erase(a.begin(), a.begin() + 2);
  // Prefix match on the leading words only; any further arguments, such as ids or format strings,
  // are ignored by the match.
  auto is = [&](std::initializer_list<const char*> words) {
    size_t i = 0;
    for (const char* w : words) {
      if (i >= a.size() || a[i] != w) return false;
      ++i;
    }
    return true;
  };
  std::string out;
  if (is({"context", "show"})) {
    out = "default\n";
  } else if (is({"context", "inspect"})) {
    out = "\"unix:///var/run/docker.sock\"\n";
  } else if (is({"info"})) {
    // Chooses the answer by whether the last argument is the MemTotal template; any other info
    // call gets the version string.
    out = a.back() == "{{json .MemTotal}}" ? "8217473024\n" : "24.0.7\n";
  } else if (is({"container", "ls"})) {
    for (unsigned i = 0; i < 256; ++i)
      out += "{\"id\":\"" + hex64(i, 'c') + "\",\"ports\":\"\"}\n";
  } else if (is({"container", "inspect"})) {
    // Given an id from container ls, the name is "/c" plus the id's last eight characters. The
    // image id is "sha256:a" plus everything after the id's leading 'c', which is exactly image i
    // from image ls.
    const std::string& id = a.back();
    out = "{\"id\":\"" + id + "\",\"name\":\"/c" + id.substr(56) + "\",\"image_id\":\"sha256:" + "a" + id.substr(1) +
          "\",\"image_ref\":\"busybox\",\"status\":\"running\",\"running\":true,\"app\":null,\"speech\":null}\n";
  } else if (is({"image", "ls"})) {
    for (unsigned i = 0; i < 256; ++i) out += "sha256:" + hex64(i, 'a') + "\n";
  } else if (is({"image", "inspect"})) {
    out = "{\"id\":\"" + a.back() + "\",\"tags\":[\"x:1\"],\"size_bytes\":1000,\"owner\":null,\"app\":null,"
          "\"speech\":null}\n";
  } else {
    // An unrecognised command prints nothing and exits with status 1.
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
