/*
 * Drives the HTTP/1.x head parsers and the chunked body scanner through tables of inputs.
 * parse_request and parse_response fill a head whose fields are views into the caller's text, and
 * they answer Done, Incomplete or Bad. request_framing and response_framing then turn a parsed
 * head into a body kind and length, or into nullopt when the framing is refused. ChunkedScanner is
 * fed consecutive pieces of a stream and reports how many bytes it took, so the caller advances by
 * that count and stops once the scanner is done.
 */
#include "http/message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace http = norva::http;

namespace {

// Parses text that must be a complete request head. The text is first copied into a function-local
// static because the head only holds views. A returned head therefore stays readable only until
// the next call overwrites the buffer, so each head must be used before another is asked for.
http::RequestHead request(const std::string& text) {
  static std::string keep;  // the head's views point into it
  keep = text;
  http::RequestHead head;
  EXPECT_EQ(http::parse_request(keep, head), http::Parse::Done) << text;
  return head;
}

}  // namespace

// Each entry already ends with the blank line, so the parser has the whole head and must answer
// Bad rather than Incomplete.
TEST(HttpHead, RefusesAmbiguousOrMalformedHeads) {
  const char* bad[] = {
      "GET /v1/x HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n",      // obsolete line folding
      "GET /v1/x HTTP/1.1\r\nHost : a\r\n\r\n",                 // space before the colon
      "GET /v1/x HTTP/2.0\r\nHost: a\r\n\r\n",
      "GET /v1/x y HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET /v1/\x01x HTTP/1.1\r\n\r\n",
      "GET /v1/x HTTP/1.1\r\nX: a\rb\r\n\r\n",                  // bare CR inside a value
  };
  for (const char* text : bad) {
    http::RequestHead head;
    EXPECT_EQ(http::parse_request(text, head), http::Parse::Bad) << text;
  }
  http::RequestHead head;
  // The same head without its closing blank line is Incomplete, not Bad: the parser waits for more
  // bytes.
  EXPECT_EQ(http::parse_request("GET /v1/x HTTP/1.1\r\nHost: a\r\n", head), http::Parse::Incomplete);
  // A leading empty line before the request line is skipped and the value "  b " is trimmed to
  // "b". size counts 37 bytes: 2 for the leading CRLF, 23 for the request line plus 2, 6 for the
  // header line plus 2, and the final 2. That leaves "rest" for the body.
  ASSERT_EQ(http::parse_request("\r\nPOST /v1/x?a=1 HTTP/1.0\r\nA:  b \r\n\r\nrest", head), http::Parse::Done);
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.target, "/v1/x?a=1");
  EXPECT_EQ(head.minor, 0);
  ASSERT_EQ(head.headers.size(), 1u);
  EXPECT_EQ(head.headers[0].value, "b");
  EXPECT_EQ(head.size, std::string("\r\nPOST /v1/x?a=1 HTTP/1.0\r\nA:  b \r\n\r\n").size());
}

// Two equal Content-Length lines collapse into one. The framing is refused for conflicting values,
// non-digits, a sign, Transfer-Encoding beside Content-Length, any coding other than chunked
// alone, and a repeated Transfer-Encoding line. Chunked reports a length of 0.
TEST(HttpHead, RequestFraming) {
  struct Case {
    const char* headers;
    std::optional<http::Body> kind;  // nullopt: refused
    uint64_t length;
  };
  const Case cases[] = {
      {"", http::Body::None, 0},
      {"Content-Length: 12\r\n", http::Body::Length, 12},
      {"Content-Length: 12\r\nContent-Length: 12\r\n", http::Body::Length, 12},
      {"Content-Length: 12\r\nContent-Length: 13\r\n", std::nullopt, 0},
      {"Content-Length: 1x\r\n", std::nullopt, 0},
      {"Content-Length: -1\r\n", std::nullopt, 0},
      {"Transfer-Encoding: chunked\r\n", http::Body::Chunked, 0},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", std::nullopt, 0},
      {"Transfer-Encoding: gzip, chunked\r\n", std::nullopt, 0},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // Framing is taken before the next iteration calls request() again, since the head's views
    // point into that shared buffer.
    auto head = request(std::string("POST /v1/x HTTP/1.1\r\n") + c.headers + "\r\n");
    auto framing = http::request_framing(head);
    ASSERT_EQ(framing.has_value(), c.kind.has_value()) << c.headers;
    if (!framing) continue;
    EXPECT_EQ(framing->kind, *c.kind) << c.headers;
    EXPECT_EQ(framing->length, c.length) << c.headers;
  }
}

// Responses differ from requests here. Chunked wins over a Content-Length instead of being
// refused. A HEAD request or a 204 has no body whatever the headers say. An HTTP/1.0 response
// without a length runs until the connection closes.
TEST(HttpHead, ResponseFraming) {
  auto framing = [](const std::string& text, bool head_request = false) {
    http::ResponseHead head;
    EXPECT_EQ(http::parse_response(text, head), http::Parse::Done) << text;
    return http::response_framing(head, head_request);
  };
  EXPECT_EQ(framing("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n")->kind, http::Body::Length);
  EXPECT_EQ(framing("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", true)->kind, http::Body::None);
  EXPECT_EQ(framing("HTTP/1.1 204 No Content\r\n\r\n")->kind, http::Body::None);
  EXPECT_EQ(framing("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n")->kind,
            http::Body::Chunked);
  EXPECT_EQ(framing("HTTP/1.0 200\r\n\r\n")->kind, http::Body::UntilClose);
  EXPECT_FALSE(framing("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n"));
  http::ResponseHead head;
  // A two-digit status code is refused outright, and so is a protocol name other than HTTP.
  EXPECT_EQ(http::parse_response("HTTP/1.1 20 OK\r\n\r\n", head), http::Parse::Bad);
  EXPECT_EQ(http::parse_response("ICY 200 OK\r\n\r\n", head), http::Parse::Bad);
}

// Feeds the same stream at steps of 1, 2 and 7 bytes and in one piece. Payload and end position
// must not depend on where the pieces are cut.
TEST(ChunkedScanner, SameResultWhateverTheSplit) {
  // The extension after 5 is skipped and the data is 5 + 6 bytes. The zero-size chunk ends the
  // data, and the trailer line is read and dropped before the final blank line.
  const std::string body = "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\n";
  const std::string next = "HTTP/1.1 200 OK\r\n";
  const std::string stream = body + next;
  for (size_t step : {size_t{1}, size_t{2}, size_t{7}, stream.size()}) {
    http::ChunkedScanner scanner;
    std::string payload;
    size_t pos = 0;
    while (pos < stream.size() && !scanner.done()) {
      std::vector<std::string_view> parts;
      std::string_view piece = std::string_view(stream).substr(pos, step);
      auto used = scanner.feed(piece, &parts);
      ASSERT_TRUE(used) << "step " << step;
      for (auto p : parts) payload += p;
      pos += *used;
      // A count short of the piece means the scanner stopped at the body's end, and the rest
      // belongs to the next message. With step 1 this works only if the scanner takes every byte
      // it is given until done.
      if (*used < piece.size()) break;
    }
    EXPECT_TRUE(scanner.done()) << "step " << step;
    EXPECT_EQ(payload, "hello world") << "step " << step;
    // The response line appended after the body must stay unconsumed.
    EXPECT_EQ(pos, body.size()) << "the scanner must stop at the end of the body, step " << step;
  }
}

// Each text goes in as a single piece, and feed must return no count at all.
TEST(ChunkedScanner, RefusesMalformedBodies) {
  const char* bad[] = {
      "x\r\n",                         // not hex
      "\r\n",                          // no size
      "5\r\nhelloX\r\n",               // data not followed by CRLF
      "5\nhello\r\n",                  // bare LF after the size
      "1000000000000000\r\n",          // size overflow
      "0\r\nBad\nTrailer\r\n\r\n",
  };
  for (const char* text : bad) {
    http::ChunkedScanner scanner;
    EXPECT_FALSE(scanner.feed(text)) << text;
  }
}
