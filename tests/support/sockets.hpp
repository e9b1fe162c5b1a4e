#pragma once
// Raw loopback sockets, for tests that must see what an HTTP library would
// smooth over (partial heads, early closes, exact bytes on the wire).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace norva::test {

// A connected socket to 127.0.0.1:port, or -1.
int connect_to(uint16_t port);

// Writes all of `data`; false when the peer is gone.
bool send_all(int fd, std::string_view data);

// Reads (a socket or a pipe) until `done(buf)`; false when the peer closed
// first or `limit` passed.
bool read_until(int fd, std::string& buf, const std::function<bool(const std::string&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace norva::test
