// The catalog bundle reader, checked against nlohmann's reader on every input,
// and the whole verification path on top.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/bundle_json.hpp"
#include "catalog/catalog.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The dev key, base64 of its public-key file.
constexpr std::string_view kDevKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRUJDMzEzMENBNDk2Qzg5QQpSV1NheUpha0RCUEQ2OUx3L3M2aEQwRTFNU25T"
    "T3lKbHdKOTRTejdVdm1DajNrTGo0d2Nqc3VUTgo=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using norva::catalog::kRequiredFiles;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto facts = norva::catalog::read_bundle_facts(text);

  // nlohmann ends its input at a NUL byte and skips a byte order mark; ours
  // refuses both.
  if (text.find('\0') != std::string_view::npos || (size > 0 && data[0] == 0xEF)) {
    check(!facts.has_value());
  } else {
    const auto doc = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
    check(facts.has_value() == !doc.is_discarded());
    if (facts && doc.is_object()) {
      const auto schema = doc.find("schema");
      check(facts->schema_is_one == (schema != doc.end() && schema->is_number_integer() && *schema == 1));
      const auto version = doc.find("version");
      if (version != doc.end() && version->is_string()) {
        check(facts->version == version->get<std::string>());
      } else {
        check(!facts->version.has_value());
      }
      const auto files = doc.find("files");
      for (size_t i = 0; i < kRequiredFiles.size(); ++i) {
        bool is_object = false;
        if (files != doc.end() && files->is_object()) {
          const auto f = files->find(std::string(kRequiredFiles[i]));
          is_object = f != files->end() && f->is_object();
        }
        check(facts->file_is_object[i] == is_object);
      }
    } else if (facts) {
      check(!facts->schema_is_one && !facts->version.has_value());
    }
  }

  const auto version = norva::catalog::check_bundle(text);
  check(version.has_value() || !version.error().empty());
  // Random input never carries a valid signature; this walks the key and signature decoding.
  check(!norva::catalog::verify_bundle(kDevKey, text, text).has_value());
  return 0;
}
