/*
 * Answers questions about this machine for the tests: free_port asks the kernel for an unused
 * loopback port, and children_of scans /proc for processes whose parent is the given pid, reading
 * each one's state from its stat line; zombie_children applies that to this process and counts the
 * 'Z' entries.
 */
#include "support/system.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace norva::test {

// Binds to port 0 (sin_port is zero from the value initialisation) so the kernel picks a free
// port, reads it back with getsockname and closes the socket; another process can take the port
// before the test binds it.
uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// Reads /proc/<pid>/stat for every numeric directory; a process that exits during the scan gives
// an empty line and is skipped.
std::vector<std::pair<pid_t, char>> children_of(pid_t parent) {
  std::vector<std::pair<pid_t, char>> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name sits in parentheses and may itself contain spaces or ')', so the last ')'
    // marks its end; for "123 (a b) S 45 ..." the text after ") " yields state 'S' and parent 45.
    auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(line.substr(close_paren + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.emplace_back(std::atoi(e->d_name), state);
  }
  closedir(d);
  return out;
}

int zombie_children() {
  int zombies = 0;
  // Counts only direct children in state 'Z', that is, ended but not yet waited for.
  for (auto [pid, state] : children_of(getpid())) zombies += state == 'Z';
  return zombies;
}

}  // namespace norva::test
