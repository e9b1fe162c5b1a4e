// The bundle's trust rules, the manifest's rules, targets and quoting.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <gtest/gtest.h>

#include "agent_environments/messages.hpp"
#include "agent_environments/release.hpp"
#include "scene.hpp"

namespace norva::agent_environments {
namespace {

namespace fs = std::filesystem;
using namespace test;

// Turns a message constant into a std::string so EXPECT_EQ compares contents with error().
std::string text(std::string_view s) { return std::string(s); }

// Parses then validates; a parse failure is passed on as its own error, so callers see one Status
// either way.
Status check(const std::string& manifest_text) {
  auto m = parse_manifest(manifest_text);
  if (!m) return fail(m.error());
  return validate_manifest(*m);
}

// Dumps first, so JSON cases also go through the text parser.
Status check(const Json& manifest) { return check(manifest.dump()); }

// Returns a reference into the manifest so a case can edit the entry in place; an id that is not
// present throws, so a case aimed at a missing agent fails loudly instead of changing nothing.
Json& agent_entry(Json& m, const std::string& id) {
  for (Json& a : m["agents"])
    if (a["id"] == id) return a;
  throw std::runtime_error("no agent " + id);
}

// --- the product's own bundle ---------------------------------------------------------------

TEST(AgentEnvProductBundle, EveryAllowedAgentLoadsAndItsBuildContextPinsTheManifestVersion) {
  // The ten agents the product allows; each is loaded from the shipped bundle and checked against
  // its install method.
  const std::vector<std::string> ids = {"agno",     "pi",           "smolagents", "crewai", "langgraph",
                                        "openclaw", "hermes-agent", "openhands",  "letta",  "n8n"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    auto a = load_agent(bundle(), id);
    ASSERT_TRUE(a) << a.error();
    EXPECT_FALSE(a->name.empty());
    EXPECT_FALSE(a->onboarding.empty());
    auto method = allowed_method(id);
    ASSERT_TRUE(method);
    // A pulled agent must name exactly its pinned reference; every other one is built locally and
    // tagged norva-agent-<id>:<version>.
    if (*method == Method::Pull) {
      EXPECT_EQ(a->install.image, pinned_reference(id).value());
      continue;
    }
    EXPECT_EQ(a->install.image, "norva-agent-" + id + ":" + a->version);
    auto dockerfile = trusted_file(bundle(), fs::path(id) / "Dockerfile");
    ASSERT_TRUE(dockerfile) << dockerfile.error();
    // pi pins its dependency in package.json, all other built agents in requirements.txt.
    const std::string dependency = id == "pi" ? "package.json" : "requirements.txt";
    auto dep = trusted_file(bundle(), fs::path(id) / dependency);
    ASSERT_TRUE(dep) << dep.error();
    // Exactly the two files: nothing else would reach the build context anyway.
    EXPECT_EQ(std::distance(fs::directory_iterator(bundle() / id), fs::directory_iterator()), 2);
    const std::string deps = read_file(*dep);
    if (id == "pi") {
      // For pi the dependency entry in package.json must equal the manifest version.
      EXPECT_EQ(Json::parse(deps)["dependencies"]["@mariozechner/pi-coding-agent"], a->version);
    } else {
      // agno and smolagents are pinned with the "[openai]" extra, so for agno the text must
      // contain "agno[openai]==<version>" followed by a newline, which also rules out a longer
      // version sharing the prefix.
      const std::string package = id + (id == "agno" || id == "smolagents" ? "[openai]" : "");
      EXPECT_NE(deps.find(package + "==" + a->version + "\n"), std::string::npos) << deps;
    }
  }
  // An id outside the allowed set has no install method.
  EXPECT_FALSE(allowed_method("autogpt"));
  EXPECT_EQ(pinned_reference("n8n").value().size(), 95u);
}

// --- locating and trusting bundle files -------------------------------------------------------

TEST(AgentEnvBundleRoot, NeedsAKnownResourceDirectoryHoldingTheBundle) {
  // No resource directory, or one without an agent-environments subdirectory, gives the
  // bundle-unavailable error; once the subdirectory exists it is returned.
  TempDir dir;
  EXPECT_EQ(bundle_root(std::nullopt).error(), text(kBundleUnavailable));
  EXPECT_EQ(bundle_root(dir.path()).error(), text(kBundleUnavailable));
  fs::create_directory(dir.path() / "agent-environments");
  EXPECT_EQ(bundle_root(dir.path()).value(), dir.path() / "agent-environments");
  EXPECT_TRUE(bundle_root(resources()));
}

// A small bundle with the shipped manifest and agno/Dockerfile, plus a directory outside the root
// to serve as the target of links.
struct AgentEnvTrust : ::testing::Test {
  TempDir dir;
  fs::path root = dir.path() / "agent-environments";
  fs::path elsewhere = dir.path() / "elsewhere";

  void SetUp() override {
    fs::create_directories(root / "agno");
    fs::create_directories(elsewhere);
    write_file(root / "manifest.json", read_file(bundle() / "manifest.json"));
    write_file(root / "agno" / "Dockerfile", "FROM scratch\n");
    write_file(elsewhere / "Dockerfile", "FROM scratch\n");
  }
};

// Plain files resolve to root joined with the given relative name.
TEST_F(AgentEnvTrust, PlainFilesPass) {
  EXPECT_EQ(trusted_file(root, "manifest.json").value(), root / "manifest.json");
  EXPECT_EQ(trusted_file(root, "agno/Dockerfile").value(), root / "agno" / "Dockerfile");
}

// Any symbolic link below the root is refused, whether it is the file itself, a directory on the
// way, or one that points nowhere.
TEST_F(AgentEnvTrust, NoLinkAnywhereBelowTheRootNorAsTheRoot) {
  fs::create_symlink(root / "manifest.json", root / "linked.json");
  EXPECT_EQ(trusted_file(root, "linked.json").error(), text(kSymlinkRefused));
  fs::create_directory_symlink(elsewhere, root / "pi");
  EXPECT_EQ(trusted_file(root, "pi/Dockerfile").error(), text(kSymlinkRefused));
  fs::create_symlink(dir.path() / "missing", root / "dangling");
  EXPECT_EQ(trusted_file(root, "dangling").error(), text(kSymlinkRefused));

  // A second hard link anywhere raises the file's link count and is refused; once it is removed
  // the same file passes again.
  fs::create_hard_link(root / "manifest.json", elsewhere / "copy.json");
  EXPECT_EQ(trusted_file(root, "manifest.json").error(), text(kHardlinkRefused));
  fs::remove(elsewhere / "copy.json");
  EXPECT_TRUE(trusted_file(root, "manifest.json"));

  // A root that is itself a link, a regular file or absent gives the separate bundle-unsafe error
  // rather than a per-file one.
  const fs::path linked_root = dir.path() / "linked-root";
  fs::create_directory_symlink(root, linked_root);
  EXPECT_EQ(trusted_file(linked_root, "manifest.json").error(), text(kBundleUnsafe));
  EXPECT_EQ(trusted_file(root / "manifest.json", "x").error(), text(kBundleUnsafe));
  EXPECT_EQ(trusted_file(dir.path() / "nothing", "manifest.json").error(), text(kBundleUnsafe));
}

TEST_F(AgentEnvTrust, OnlyPlainNamesAndExistingRegularFiles) {
  // Names that climb with "..", start with "." or are absolute count as manifest faults, not as
  // missing files.
  for (const char* bad : {"../elsewhere/Dockerfile", "agno/../manifest.json", "./manifest.json", "/etc/passwd"})
    EXPECT_EQ(trusted_file(root, bad).error(), text(kManifestInvalid)) << bad;
  // A missing file or directory on the way gives file-missing; a directory or a named pipe gives
  // file-irregular.
  EXPECT_EQ(trusted_file(root, "agno/requirements.txt").error(), text(kFileMissing));
  EXPECT_EQ(trusted_file(root, "nothing/Dockerfile").error(), text(kFileMissing));
  EXPECT_EQ(trusted_file(root, "agno").error(), text(kFileIrregular));
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(trusted_file(root, "fifo").error(), text(kFileIrregular));
}

TEST_F(AgentEnvTrust, SixtyFourKibibytesAtMost) {
  // The limit is inclusive: 65536 bytes pass and 65537 are refused.
  write_file(root / "big", std::string(65536, 'x'));
  EXPECT_TRUE(trusted_file(root, "big"));
  write_file(root / "big", std::string(65537, 'x'));
  EXPECT_EQ(trusted_file(root, "big").error(), text(kFileIrregular));

  // The manifest reader takes a full 64 KiB manifest; one byte more is refused before reading.
  std::string manifest = read_file(bundle() / "manifest.json");
  ASSERT_LT(manifest.size(), 65536u);
  // Pads with spaces, which keep the JSON valid, to exactly 65536 bytes; one more space pushes the
  // manifest over the limit.
  manifest.append(65536 - manifest.size(), ' ');
  write_file(root / "manifest.json", manifest);
  EXPECT_TRUE(load_agent(root, "agno"));
  write_file(root / "manifest.json", manifest + " ");
  EXPECT_EQ(load_agent(root, "agno").error(), text(kFileIrregular));
}

// The loader reports an unknown id or unparsable manifest as manifest-invalid and a deleted
// manifest as file-missing.
TEST_F(AgentEnvTrust, ManifestProblemsReachTheLoader) {
  EXPECT_EQ(load_agent(root, "agno").value().id, "agno");
  EXPECT_EQ(load_agent(root, "autogpt").error(), text(kManifestInvalid));
  write_file(root / "manifest.json", "{");
  EXPECT_EQ(load_agent(root, "agno").error(), text(kManifestInvalid));
  fs::remove(root / "manifest.json");
  EXPECT_EQ(load_agent(root, "agno").error(), text(kFileMissing));
}

// --- the manifest's rules -----------------------------------------------------------------------

TEST(AgentEnvManifest, VariantsOfTheShippedManifest) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    bool accepted;
  };
  // With the "norva-agent-agno:" prefix, 128 't' characters give a tag at the limit and 129 one
  // past it.
  const std::string tag128(128, 't');
  // Returns a copy, so the value pushed or assigned does not refer into the same array it changes.
  const auto copy_of = [](Json& m, const std::string& id) {
    Json copy = agent_entry(m, id);
    return copy;
  };
  // Each case changes one thing in the shipped manifest; accepted says whether validation must
  // pass, and every refusal must be the single manifest-invalid error.
  const Case cases[] = {
      {"as shipped", [](Json&) {}, true},
      {"nine agents", [](Json& m) { m["agents"].erase(m["agents"].size() - 1); }, false},
      {"an eleventh, unknown agent",
       [&](Json& m) {
         // A complete, valid entry under an unknown id is still refused.
         Json extra = copy_of(m, "agno");
         extra["id"] = "autogpt";
         m["agents"].push_back(extra);
       },
       false},
      {"an eleventh agent repeating an id", [&](Json& m) { m["agents"].push_back(copy_of(m, "agno")); }, false},
      {"the same id twice in ten", [&](Json& m) { m["agents"][1] = copy_of(m, "agno"); }, false},
      {"extra top-level member", [](Json& m) { m["signature"] = "x"; }, false},
      {"extra agent member", [](Json& m) { agent_entry(m, "n8n")["homepage"] = "https://n8n.io/"; }, false},
      {"extra licence member", [](Json& m) { agent_entry(m, "pi")["license"]["spdx"] = true; }, false},
      {"extra install member", [](Json& m) { agent_entry(m, "letta")["install"]["context"] = "letta"; }, false},
      {"missing member", [](Json& m) { agent_entry(m, "crewai").erase("limitations"); }, false},
      {"schema 2", [](Json& m) { m["schema_version"] = 2; }, false},
      {"schema as text", [](Json& m) { m["schema_version"] = "1"; }, false},
      {"schema as float", [](Json& m) { m["schema_version"] = 1.0; }, false},
      {"another revision", [](Json& m) { m["revision"] = "2026-09-07.2"; }, false},
      {"unknown method", [](Json& m) { agent_entry(m, "agno")["install"]["method"] = "copy"; }, false},
      {"method not the allowed one",
       [](Json& m) { agent_entry(m, "agno")["install"] = Json{{"method", "pull"}, {"image", "x/y@sha256:1"}}; },
       false},
      {"empty tag", [](Json& m) { agent_entry(m, "agno")["install"]["image"] = "norva-agent-agno:"; }, false},
      {"tag of 128", [&](Json& m) { agent_entry(m, "agno")["install"]["image"] = "norva-agent-agno:" + tag128; },
       true},
      {"tag of 129",
       [&](Json& m) { agent_entry(m, "agno")["install"]["image"] = "norva-agent-agno:" + tag128 + "t"; }, false},
      {"tag starting with a dot", [](Json& m) { agent_entry(m, "agno")["install"]["image"] = "norva-agent-agno:.1"; },
       false},
      {"another agent's image name", [](Json& m) { agent_entry(m, "agno")["install"]["image"] = "norva-agent-pi:1"; },
       false},
      {"wrong context", [](Json& m) { agent_entry(m, "agno")["install"]["context"] = "pi"; }, false},
      {"pinned reference in other case",
       [](Json& m) {
         std::string image = agent_entry(m, "openclaw")["install"]["image"];
         // Replaces the 17 characters of "openclaw/openclaw" (8 + 1 + 8) with a differently cased
         // spelling, so the reference no longer matches the pinned one exactly.
         image.replace(image.find("openclaw/openclaw"), 17, "OpenClaw/openclaw");
         agent_entry(m, "openclaw")["install"]["image"] = image;
       },
       false},
      {"digest in upper case",
       [](Json& m) {
         std::string image = agent_entry(m, "letta")["install"]["image"];
         // Starts 7 characters past "sha256:", its length, and upper-cases the rest of the digest.
         for (size_t i = image.find("sha256:") + 7; i < image.size(); ++i)
           image[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(image[i])));
         agent_entry(m, "letta")["install"]["image"] = image;
       },
       false},
      {"a tag instead of a digest",
       [](Json& m) { agent_entry(m, "openhands")["install"]["image"] = "gh.test/openhands/agent-canvas:1.11.0"; },
       false},
      {"a well-formed digest that is not the pinned one",
       [](Json& m) {
         agent_entry(m, "n8n")["install"]["image"] = "n8nimage.test/n8nio/n8n@sha256:" + std::string(64, '0');
       },
       false},
      {"arm64 twice", [](Json& m) { agent_entry(m, "smolagents")["platforms"] = {"linux/arm64", "linux/arm64"}; },
       false},
      {"amd64 and arm64", [](Json& m) { agent_entry(m, "smolagents")["platforms"] = {"linux/amd64", "linux/arm64"}; },
       true},
      {"arm64 alone", [](Json& m) { agent_entry(m, "smolagents")["platforms"] = {"linux/arm64"}; }, true},
      {"no platform", [](Json& m) { agent_entry(m, "smolagents")["platforms"] = Json::array(); }, false},
      {"a 32-bit platform", [](Json& m) { agent_entry(m, "smolagents")["platforms"] = {"linux/386"}; }, false},
      {"empty version", [](Json& m) { agent_entry(m, "pi")["version"] = ""; }, false},
      {"version with a space", [](Json& m) { agent_entry(m, "pi")["version"] = "1 0"; }, false},
      {"version starting with a dash", [](Json& m) { agent_entry(m, "pi")["version"] = "-1"; }, false},
      {"name with a bell", [](Json& m) { agent_entry(m, "pi")["name"] = "Pi\a"; }, false},
      {"name with a C1 control", [](Json& m) { agent_entry(m, "pi")["name"] = "Pi\xc2\x85"; }, false},
      {"name with DEL", [](Json& m) { agent_entry(m, "pi")["name"] = "Pi\x7f"; }, false},
      {"name with an accent", [](Json& m) { agent_entry(m, "pi")["name"] = "Pi \xc3\xa8"; }, true},
      {"name of 256 bytes", [](Json& m) { agent_entry(m, "pi")["name"] = std::string(256, 'p'); }, true},
      {"name of 257 bytes", [](Json& m) { agent_entry(m, "pi")["name"] = std::string(257, 'p'); }, false},
      {"empty kind", [](Json& m) { agent_entry(m, "pi")["kind"] = ""; }, false},
      {"licence id with a newline", [](Json& m) { agent_entry(m, "pi")["license"]["id"] = "MIT\n"; }, false},
      {"plain http link", [](Json& m) { agent_entry(m, "pi")["docs_url"] = "http://example.com/"; }, false},
      {"link with a user", [](Json& m) { agent_entry(m, "pi")["source_url"] = "https://me@example.com/"; }, false},
      {"link with a password", [](Json& m) { agent_entry(m, "pi")["source_url"] = "https://:pw@example.com/"; },
       false},
      {"link with an empty query", [](Json& m) { agent_entry(m, "pi")["license"]["url"] = "https://example.com/?"; },
       false},
      {"link with a fragment",
       [](Json& m) { agent_entry(m, "pi")["provider_docs_url"] = "https://example.com/#providers"; }, false},
      {"relative link", [](Json& m) { agent_entry(m, "pi")["docs_url"] = "/docs"; }, false},
      {"onboarding entry of 4096 bytes",
       [](Json& m) { agent_entry(m, "n8n")["onboarding"].push_back(std::string(4096, 'o')); }, true},
      {"onboarding entry of 4097 bytes",
       [](Json& m) { agent_entry(m, "n8n")["onboarding"].push_back(std::string(4097, 'o')); }, false},
      {"limitation of 4097 bytes",
       [](Json& m) { agent_entry(m, "n8n")["limitations"].push_back(std::string(4097, 'l')); }, false},
      {"onboarding not text", [](Json& m) { agent_entry(m, "n8n")["onboarding"].push_back(1); }, false},
  };
  // Every case starts from a fresh copy of the shipped manifest, so changes never carry over.
  for (const Case& c : cases) {
    Json m = bundle_manifest();
    c.change(m);
    auto r = check(m);
    EXPECT_EQ(r.has_value(), c.accepted) << c.what;
    if (!r) {
      EXPECT_EQ(r.error(), text(kManifestInvalid)) << c.what;
    }
  }
}

// Faults only visible in the text: a duplicate member, which a parsed object would fold into one,
// trailing data, a top level that is not an object, empty input, and a byte that is never valid in
// UTF-8.
TEST(AgentEnvManifest, TextLevelFaults) {
  const std::string shipped = read_file(bundle() / "manifest.json");
  ASSERT_TRUE(check(shipped));
  std::string twice = shipped;
  // A replacement of length 0 inserts, giving a second "revision" member before the original.
  twice.replace(twice.find("\"revision\""), 0, "\"revision\": \"x\",\n  ");
  EXPECT_FALSE(check(twice)) << "a member named twice";
  EXPECT_FALSE(check(shipped + "{}"));
  EXPECT_FALSE(check(std::string("[]")));
  EXPECT_FALSE(check(std::string()));
  std::string not_utf8 = shipped;
  // Replaces the 6 characters of the quoted name, quotes included, with a version holding a 0xff
  // byte.
  not_utf8.replace(not_utf8.find("\"Agno\""), 6, "\"Ag\xffo\"");
  EXPECT_FALSE(check(not_utf8));
}

// The scheme is matched without regard to case and IP hosts with ports are allowed; an empty or
// spaced host, another scheme and any query are refused.
TEST(AgentEnvManifest, HttpsLinks) {
  EXPECT_TRUE(https_url("https://docs.example.com/guide/start"));
  EXPECT_TRUE(https_url("HTTPS://Example.COM"));
  EXPECT_TRUE(https_url("https://192.0.2.1:8443/x"));
  EXPECT_FALSE(https_url("https://"));
  EXPECT_FALSE(https_url("https://exa mple.com/"));
  EXPECT_FALSE(https_url("ftp://example.com/"));
  EXPECT_FALSE(https_url("https://example.com/?a=1"));
}

// --- targets -------------------------------------------------------------------------------------

std::string label63(char c) { return std::string(63, c); }

// By these cases, hosts are lower-cased, at most 253 characters with labels of at most 63, not
// ending in a dot or a numeric label; IPv4 must be four parts without leading zeros; IPv6 and
// localhost are refused; users are 1 to 32 characters and may not start with a digit; port 0 is
// refused.
TEST(AgentEnvTarget, SshHostsUsersAndPorts) {
  struct Case {
    std::string host;
    std::string user;
    std::uint16_t port;
    const char* normalised;  // nullptr: refused
  };
  // Three 63-character labels, a 61-character one and three dots: 63 × 3 + 61 + 3 = 253.
  const std::string host253 = label63('a') + "." + label63('b') + "." + label63('c') + "." + std::string(61, 'd');
  ASSERT_EQ(host253.size(), 253u);
  const Case cases[] = {
      {"Build.Example.COM", "root", 22, "build.example.com"},
      {"192.168.1.10", "_svc-1", 2222, "192.168.1.10"},
      {"a-1.example.io", std::string(32, 'u'), 65535, "a-1.example.io"},
      {host253, "root", 22, host253.c_str()},
      {"localhost", "root", 22, nullptr},
      {"10.0.0", "root", 22, nullptr},
      {"1.2.3.4.5", "root", 22, nullptr},
      {"::1", "root", 22, nullptr},
      {"[::1]", "root", 22, nullptr},
      {host253 + "e", "root", 22, nullptr},
      {"256.1.1.1", "root", 22, nullptr},
      {"192.168.01.10", "root", 22, nullptr},
      {"example.123", "root", 22, nullptr},
      {"example.com.", "root", 22, nullptr},
      {"-a.example.com", "root", 22, nullptr},
      {"a_b.example.com", "root", 22, nullptr},
      {label63('x') + "x.example.com", "root", 22, nullptr},
      {"host.example.com", "1user", 22, nullptr},
      {"host.example.com", "a.b", 22, nullptr},
      {"host.example.com", std::string(33, 'u'), 22, nullptr},
      {"host.example.com", "", 22, nullptr},
      {"host.example.com", "root", 0, nullptr},
      {"host.example.com -oProxyCommand=x", "root", 22, nullptr},
  };
  // validate() normalises the host in place, which is why t is not const and its host is compared
  // afterwards.
  for (const Case& c : cases) {
    Target t = Target::ssh(c.host, c.user, c.port);
    auto r = t.validate();
    EXPECT_EQ(r.has_value(), c.normalised != nullptr) << c.host << " " << c.user << " " << c.port;
    if (!r) {
      EXPECT_EQ(r.error(), text(kTargetInvalid));
    } else {
      EXPECT_EQ(t.host, c.normalised);
    }
  }
  Target local = Target::local();
  EXPECT_TRUE(local.validate());
}

// Targets round-trip through JSON with members in the order kind, host, user, port, and malformed
// input gives exact decoding messages.
TEST(AgentEnvTarget, JsonBothWays) {
  EXPECT_EQ(parse_target(Json{{"kind", "local"}}).value(), Target::local());
  const Json ssh = {{"kind", "ssh"}, {"host", "h.example.com"}, {"user", "deploy"}, {"port", 22}};
  const Target t = parse_target(ssh).value();
  EXPECT_EQ(t, Target::ssh("h.example.com", "deploy", 22));
  EXPECT_EQ(to_json(t).dump(), ssh.dump());
  EXPECT_EQ(to_json(Target::local()).dump(), R"({"kind":"local"})");

  struct Case {
    Json in;
    const char* error;
  };
  const Case cases[] = {
      {"local", "invalid type: string \"local\", expected internally tagged enum Target"},
      {Json::object(), "missing field `kind`"},
      {{{"kind", 1}}, "invalid type: integer `1`, expected variant identifier"},
      {{{"kind", "docker"}}, "unknown variant `docker`, expected `local` or `ssh`"},
      {{{"kind", "local"}, {"host", "x"}}, "unknown field `host`, there are no fields"},
      {{{"kind", "ssh"}, {"host", "h"}, {"user", "u"}}, "missing field `port`"},
      {{{"kind", "ssh"}, {"host", "h"}, {"user", "u"}, {"port", 22}, {"key", "k"}},
       "unknown field `key`, expected one of `host`, `user`, `port`"},
      {{{"kind", "ssh"}, {"host", "h"}, {"user", "u"}, {"port", 70000}}, "invalid value: integer `70000`, expected u16"},
      {{{"kind", "ssh"}, {"host", 1}, {"user", "u"}, {"port", 22}}, "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    auto r = parse_target(c.in);
    ASSERT_FALSE(r) << c.in.dump();
    EXPECT_EQ(r.error(), c.error);
  }
}

// Each word is wrapped in single quotes; an inner quote becomes '\'' (close, escaped quote,
// reopen), so "it's" gives 'it'\''s', the empty string gives '', and shell characters stay
// literal.
TEST(AgentEnvQuote, SingleQuotesEveryWord) {
  EXPECT_EQ(quote("it's"), "'it'\\''s'");
  EXPECT_EQ(quote(""), "''");
  EXPECT_EQ(quote("a b;$(x)"), "'a b;$(x)'");
}

}  // namespace
}  // namespace norva::agent_environments
