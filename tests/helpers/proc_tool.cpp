// A child for the runner and gateway tests. Steps run in order:
//   print N        write N bytes of 'x' to standard output
//   bytes HEX      write the given bytes
//   echo           copy standard input to standard output
//   env NAME       print the variable's value (or "<unset>") and a newline
//   fds            print how many descriptors above 2 are open
//   sleep MS       sleep
//   grandchild MS  fork a child that sleeps MS and keeps our stdout open
//   pgid           print our process group id and pid
//   nosigpipe      ignore SIGPIPE from now on
//   exit CODE      exit with CODE
//   kill SIG       kill ourselves with SIG
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

static void write_all(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(1, p, n);
    if (w <= 0) std::exit(70);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string op = argv[i];
    const char* arg = i + 1 < argc ? argv[i + 1] : "";
    if (op == "print") {
      std::string s(std::strtoul(arg, nullptr, 10), 'x');
      write_all(s.data(), s.size());
      ++i;
    } else if (op == "bytes") {
      std::string hex = arg, out;
      for (size_t k = 0; k + 1 < hex.size(); k += 2) out += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
      write_all(out.data(), out.size());
      ++i;
    } else if (op == "echo") {
      char buf[4096];
      ssize_t r;
      while ((r = ::read(0, buf, sizeof buf)) > 0) write_all(buf, static_cast<size_t>(r));
    } else if (op == "env") {
      const char* v = std::getenv(arg);
      std::string s = std::string(v ? v : "<unset>") + "\n";
      write_all(s.data(), s.size());
      ++i;
    } else if (op == "fds") {
      int n = 0;
      if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
          if (e->d_name[0] != '.' && std::atoi(e->d_name) > 2) ++n;
        }
        closedir(d);
        --n;  // the directory's own descriptor
      }
      std::string s = std::to_string(n) + "\n";
      write_all(s.data(), s.size());
    } else if (op == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(arg)));
      ++i;
    } else if (op == "grandchild") {
      if (fork() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(arg)));
        _exit(0);
      }
      ++i;
    } else if (op == "pgid") {
      std::string s = std::to_string(getpgrp()) + " " + std::to_string(getpid()) + "\n";
      write_all(s.data(), s.size());
    } else if (op == "nosigpipe") {
      signal(SIGPIPE, SIG_IGN);
    } else if (op == "exit") {
      return std::atoi(arg);
    } else if (op == "kill") {
      std::fflush(stdout);
      ::kill(getpid(), std::atoi(arg));
      ++i;
    } else {
      std::fprintf(stderr, "proc_tool: unknown step %s\n", op.c_str());
      return 64;
    }
  }
  return 0;
}
