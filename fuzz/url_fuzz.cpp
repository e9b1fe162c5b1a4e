// URL parsing: serialising a parsed URL and parsing the result again must give
// the same URL and the same text. Text before the first newline (which the
// parser removes from input anyway) is also tried as a base for the rest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_stable(const norva::url::Url& url) {
  const std::string href = url.href();
  // Printable ASCII only (spaces stay in opaque paths).
  for (const char c : href) check(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);
  const auto again = norva::url::parse(href);
  check(again.has_value());
  check(*again == url);
  check(again->href() == href);
  // Every accessor on a parsed URL is total.
  check(url.protocol() == url.scheme + ":");
  (void)url.host_string();
  (void)url.pathname();
  (void)url.search();
  (void)url.hash();
  (void)url.origin();
  check(norva::url::serialize(url, true).size() <= href.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto url = norva::url::parse(text)) check_stable(*url);

  const auto newline = text.find('\n');
  if (newline == std::string_view::npos) return 0;
  const auto base = norva::url::parse(text.substr(0, newline));
  if (!base) return 0;
  if (const auto url = norva::url::parse(text.substr(newline + 1), &*base)) check_stable(*url);
  return 0;
}
