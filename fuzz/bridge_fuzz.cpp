// The bridge of `serve` reading requests off a connection: heads, framing and
// bodies as the server takes them (pipelined requests, chunked bodies that
// arrive in pieces), then the call each invoke body carries. Checked besides
// "no crash": a body read in pieces is the body read whole, and an accepted
// call's arguments are an object (or null) that copies and writes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "shell/serve.hpp"

namespace {

namespace http = norva::http;

void check(bool ok) {
  if (!ok) std::abort();
}

// The payload of a chunked body fed `piece` bytes at a time; the bytes the
// scanner used, or nullopt for a malformed or unfinished body.
std::optional<size_t> dechunk(std::string_view in, size_t piece, std::string& payload) {
  http::ChunkedScanner scanner;
  size_t used = 0;
  while (!scanner.done() && used < in.size()) {
    std::vector<std::string_view> parts;
    auto n = scanner.feed(in.substr(used, piece), &parts);
    if (!n) return std::nullopt;
    for (auto p : parts) payload.append(p);
    used += *n;
  }
  if (!scanner.done()) return std::nullopt;
  return used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t piece = 1 + size % 13;
  for (int requests = 0; !in.empty() && requests < 64; ++requests) {
    http::RequestHead head;
    if (http::parse_request(in, head) != http::Parse::Done || head.size > http::kMaxHead) break;
    auto framing = http::request_framing(head);
    // What the bridge looks at before any body.
    (void)http::find_header(head.headers, "host");
    (void)http::find_header(head.headers, "origin");
    (void)http::find_header(head.headers, "authorization");
    (void)http::has_token(http::find_header(head.headers, "connection").value_or(""), "close");
    in.remove_prefix(head.size);
    if (!framing) break;

    std::string body;
    if (framing->kind == http::Body::Length) {
      if (framing->length > in.size()) break;
      body.assign(in.substr(0, static_cast<size_t>(framing->length)));
      in.remove_prefix(static_cast<size_t>(framing->length));
    } else if (framing->kind == http::Body::Chunked) {
      auto used = dechunk(in, piece, body);
      if (!used) break;
      std::string whole;
      check(dechunk(in, in.size(), whole) == used && whole == body);
      in.remove_prefix(*used);
    }

    auto call = norva::shell::read_bridge_call(body);
    if (!call) continue;
    check(call->args.is_object() || call->args.is_null());
    const norva::Json copy = call->args;
    check(copy == call->args);
    (void)norva::dump_json(copy);
  }
  return 0;
}
