// The bundle's shape: the JSON reader (checked against nlohmann's on the same
// texts) and the schema, version and file rules with their messages.
#include <gtest/gtest.h>

#include "catalog/bundle_json.hpp"
#include "core/json.hpp"

namespace norva::catalog {
namespace {

// Builds a files object that maps each name in kRequiredFiles to an empty object, except
// gpus.json, which gets the raw text `gpus`. For example, files_with("[]") makes gpus.json an
// array, which check_bundle reports as missing.
std::string files_with(const std::string& gpus = "{}") {
  std::string s = "{";
  for (size_t i = 0; i < kRequiredFiles.size(); ++i) {
    if (i) s += ",";
    s += '"';
    s += kRequiredFiles[i];
    s += "\":";
    s += kRequiredFiles[i] == "gpus.json" ? gpus : "{}";
  }
  return s + "}";
}

// Splices raw JSON texts together, so a schema or version meant as a string must already carry its
// quotes.
std::string bundle(const std::string& schema, const std::string& version, const std::string& files) {
  return "{\"schema\":" + schema + ",\"version\":" + version + ",\"files\":" + files + "}";
}

// Each text goes both to nlohmann's accept and to read_bundle_facts, and both must give the
// expected verdict. The cases cover number ranges and formats, escapes, surrogate pairs, control
// characters, malformed UTF-8 and trailing content.
TEST(BundleJson, ReaderAgreesWithNlohmannOnTrickyTexts) {
  const std::pair<std::string, bool> cases[] = {
      {"{}", true},
      {" \t\r\n[1, -0, 0.5, 1e5, 1E+5, 2e-5, -12.5e0, true, false, null, \"\"]\n", true},
      {"\"plain top-level string\"", true},
      {"{\"a\":{\"b\":[[],{},[{}]]}}", true},
      {"\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e8 \\uD83D\\uDE00 \\u0000\"", true},
      {"\"caff\xC3\xA8 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\"", true},
      {"1.7976931348623157e308", true},
      {"1e-400", true},
      {"-1.7976931348623157e308", true},
      {"0.00000000001e318", true},
      {"123456789012345678901234567890", true},
      {"", false},
      {"   ", false},
      {"{", false},
      {"{\"a\"}", false},
      {"{\"a\":1,}", false},
      {"[1,]", false},
      {"[1 2]", false},
      {"{\"a\":1 \"b\":2}", false},
      {"{1:2}", false},
      {"{} {}", false},
      {"[01]", false},
      {"[1.]", false},
      {"[.5]", false},
      {"[1e]", false},
      {"[-]", false},
      {"[+1]", false},
      {"[tru]", false},
      {"[nul]", false},
      {"[True]", false},
      {"\"unterminated", false},
      {"\"tab\tinside\"", false},
      {"\"\\x\"", false},
      {"\"\\u12G4\"", false},
      {"\"\\uD83D\"", false},
      {"\"\\uD83Dx\"", false},
      {"\"\\uD83D\\u0041\"", false},
      {"\"\\uDE00\"", false},
      {"\"\xC0\xAF\"", false},
      {"\"\xED\xA0\x80\"", false},
      {"\"\xF4\x90\x80\x80\"", false},
      {"\"\xE2\x82\"", false},
      {"\xC3\xA8", false},
      {"1.8e308", false},
      {"-1e309", false},
      {std::string("1") + std::string(400, '0'), false},
      {"[1e999999999999999999999]", false},
  };
  for (const auto& [text, valid] : cases) {
    // The message names nlohmann so a disagreement shows which parser it came from.
    EXPECT_EQ(Json::accept(text), valid) << "(nlohmann) " << text;
    auto facts = read_bundle_facts(text);
    EXPECT_EQ(facts.has_value(), valid) << text;
  }
}

TEST(BundleJson, RefusesByteOrderMarkAndTrailingNul) {
  // Both would pass nlohmann, but the page's own JSON reader refuses them.
  EXPECT_FALSE(read_bundle_facts("\xEF\xBB\xBF{}"));
  // The constructor with a length of 4 keeps the embedded NUL and the brace after it, which a
  // plain C-string literal would cut off.
  EXPECT_FALSE(read_bundle_facts(std::string("{}\0{", 4)));
}

// One million nested arrays: the balanced text must be accepted, and the same text with one
// closing bracket fewer must be refused.
TEST(BundleJson, DeepNestingNeedsNoStack) {
  const size_t depth = 1'000'000;
  EXPECT_TRUE(read_bundle_facts(std::string(depth, '[') + std::string(depth, ']')));
  EXPECT_FALSE(read_bundle_facts(std::string(depth, '[') + std::string(depth - 1, ']')));
}

TEST(BundleJson, ErrorsSayLineAndColumn) {
  auto r = read_bundle_facts("{\n  \"caffè\": tru\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "valore non valido alla riga 2, colonna 12");
  r = read_bundle_facts("[1,\n2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "fine inattesa del testo alla riga 2, colonna 2");
}

// The last occurrence of a repeated member wins, and names are compared after escapes are decoded.
// So the escaped schema name with value 2 is overridden by the later schema 1, and the escaped
// version name, coming last, supplies the version with its escaped dot decoded.
TEST(BundleJson, FactsFollowTheLastOfRepeatedMembersAndDecodeEscapes) {
  auto f = read_bundle_facts(
      R"({"sch\u0065ma":2,"schema":1,"version":7,"v\u0065rsion":"2026\u002e1.15.3","nested":{"schema":1},)"
      R"("files":{"gpus.json":{}},"files":{"gpus.json":[],"recipes.json":{},"recipes.json":{"x":1}}})");
  ASSERT_TRUE(f) << f.error();
  EXPECT_TRUE(f->schema_is_one);
  EXPECT_EQ(f->version, "2026.1.15.3");
  EXPECT_TRUE(f->file_is_object[0]);   // recipes.json
  EXPECT_FALSE(f->file_is_object[7]);  // gpus.json: an array in the last `files`

  // A later non-object files member replaces the earlier object, so gpus.json no longer counts as
  // an object.
  f = read_bundle_facts(R"({"schema":1,"version":"1.1.1.1","files":{"gpus.json":{}},"files":null})");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->file_is_object[7]);

  // Members of nested objects are not the bundle's own.
  f = read_bundle_facts(R"([{"schema":1,"version":"1.1.1.1"}])");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->schema_is_one);
  EXPECT_FALSE(f->version);
}

// check_bundle applies its rules in order: readable text, then schema exactly the integer 1, then
// a version of four dot-separated numeric parts with nothing else, then every required file
// present as an object. It returns the version on success. A non-string version leaves the message
// empty after the colon, and the first missing file in kRequiredFiles order is the one named.
TEST(BundleJson, ShapeRulesInOrderWithTheirMessages) {
  const std::string good_version = "\"2026.1.15.3\"";
  const std::pair<std::string, std::string> cases[] = {
      {bundle("1", good_version, files_with()), ""},
      {bundle("1", "\"0.0.0.0\"", files_with()) + " \n", ""},
      {std::string("{\"files\":") + files_with() + ",\"version\":" + good_version + ",\"extra\":[1],\"schema\":1}", ""},
      {"{\"schema\":1,", "catalogo non leggibile: fine inattesa del testo alla riga 1, colonna 13"},
      {bundle("2", good_version, files_with()), "schema del catalogo non supportato"},
      {bundle("1.0", good_version, files_with()), "schema del catalogo non supportato"},
      {bundle("10e-1", good_version, files_with()), "schema del catalogo non supportato"},
      {bundle("\"1\"", good_version, files_with()), "schema del catalogo non supportato"},
      {bundle("true", good_version, files_with()), "schema del catalogo non supportato"},
      {std::string("{\"version\":") + good_version + ",\"files\":" + files_with() + "}", "schema del catalogo non supportato"},
      {"[]", "schema del catalogo non supportato"},
      {bundle("1", "\"1.2.3\"", files_with()), "versione del catalogo non valida: 1.2.3"},
      {bundle("1", "\"1.2.3.x\"", files_with()), "versione del catalogo non valida: 1.2.3.x"},
      {bundle("1", "\"1..2.3\"", files_with()), "versione del catalogo non valida: 1..2.3"},
      {bundle("1", "\"1.2.3.4.\"", files_with()), "versione del catalogo non valida: 1.2.3.4."},
      {bundle("1", "\"1.2.3.4.5\"", files_with()), "versione del catalogo non valida: 1.2.3.4.5"},
      {bundle("1", "\" 1.2.3.4\"", files_with()), "versione del catalogo non valida:  1.2.3.4"},
      {bundle("1", "\"1.2.3.\\u0664\"", files_with()), "versione del catalogo non valida: 1.2.3.\xD9\xA4"},
      {bundle("1", "1.2", files_with()), "versione del catalogo non valida: "},
      {std::string("{\"schema\":1,\"files\":") + files_with() + "}", "versione del catalogo non valida: "},
      {bundle("1", good_version, files_with("[]")), "file mancante nel catalogo: gpus.json"},
      {bundle("1", good_version, files_with("null")), "file mancante nel catalogo: gpus.json"},
      {bundle("1", good_version, "{\"gpus.json\":{}}"), "file mancante nel catalogo: recipes.json"},
      {bundle("1", good_version, std::string("[") + files_with() + "]"), "file mancante nel catalogo: recipes.json"},
      {bundle("1", good_version, "{\"recipes.json\":{},\"recipes_multimodal.json\":{}}"),
       "file mancante nel catalogo: recipes_applications.json"},
  };
  for (const auto& [text, message] : cases) {
    auto r = check_bundle(text);
    if (message.empty()) {
      ASSERT_TRUE(r) << text << ": " << r.error();
      // Success returns the version string, and only the case with trailing white space uses
      // 0.0.0.0.
      EXPECT_EQ(*r, text.find("0.0.0.0") != std::string::npos ? "0.0.0.0" : "2026.1.15.3");
    } else {
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error(), message) << text;
    }
  }
}

}  // namespace
}  // namespace norva::catalog
