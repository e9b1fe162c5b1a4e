// One JSON value a line in: an input string, or [input, base] with base a
// string or null. One JSON object a line out: {"failure": true, "message": ...}
// or the attributes of the `URL` API.
#include <iostream>
#include <string>

#include "core/json.hpp"
#include "url/url.hpp"

namespace {

norva::Json describe(const norva::Json& line) {
  std::string input;
  const norva::Json* base_text = nullptr;
  if (line.is_string()) {
    input = line.get<std::string>();
  } else if (line.is_array() && !line.empty() && line[0].is_string()) {
    input = line[0].get<std::string>();
    if (line.size() > 1 && line[1].is_string()) base_text = &line[1];
  } else {
    return {{"error", "expected a string or [input, base]"}};
  }
  norva::Result<norva::url::Url> base;
  if (base_text) {
    base = norva::url::parse(base_text->get<std::string>());
    if (!base) return {{"failure", true}, {"message", base.error()}};
  }
  const auto url = norva::url::parse(input, base_text ? &*base : nullptr);
  if (!url) return {{"failure", true}, {"message", url.error()}};
  return {
      {"href", url->href()},         {"protocol", url->protocol()},
      {"username", url->username},   {"password", url->password},
      {"host", url->host_string()},  {"hostname", url->hostname()},
      {"port", url->port_string()},  {"pathname", url->pathname()},
      {"search", url->search()},     {"hash", url->hash()},
      {"origin", url->origin()},
  };
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string text;
  int status = 0;
  while (std::getline(std::cin, text)) {
    norva::Json out;
    try {
      out = describe(norva::Json::parse(text));
    } catch (const norva::Json::exception&) {
      out = {{"error", "line is not JSON"}};
    }
    if (out.contains("error")) status = 1;
    std::cout << out.dump() << '\n';
  }
  return status;
}
