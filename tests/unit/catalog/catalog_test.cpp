// catalog_install and catalog_local with bundles signed by the real minisign,
// in both signature kinds, against the development key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "catalog/catalog.hpp"
#include "crypto/base64.hpp"
#include "crypto/sha256.hpp"
#include "platform/process.hpp"
#include "support/paths.hpp"

namespace norva::catalog {
namespace {

namespace fs = std::filesystem;

// Reads the file's bytes exactly, returning an empty string if it cannot be opened.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// The fixture key pair used to sign test bundles.
fs::path keys_dir() { return test::fixtures_dir() / "keys"; }

// The whole .pub file, base64-encoded, is the form of public key that catalog_install and
// catalog_local take.
std::string dev_pubkey() { return crypto::base64_encode(read_file(keys_dir() / "dev.pub")); }

// Runs the real minisign binary at a fixed path with a 60 s limit. A failed ASSERT here only
// returns from this helper; the calling test carries on and then fails on the signature file it
// expected.
void minisign(const std::vector<std::string>& args) {
  process::RunOptions o;
  o.program = "/usr/bin/minisign";
  o.args = args;
  o.timeout = std::chrono::seconds(60);
  auto r = process::run(o);
  ASSERT_TRUE(r) << "minisign could not start";
  ASSERT_TRUE(r->end == process::RunEnd::Exited && r->status.success()) << "minisign failed: " << r->status.text();
}

// Prehashed is minisign's default signing mode. Legacy adds -l. The two kinds carry the different
// algorithm tags checked in the first test.
enum class Kind { Prehashed, Legacy };

// The minisign signature file of `bundle`, made with `secret_key`.
std::string sign_file(const test::TempDir& tmp, const std::string& bundle, Kind kind,
                      const fs::path& secret_key = keys_dir() / "dev.key") {
  const fs::path message = tmp.path() / "to-sign";
  const fs::path sig = tmp.path() / "to-sign.minisig";
  write_file(message, bundle);
  std::vector<std::string> args = {"-S", "-s", secret_key.string(), "-m", message.string(), "-x", sig.string()};
  if (kind == Kind::Legacy) args.push_back("-l");
  minisign(args);
  return read_file(sig);
}

// The base64 of the whole signature file, which is the form catalog_install receives.
std::string sign(const test::TempDir& tmp, const std::string& bundle, Kind kind = Kind::Prehashed) {
  return crypto::base64_encode(sign_file(tmp, bundle, kind));
}

// A bundle with schema 1, the given version and all eight files, each an object with one item.
// `extra` is inserted after the files object, so it must begin with a comma.
std::string valid_bundle(const std::string& version = "2026.1.15.3", const std::string& extra = "") {
  std::string files;
  for (auto name : {"recipes.json", "recipes_multimodal.json", "recipes_applications.json", "recipes_audio.json",
                    "recipes_coding_agents.json", "recipes_agent_platforms.json", "model_types.json", "gpus.json"}) {
    if (!files.empty()) files += ",\n    ";
    files += '"';
    files += name;
    files += "\": {\"items\": [{\"id\": \"caffè\"}]}";
  }
  return "{\n  \"schema\": 1,\n  \"version\": \"" + version + "\",\n  \"files\": {\n    " + files + "\n  }" + extra +
         "\n}\n";
}

// A valid bundle padded with white space to exactly `size` bytes.
std::string bundle_of_size(size_t size) {
  // `size` must be at least the plain bundle's length; a smaller value would make the unsigned
  // subtraction wrap.
  std::string b = valid_bundle();
  b.append(size - b.size(), ' ');
  return b;
}

// Each test gets a fresh temporary directory. tmp is declared before data so that data is built
// from an existing tmp. The data directory itself is not created here.
class CatalogTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path data = tmp.path() / "data";
  std::string pubkey = dev_pubkey();

  fs::path stored(const char* name) const { return catalog_dir(data) / name; }

  // An empty digest means the server announced none; the digest test below shows it is accepted.
  Result<CatalogInfo> install(const std::string& bundle, const std::string& signature, const std::string& digest = "") {
    return catalog_install(data, pubkey, bundle, signature, digest);
  }

  // catalog_local with what it wrote to standard error.
  std::pair<std::optional<CatalogInfo>, std::string> local(const Result<fs::path>& dir) {
    ::testing::internal::CaptureStderr();
    auto info = catalog_local(dir, pubkey);
    return {std::move(info), ::testing::internal::GetCapturedStderr()};
  }
  std::pair<std::optional<CatalogInfo>, std::string> local() { return local(data); }
};

// Each signature kind is installed with padding white space and the correct digest, stored
// trimmed, and read back. Only catalog_local returns the bundle text, and its JSON lists version
// first and bundle third.
TEST_F(CatalogTest, InstallsAndReadsBackBothSignatureKinds) {
  for (Kind kind : {Kind::Prehashed, Kind::Legacy}) {
    const std::string bundle = valid_bundle(kind == Kind::Legacy ? "1.0.0.7" : "2026.1.15.3");
    const std::string sig_file = sign_file(tmp, bundle, kind);
    EXPECT_TRUE(sig_file.find(kind == Kind::Legacy ? "\nRW" : "\nRU") != std::string::npos);  // "Ed" / "ED"
    // The base64 signature is wrapped in a newline and spaces to show that install trims it before
    // verifying and storing.
    const std::string signature = "\n " + crypto::base64_encode(sig_file) + " \n";

    auto info = install(bundle, signature, crypto::sha256_hex(bundle));
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->version, kind == Kind::Legacy ? "1.0.0.7" : "2026.1.15.3");
    EXPECT_EQ(info->sha256, crypto::sha256_hex(bundle));
    // The installed info carries no bundle, so its JSON holds only version and sha256.
    EXPECT_FALSE(info->bundle);
    EXPECT_EQ(to_json(*info).dump(), "{\"version\":\"" + info->version + "\",\"sha256\":\"" + info->sha256 + "\"}");

    EXPECT_EQ(read_file(stored("bundle.json")), bundle);
    EXPECT_EQ(read_file(stored("bundle.json.sig")), crypto::base64_encode(sig_file));  // trimmed
    EXPECT_FALSE(fs::exists(stored(".bundle.json.tmp")));
    EXPECT_FALSE(fs::exists(stored(".bundle.json.sig.tmp")));

    auto [back, log] = local();
    ASSERT_TRUE(back) << log;
    EXPECT_EQ(log, "");
    EXPECT_EQ(back->version, info->version);
    EXPECT_EQ(back->sha256, info->sha256);
    EXPECT_EQ(back->bundle, bundle);
    const Json j = to_json(*back);
    EXPECT_EQ(j.begin().key(), "version");
    EXPECT_EQ(std::next(j.begin(), 2).key(), "bundle");
  }
}

// A bundle of exactly kMaxBundleBytes is accepted, and one byte more is refused with the size
// message. The refusal holds even with a signature that is not base64, so size is checked before
// any signature work, and the earlier catalog stays in place.
TEST_F(CatalogTest, SizeLimitIsExactAndComesBeforeAnySignatureWork) {
  const std::string exact = bundle_of_size(kMaxBundleBytes);
  auto info = install(exact, sign(tmp, exact));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(fs::file_size(stored("bundle.json")), kMaxBundleBytes);

  const std::string over = bundle_of_size(kMaxBundleBytes + 1);
  for (const std::string& signature : {sign(tmp, over), std::string("not base64 at all")}) {
    auto r = install(over, signature);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "catalogo troppo grande");
  }
  EXPECT_EQ(read_file(stored("bundle.json")), exact);  // the earlier catalog stays
}

// An announced digest must equal the bundle's SHA-256 hex, ignoring letter case and surrounding
// ASCII or Unicode white space. A digest that is only white space counts as wrong, not as absent,
// and so does a truncated, lengthened or differently prefixed digest.
TEST_F(CatalogTest, AnnouncedDigestRule) {
  const std::string bundle = valid_bundle();
  const std::string signature = sign(tmp, bundle);
  std::string upper = crypto::sha256_hex(bundle);
  // An upper-case copy of the digest, to show that the comparison ignores case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Pasted digests may carry Unicode spaces: a no-break space, an ideographic space.
  for (const std::string& good : {std::string(), upper, "  " + crypto::sha256_hex(bundle) + "\t\n",
                                  "\xc2\xa0" + crypto::sha256_hex(bundle) + "\xe3\x80\x80\n"}) {
    EXPECT_TRUE(install(bundle, signature, good)) << "'" << good << "'";
  }
  const std::string wrong = crypto::sha256_hex(bundle + " ");
  for (const std::string& bad : {std::string("   "), std::string("\xc2\xa0"), wrong, crypto::sha256_hex(bundle).substr(1),
                                 upper + "0", "\xe2\x80\x8b" + crypto::sha256_hex(bundle)}) {
    auto r = install(bundle, signature, bad);
    ASSERT_FALSE(r) << "'" << bad << "'";
    EXPECT_EQ(r.error(), "sha256 del catalogo diverso da quello annunciato dal server");
  }
  // The digest is judged before the key and the signature.
  auto r = catalog_install(data, "", bundle, "garbage", wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sha256 del catalogo diverso da quello annunciato dal server");
}

// Failures are reported in this order: missing key, key not base64, key without its comment line,
// signature not base64, signature without its signature line, and finally a mismatch. A tampered
// bundle, another key's signature and another public key all give the same mismatch message.
TEST_F(CatalogTest, KeyAndSignatureFailuresInOrder) {
  const std::string bundle = valid_bundle();
  const std::string signature = sign(tmp, bundle);
  // The final newline is swapped for a space and a newline, so the bundle is one byte longer and
  // no longer matches the signature.
  const std::string tampered = bundle.substr(0, bundle.size() - 1) + " \n";

  // A second key pair: its signatures carry another key id.
  minisign({"-G", "-W", "-p", (tmp.path() / "other.pub").string(), "-s", (tmp.path() / "other.key").string()});
  const std::string other = crypto::base64_encode(sign_file(tmp, bundle, Kind::Legacy, tmp.path() / "other.key"));

  struct Case {
    std::string key, bundle, signature, message;
  };
  const Case cases[] = {
      {"", bundle, signature, "chiave pubblica dell'updater non configurata"},
      {"%%%", bundle, signature, "chiave pubblica non valida"},
      {crypto::base64_encode("minisign public key\nRWQ="), bundle, signature,
       "chiave pubblica non valida: manca la riga \"untrusted comment: \""},
      {pubkey, bundle, "%%%", "firma del catalogo non valida"},
      {pubkey, bundle, crypto::base64_encode("untrusted comment: x\n"),
       "firma del catalogo non valida: manca la riga della firma"},
      {pubkey, tampered, signature, "firma del catalogo non corrispondente"},
      {pubkey, bundle, other, "firma del catalogo non corrispondente"},
      {crypto::base64_encode(read_file(tmp.path() / "other.pub")), bundle, signature,
       "firma del catalogo non corrispondente"},
  };
  for (const Case& c : cases) {
    auto r = catalog_install(data, c.key, c.bundle, c.signature, "");
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  // No failure along the way creates the catalog directory.
  EXPECT_FALSE(fs::exists(catalog_dir(data)));
}

// These bundles carry valid signatures but fail the shape rules, and the messages match
// check_bundle. The column is 14 here, not 13, because of the space after the colon.
TEST_F(CatalogTest, SignedButMalformedBundlesAreRefusedAfterVerification) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"schema\": 1,", "catalogo non leggibile: fine inattesa del testo alla riga 1, colonna 14"},
      {valid_bundle("1.2.3"), "versione del catalogo non valida: 1.2.3"},
      {valid_bundle("1.2.3.x"), "versione del catalogo non valida: 1.2.3.x"},
      {valid_bundle("1..2.3"), "versione del catalogo non valida: 1..2.3"},
      {"{\"schema\": 2}", "schema del catalogo non supportato"},
  };
  for (const auto& [bundle, message] : cases) {
    auto r = install(bundle, sign(tmp, bundle));
    ASSERT_FALSE(r) << bundle;
    EXPECT_EQ(r.error(), message);
  }
  // "gpus.json" as an array counts as missing.
  std::string b = valid_bundle();
  // The gpus.json entry is 42 bytes long: 11 for the quoted name, 2 for the colon and space, and
  // 29 for the object, with è taking two bytes.
  b.replace(b.find("\"gpus.json\": {\"items\": [{\"id\": \"caffè\"}]}"), 42, "\"gpus.json\": []");
  auto r = install(b, sign(tmp, b));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "file mancante nel catalogo: gpus.json");
}

// A signature wrapped at 76 columns with CRLF line ends, followed by trailing white space, still
// verifies. Only the trailing white space is cut from the stored copy; the inner line breaks stay.
TEST_F(CatalogTest, WrappedSignatureWithTrailingWhiteSpaceVerifies) {
  const std::string bundle = valid_bundle();
  const std::string flat = sign(tmp, bundle, Kind::Legacy);
  std::string wrapped;
  for (size_t i = 0; i < flat.size(); i += 76) wrapped += flat.substr(i, 76) + "\r\n";
  wrapped += "  \t\n";
  auto info = install(bundle, wrapped);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(read_file(stored("bundle.json.sig")), wrapped.substr(0, wrapped.find_last_not_of(" \t\r\n") + 1));
  EXPECT_TRUE(local().first);
}

// Leading and trailing Unicode spaces are trimmed, so the stored signature equals the plain
// base64.
TEST_F(CatalogTest, SignatureIsTrimmedOfUnicodeSpacesAndStoredTrimmed) {
  const std::string bundle = valid_bundle();
  const std::string signature = sign(tmp, bundle);
  auto info = install(bundle, "\xc2\xa0\xe2\x80\x83" + signature + "\xe3\x80\x80\n\xc2\xa0");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(read_file(stored("bundle.json.sig")), signature);
  EXPECT_TRUE(local().first);
}

// A data directory that is missing, or that is really a file, is reported only after verification
// has passed; a bad signature is reported first. A file in place of the directory gives the
// system's not-a-directory message.
TEST_F(CatalogTest, DirectoryProblemsComeAfterVerification) {
  const std::string bundle = valid_bundle();
  const std::string signature = sign(tmp, bundle);
  const Result<fs::path> no_dir = fail("cartella dei dati non disponibile");

  auto r = catalog_install(no_dir, pubkey, bundle, signature, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cartella dei dati non disponibile");
  r = catalog_install(no_dir, pubkey, bundle + " ", signature, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "firma del catalogo non corrispondente");

  // The data directory is a file: the system's reason comes back.
  write_file(data, "not a directory");
  r = install(bundle, signature);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::not_a_directory).message());
}

// When the bundle's rename fails, the new signature is already in place and the bundle's temporary
// file is gone. The old bundle next to the new signature then fails verification in catalog_local.
TEST_F(CatalogTest, FailedRenameKeepsTheSignatureAlreadyWrittenAndLocalThenRefuses) {
  const std::string first = valid_bundle("1.0.0.1");
  ASSERT_TRUE(install(first, sign(tmp, first)));
  // A directory squatting on the bundle's name makes its rename fail.
  fs::remove(stored("bundle.json"));
  // A non-empty directory at the bundle's path makes renaming a file onto it fail.
  fs::create_directories(stored("bundle.json") / "x");
  const std::string second = valid_bundle("1.0.0.2");
  auto r = install(second, sign(tmp, second));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(fs::exists(stored(".bundle.json.tmp")));

  fs::remove_all(stored("bundle.json"));
  write_file(stored("bundle.json"), first);  // old bundle beside the new signature
  auto [info, log] = local();
  EXPECT_FALSE(info);
  EXPECT_EQ(log, "[catalog] copia locale ignorata: firma del catalogo non corrispondente\n");
}

// catalog_local returns nothing in every case here. No directory, a missing signature, a mismatch
// or an oversize file is logged with its reason, and a tampered file is left untouched. A missing
// key or data directory returns nothing silently, and restoring the key brings the copy back.
TEST_F(CatalogTest, LocalCopyNullCases) {
  auto [none, log] = local();
  EXPECT_FALSE(none);
  EXPECT_EQ(log, "[catalog] copia locale ignorata: " + std::make_error_code(std::errc::no_such_file_or_directory).message() + "\n");

  const std::string bundle = valid_bundle();
  ASSERT_TRUE(install(bundle, sign(tmp, bundle)));
  fs::remove(stored("bundle.json.sig"));
  std::tie(none, log) = local();
  EXPECT_FALSE(none);
  EXPECT_NE(log.find("No such file"), std::string::npos) << log;

  // Tampered on disk: refused, logged, and left where it is.
  ASSERT_TRUE(install(bundle, sign(tmp, bundle)));
  const std::string altered = valid_bundle("9.9.9.9");
  write_file(stored("bundle.json"), altered);
  std::tie(none, log) = local();
  EXPECT_FALSE(none);
  EXPECT_EQ(log, "[catalog] copia locale ignorata: firma del catalogo non corrispondente\n");
  EXPECT_EQ(read_file(stored("bundle.json")), altered);

  // A stored file past the limit is refused by size without being read whole.
  write_file(stored("bundle.json"), std::string(kMaxBundleBytes + 4096, ' '));
  std::tie(none, log) = local();
  EXPECT_EQ(log, "[catalog] copia locale ignorata: catalogo troppo grande\n");

  // No key or no data directory: null without a word.
  ASSERT_TRUE(install(bundle, sign(tmp, bundle)));
  pubkey.clear();
  std::tie(none, log) = local();
  EXPECT_FALSE(none);
  EXPECT_EQ(log, "");
  pubkey = dev_pubkey();
  std::tie(none, log) = local(fail("no data dir"));
  EXPECT_FALSE(none);
  EXPECT_EQ(log, "");
  EXPECT_TRUE(local().first);
}

}  // namespace
}  // namespace norva::catalog
