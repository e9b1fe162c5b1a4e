// Stands in for the gateway program. FAKE_GATEWAY_MODE picks what it does:
//   listen (default)  listen on --port at 127.0.0.1 (exit 1 at once if taken)
//   exit              exit 1 at once
//   exit-late         exit 1 after 600 ms (past the early-exit check)
//   silent            never listen, sleep
// With FAKE_GATEWAY_LOG set, it writes {"pid", "argv", "env"} to <log>/<port>.<pid>.json.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

static std::string quote(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o + "\"";
}

int main(int argc, char** argv) {
  std::string port;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--port") == 0) port = argv[i + 1];
  const char* mode_env = std::getenv("FAKE_GATEWAY_MODE");
  std::string mode = mode_env ? mode_env : "listen";

  if (const char* log = std::getenv("FAKE_GATEWAY_LOG")) {
    std::ofstream out(std::string(log) + "/" + port + "." + std::to_string(getpid()) + ".json");
    out << "{\"pid\":" << getpid() << ",\"argv\":[";
    for (int i = 0; i < argc; ++i) out << (i ? "," : "") << quote(argv[i]);
    out << "],\"env\":{";
    bool first = true;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.rfind("NORVA_", 0) != 0) continue;
      auto eq = kv.find('=');
      out << (first ? "" : ",") << quote(kv.substr(0, eq)) << ":" << quote(kv.substr(eq + 1));
      first = false;
    }
    out << "}}\n";
  }

  if (mode == "exit") return 1;
  if (mode == "exit-late") {
    usleep(600 * 1000);
    return 1;
  }
  if (mode == "silent") {
    for (;;) pause();
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // As the real helper: a replacement may bind while the connections its
  // predecessor closed still linger in TIME_WAIT (a listener is refused by
  // SO_REUSEADDR all the same).
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) return 1;
  for (;;) {
    int c = accept(fd, nullptr, nullptr);
    if (c >= 0) close(c);
  }
}
