#include "platform/open_url.hpp"

#include "core/text.hpp"
#include "platform/process.hpp"

namespace norva::platform {

bool openable_url(std::string_view url) {
  std::string_view rest;
  if (text::starts_with_icase(url, "https://")) {
    rest = url.substr(8);
  } else if (text::starts_with_icase(url, "http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  if (rest.empty() || rest.front() == '/') return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

Status open_url(const std::string& url) {
  if (!openable_url(url)) return fail(kBadUrl);
  process::SpawnOptions s;
#if defined(__APPLE__)
  s.program = "/usr/bin/open";
#else
  s.program = "xdg-open";
#endif
  // The address was checked above: it starts with the scheme, so it cannot be read as an option.
  s.args = {url};
  auto child = process::spawn(s);
  if (!child) return fail("Impossibile aprire il link: nessun programma per aprire indirizzi web.");
  process::reap_in_background(std::move(*child));
  return {};
}

}  // namespace norva::platform
