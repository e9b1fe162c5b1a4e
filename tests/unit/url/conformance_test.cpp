// Every case of the web-platform-tests URL data: parse success or failure and
// each attribute of the `URL` API.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "core/json.hpp"
#include "support/paths.hpp"
#include "url/url.hpp"

namespace {

using norva::url::Url;

// Cases whose expected result depends on IDNA tables that libidn2 does not
// share with the URL Standard's UTS #46 processing. Each is reported on its
// own; any other mismatch fails the test, and so does a listed case that
// starts to pass (the list must stay true).
const std::map<std::string, std::string> kKnownDifferences = {
};

// JSON text may hold lone surrogate escapes ("\uD800"); a browser's URL
// parser sees them as U+FFFD, and nlohmann refuses them, so they are
// rewritten before parsing.
std::string replace_lone_surrogates(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto hex4 = [&](std::size_t at, unsigned& v) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
    v = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
      const char c = text[k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    unsigned v = 0, w = 0;
    if (text[i + 1] != 'u' || !hex4(i, v)) {
      out.append(text, i, 2);  // any other escape, "\\" included
      i += 2;
      continue;
    }
    if (v >= 0xD800 && v <= 0xDBFF && hex4(i + 6, w) && w >= 0xDC00 && w <= 0xDFFF) {
      out.append(text, i, 12);  // a proper pair
      i += 12;
    } else if (v >= 0xD800 && v <= 0xDFFF) {
      out += "\\uFFFD";
      i += 6;
    } else {
      out.append(text, i, 6);
      i += 6;
    }
  }
  return out;
}

norva::Json load_cases() {
  std::ifstream in(norva::test::conformance_dir() / "urltestdata.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return norva::Json::parse(replace_lone_surrogates(text.str()));
}

std::string describe(const norva::Json& c) {
  std::string s = "input " + norva::Json(c["input"]).dump();
  if (!c["base"].is_null()) s += " base " + c["base"].dump();
  return s;
}

// The mismatches of one case, empty when it passes.
std::string check_case(const norva::Json& c) {
  const bool want_failure = c.value("failure", false);
  norva::Result<Url> base;
  if (!c["base"].is_null()) {
    base = norva::url::parse(c["base"].get<std::string>());
  }
  norva::Result<Url> got = norva::fail("base failed");
  if (base) got = norva::url::parse(c["input"].get<std::string>(), c["base"].is_null() ? nullptr : &*base);
  if (want_failure) return got ? "parsed to " + got->href() + ", expected failure" : "";
  if (!got) return "failed (" + got.error() + "), expected " + c["href"].get<std::string>();
  const std::pair<const char*, std::string> attributes[] = {
      {"href", got->href()},           {"protocol", got->protocol()},
      {"username", got->username},     {"password", got->password},
      {"host", got->host_string()},    {"hostname", got->hostname()},
      {"port", got->port_string()},    {"pathname", got->pathname()},
      {"search", got->search()},       {"hash", got->hash()},
      {"origin", got->origin()},
  };
  std::string out;
  for (const auto& [name, value] : attributes) {
    if (!c.contains(name)) continue;
    const auto want = c[name].get<std::string>();
    if (value != want) {
      out += std::string(name) + " " + norva::Json(value).dump() + " != expected " +
             norva::Json(want).dump() + "; ";
    }
  }
  return out;
}

TEST(UrlConformance, EveryWebPlatformCase) {
  const norva::Json cases = load_cases();
  int total = 0, passed = 0, known = 0;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;  // comments
    ++total;
    const std::string mismatch = check_case(c);
    const std::string input = c["input"].get<std::string>();
    const auto listed = kKnownDifferences.find(input);
    if (mismatch.empty()) {
      ++passed;
      if (listed != kKnownDifferences.end()) {
        ADD_FAILURE() << "listed as a known difference but passes: " << describe(c);
      }
    } else if (listed != kKnownDifferences.end()) {
      ++known;
      std::cout << "[known difference] " << describe(c) << ": " << mismatch << " ("
                << listed->second << ")\n";
    } else {
      ADD_FAILURE() << describe(c) << ": " << mismatch;
    }
  }
  std::cout << "urltestdata: " << passed << " of " << total << " cases pass, " << known
            << " known IDNA differences\n";
  EXPECT_EQ(total, 866);
}

}  // namespace
