// Environment match, image references, image inspection and ownership.
#include <gtest/gtest.h>

#include "docker/docker.hpp"
#include "docker_scene.hpp"

namespace norva::docker {
namespace {

using namespace std::chrono_literals;
using test::endpoint_rules;
using test::rule;
using test::scenario_of;

// Two well-formed immutable ids, "sha256:" followed by 64 lowercase hex digits, differing only in
// their digit.
const std::string kId = "sha256:" + std::string(64, 'a');
const std::string kOtherId = "sha256:" + std::string(64, 'b');

// env_matches compares a container's NAME=VALUE list with the expected pairs, but only for names
// under a prefix, and compares values byte for byte. Names outside the prefixes, such as PATH, are
// ignored. Any controlled name not expected makes the match fail. An entry without "=" or a
// repeated name fails the match even outside the prefixes. An empty list fails against non-empty
// expectations. A prefix may also be a whole name, as HF_HUB_OFFLINE shows.
TEST(DockerEnvMatches, ControlledPrefixesAdmitNoExtraVariable) {
  const EnvPairs expected = {{"VSA_A", "1"}, {"VSA_B", "x=y"}};
  const std::vector<std::string> prefixes = {"VSA_"};
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool match;
  };
  const Case cases[] = {
      {"exact", {"VSA_A=1", "VSA_B=x=y"}, true},
      {"extra PATH is fine", {"PATH=/usr/bin", "VSA_B=x=y", "VSA_A=1"}, true},
      {"extra controlled variable", {"VSA_A=1", "VSA_B=x=y", "VSA_C=2"}, false},
      {"wrong value", {"VSA_A=2", "VSA_B=x=y"}, false},
      {"value compared byte for byte", {"VSA_A=1 ", "VSA_B=x=y"}, false},
      {"missing", {"VSA_A=1"}, false},
      {"entry without =", {"VSA_A=1", "VSA_B=x=y", "BROKEN"}, false},
      {"duplicate name", {"VSA_A=1", "VSA_B=x=y", "PATH=a", "PATH=b"}, false},
      {"empty env", {}, false},
  };
  // The extra checks cover the empty edges: an empty list matches empty expectations, but one
  // stray controlled name is already too many.
  for (const Case& c : cases) EXPECT_EQ(env_matches(c.env, expected, prefixes), c.match) << c.name;
  EXPECT_TRUE(env_matches({}, {}, prefixes));
  EXPECT_FALSE(env_matches({"VSA_X=1"}, {}, prefixes));
  EXPECT_TRUE(env_matches({"SPEECH_DATA_DIR=/data", "HF_HUB_OFFLINE=1"},
                          {{"SPEECH_DATA_DIR", "/data"}, {"HF_HUB_OFFLINE", "1"}}, {"SPEECH_", "HF_HUB_OFFLINE"}));
}

// image_ref knows exactly three backend names and maps each to its ":local" tag. Case variants,
// the empty string, a tag itself and a partial name all get one shared error.
TEST(DockerImageRef, ThreeBackendsOnly) {
  EXPECT_EQ(*image_ref("video-sales-agent"), "norva-video-sales-agent:local");
  EXPECT_EQ(*image_ref("piper"), "norva-speech:local");
  EXPECT_EQ(*image_ref("qwen3_tts"), "norva-qwen-tts:local");
  for (const char* bad : {"", "Piper", "norva-speech:local", "qwen"})
    EXPECT_EQ(image_ref(bad).error(), "Backend non consentito: video-sales-agent, piper o qwen3_tts.") << bad;
}

// entry() derives managed and backend from the three labels and the canonical tags. A canonical
// tag alone gives both. A foreign extra tag, an owner label naming another backend, an app label
// on a speech image, both app and speech labels, or a speech label disagreeing with the owner each
// clear managed. An unknown owner value is ignored and the tag decides. Among several tags, the
// first canonical one picks the backend, so {"x:1", qwen, speech} gives qwen3_tts. Empty labels
// count as absent.
TEST(DockerImageEntry, OwnershipComesFromLabelsAndCanonicalTagsOnly) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* name;
    std::vector<std::string> tags;
    Opt owner, app, speech;
    bool managed;
    Opt backend;
  };
  const Case cases[] = {
      {"built by us, tagged", {"norva-video-sales-agent:local"}, "video-sales-agent", "video-sales-agent", Opt{}, true,
       "video-sales-agent"},
      {"owner label, no tags (dangling)", {}, "piper", Opt{}, "piper", true, "piper"},
      {"canonical tag without labels", {"norva-qwen-tts:local"}, Opt{}, Opt{}, Opt{}, true, "qwen3_tts"},
      {"foreign second tag", {"norva-speech:local", "evil/speech:latest"}, "piper", Opt{}, "piper", false, "piper"},
      {"tag of another backend", {"norva-speech:local"}, "qwen3_tts", Opt{}, Opt{}, false, "qwen3_tts"},
      {"unknown owner falls back to the tag", {"norva-speech:local"}, "someone", Opt{}, Opt{}, true, "piper"},
      {"first canonical tag decides", {"x:1", "norva-qwen-tts:local", "norva-speech:local"}, Opt{}, Opt{}, Opt{},
       false, "qwen3_tts"},
      {"app label on a speech image", {"norva-speech:local"}, "piper", "video-sales-agent", Opt{}, false, "piper"},
      {"both labels", {"norva-video-sales-agent:local"}, Opt{}, "video-sales-agent", "piper", false,
       "video-sales-agent"},
      {"speech label of the other backend", {}, "piper", Opt{}, "qwen3_tts", false, "piper"},
      {"empty labels count as absent", {"norva-speech:local"}, "", "", "", true, "piper"},
      {"nothing of ours", {"ubuntu:22.04"}, Opt{}, Opt{}, Opt{}, false, Opt{}},
  };
  for (const Case& c : cases) {
    // The fields in order are id, tags, size, owner label, app label and speech label. in_use is
    // expected to pass through from the entry() argument, and tags to be copied unchanged.
    ImageMetadata m{kId, c.tags, 42, c.owner, c.app, c.speech};
    ImageEntry e = m.entry(true);
    EXPECT_EQ(e.managed, c.managed) << c.name;
    EXPECT_EQ(e.backend, c.backend) << c.name;
    EXPECT_TRUE(e.in_use);
    EXPECT_EQ(e.tags, c.tags);
  }
  // An unknown size serialises as JSON null, and the exact dump pins the key order id, tags,
  // size_bytes, in_use, managed, backend.
  ImageMetadata m{kId, {}, std::nullopt, "piper", std::nullopt, std::nullopt};
  EXPECT_EQ(to_json(m.entry(false)).dump(),
            R"({"id":")" + kId + R"(","tags":[],"size_bytes":null,"in_use":false,"managed":true,"backend":"piper"})");
}

// docker() runs endpoint selection against kSocket with the extra rules appended. It then clears
// the call log, so each test counts only its own calls.
struct DockerImages : ::testing::Test {
  test::ScopedEnv env;
  test::FakeWorld world;

  Docker docker(std::vector<Json> rules) {
    auto all = endpoint_rules();
    all.insert(all.end(), rules.begin(), rules.end());
    world.scenario(scenario_of(all));
    auto d = Docker::local(Options{5s});
    EXPECT_TRUE(d) << d.error();
    world.clear_calls();
    return *d;
  }

  // Answers an inspect of exactly this id with the given JSON. metadata() builds the object shape
  // the inspect template prints, with a fixed size of 1234.
  static Json inspect_rule(const std::string& id, const Json& answer) {
    return rule({"--host", "*", "image", "inspect", "--format", "*", id}, {{"stdout", answer.dump() + "\n"}});
  }
  static Json metadata(const std::string& id, Json tags, Json owner, Json app = nullptr, Json speech = nullptr) {
    return Json{{"id", id}, {"tags", tags}, {"size_bytes", 1234}, {"owner", owner}, {"app", app}, {"speech", speech}};
  }
};

// Null RepoTags must read as no tags. The exact --format is asserted: each label goes through
// nested with/index, so an image lacking Config or Labels prints null instead of failing the
// template.
TEST_F(DockerImages, InspectionUsesTheLabelTemplatesVerbatim) {
  auto d = docker({inspect_rule(kId, metadata(kId, nullptr, "piper", nullptr, "piper"))});
  auto m = inspect_image(d, kId);
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->tags.empty()) << "null tags read as none";
  EXPECT_EQ(m->size_bytes, 1234u);
  EXPECT_EQ(m->owner, "piper");
  const std::string expr_start = R"({{with index . "Config"}}{{with index . "Labels"}}{{json (index . ")";
  const std::string expr_end = R"(")}}{{else}}null{{end}}{{else}}null{{end}})";
  const std::string format = R"({"id":{{json .Id}},"tags":{{json .RepoTags}},"size_bytes":{{json .Size}},"owner":)" +
                             expr_start + "ai.norva.image-backend" + expr_end + R"(,"app":)" + expr_start +
                             "ai.norva.local-application" + expr_end + R"(,"speech":)" + expr_start +
                             "ai.norva.local-speech" + expr_end + "}";
  auto calls = world.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"--host", test::kSocket, "image", "inspect", "--format", format, kId}));
}

// The rules apply in order. An inspect of kId answers with kOtherId's metadata, an inspect of
// kOtherId prints a JSON array, and any other inspect exits 1.
TEST_F(DockerImages, InspectionRefusesBadIdsAndAnswers) {
  auto d = docker({inspect_rule(kId, metadata(kOtherId, nullptr, nullptr)),
                   rule({"--host", "*", "image", "inspect", "--format", "*", kOtherId}, {{"stdout", "[1,2]"}}),
                   rule({"--host", "*", "image", "inspect", "**"}, {{"exit", 1}})});
  // Short, uppercase, unprefixed and non-hex ids are expected to be refused before any docker
  // process starts, which is why the call log is still empty afterwards.
  for (const std::string& bad : {std::string("sha256:abc"), "sha256:" + std::string(64, 'A'), std::string(64, 'a'),
                                 "sha256:" + std::string(63, 'a') + "g"})
    EXPECT_EQ(inspect_image(d, bad).error(), "Richiesto ID immutabile completo sha256 dell'immagine.") << bad;
  EXPECT_TRUE(world.calls().empty());
  EXPECT_EQ(inspect_image(d, kId).error(), "Identita immagine Docker cambiata durante l'ispezione.");
  EXPECT_EQ(inspect_image(d, kOtherId).error(), "Formato metadati immagine Docker non valido.");
  EXPECT_EQ(inspect_image(d, "sha256:" + std::string(64, 'c')).error(),
            "Ispezione immagine Docker fallita; nessuna modifica eseguita.");
}

// image_id lists the ids tagged with the reference and inspects the single one found. No image
// gives nullopt. A repeated id, even with CRLF and blank lines, counts once. A foreign tag or a
// missing speech owner makes the image read-only. Two distinct ids or a malformed id are
// unverifiable, and those cases supply no inspect rule.
TEST_F(DockerImages, ImageIdProvesOwnershipOfTheReference) {
  struct Case {
    const char* name;
    std::string listing;
    Json meta;
    std::optional<std::string> id;
    std::string error;
  };
  const Case cases[] = {
      {"no image", "", nullptr, std::nullopt, ""},
      {"ours", kId + "\n", metadata(kId, {"norva-speech:local"}, "piper", nullptr, "piper"), kId, ""},
      {"same id twice, CRLF", kId + "\r\n\r\n" + kId + "\r\n", metadata(kId, {"norva-speech:local"}, "piper"), kId, ""},
      {"foreign second tag", kId + "\n", metadata(kId, {"norva-speech:local", "mirror/speech:1"}, "piper"),
       std::nullopt, std::string(kReadOnlyImage)},
      {"not labelled for speech", kId + "\n", metadata(kId, {"norva-speech:local"}, nullptr, "video-sales-agent"),
       std::nullopt, std::string(kReadOnlyImage)},
      {"two ids", kId + "\n" + kOtherId + "\n", nullptr, std::nullopt, std::string(kMetadataUnverifiable)},
      {"short id", "sha256:abcd\n", nullptr, std::nullopt, std::string(kMetadataUnverifiable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Json> rules = {rule({"--host", "*", "image", "ls", "--no-trunc", "--quiet", "--filter",
                                     "reference=norva-speech:local"},
                                    {{"stdout", c.listing}})};
    // Without metadata no inspect rule is added, so any inspect would fall to the scenario default
    // of exit 1.
    if (!c.meta.is_null()) rules.push_back(inspect_rule(kId, c.meta));
    auto d = docker(rules);
    auto r = image_id(d, "norva-speech:local");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.id);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace norva::docker
