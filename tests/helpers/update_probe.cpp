// Stands in for a newer norva-desktop inside test update packages.
//   --version   print the version this stand-in is (0.9.0)
//   anything    append what it was started with to $NORVA_UPDATE_PROBE_REPORT:
//               "exe <path>", one "arg <text>" per argument, "fds <descriptors above 2>"
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("0.9.0");
    return 0;
  }
  const char* report = std::getenv("NORVA_UPDATE_PROBE_REPORT");
  if (report == nullptr) return 64;
  int fds = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.' && std::atoi(e->d_name) > 2) ++fds;
    }
    closedir(d);
    --fds;  // the directory's own descriptor
  }
  char exe[4096] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n < 0) n = 0;
  FILE* out = std::fopen(report, "a");
  if (out == nullptr) return 65;
  std::fprintf(out, "exe %.*s\n", static_cast<int>(n), exe);
  for (int i = 1; i < argc; ++i) std::fprintf(out, "arg %s\n", argv[i]);
  std::fprintf(out, "fds %d\n", fds);
  std::fclose(out);
  return 0;
}
