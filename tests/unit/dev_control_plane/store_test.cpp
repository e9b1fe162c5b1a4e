// The private model store: its machine created and destroyed on the clock,
// copies and verifications as jobs, browsing, and the download link.
#include "devcp_test.hpp"

namespace norva::devcp {
namespace {

using test::Answer;
using test::Harness;

TEST(DevCpStore, TheStoreMachineLivesOnTheClockAndCopiesLandAsEntries) {
  // These durations and the copy rate drive every clock advance below.
  Harness h;  // create 4 s, destroy 3 s, verify 3 s, 4 GB/s
  const std::string key = h.login();
  EXPECT_EQ(h.call("GET", "/v1/model-cache", key).json["store"]["status"], "absent");
  EXPECT_EQ(h.call("GET", "/v1/model-cache/instance/countries", key).json["countries"][0]["code"], "IT");
  EXPECT_EQ(h.call("POST", "/v1/model-cache/instance", key, Json{{"country", "XX"}}).status, 400);
  // The country is known but offers no machine, hence 409 rather than 400.
  EXPECT_EQ(h.call("POST", "/v1/model-cache/instance", key, Json{{"country", "US"}}).status, 409);  // none available there
  auto made = h.call("POST", "/v1/model-cache/instance", key, Json{{"country", "IT"}, {"disk_gb", 100}});
  ASSERT_EQ(made.status, 202);
  EXPECT_EQ(made.json["store"]["status"], "creating");
  const Json hub = {{"source", "hub"}, {"repo", "Qwen/Qwen3-8B"}};
  // Copies need a running store, and creation takes 4 s.
  EXPECT_EQ(h.call("POST", "/v1/model-cache/copy", key, hub).status, 409);  // not running yet
  h.advance(4);
  EXPECT_EQ(h.call("GET", "/v1/model-cache", key).json["store"]["status"], "running");

  auto copy = h.call("POST", "/v1/model-cache/copy", key, hub);
  ASSERT_EQ(copy.status, 202) << copy.raw.body;
  const std::string job = "/v1/model-cache/jobs/" + std::to_string(copy.json["job"]["id"].get<int64_t>());
  // The same repo cannot be copied twice at once.
  EXPECT_EQ(h.call("POST", "/v1/model-cache/copy", key, hub).status, 409);  // already copying
  auto full = h.call("POST", "/v1/model-cache/copy", key,
                     Json{{"source", "hub"}, {"repo", "meta-llama/Llama-3.3-70B-Instruct"}});  // 200 GB of 100
  EXPECT_EQ(full.status, 409);
  EXPECT_NE(full.json["detail"].get<std::string>().find("spazio insufficiente"), std::string::npos);
  // Qwen3-8B is 60 GB, and 60 / 4 = 15 s of copying, so 7.5 s in the job is half done.
  h.advance(7.5);  // 60 GB at 4 GB/s: halfway
  EXPECT_NEAR(h.call("GET", job, key).json["job"]["progress"].get<double>(), 0.5, 0.01);
  h.advance(7.5);
  auto done = h.call("GET", job, key).json["job"];
  EXPECT_EQ(done["status"], "done");
  auto store = h.call("GET", "/v1/model-cache", key).json;
  ASSERT_EQ(store["entries"].size(), 1u);
  EXPECT_EQ(store["entries"][0]["repo"], "Qwen/Qwen3-8B");
  EXPECT_EQ(store["entries"][0]["size_gb"], 60.0);
  // The free space is 100 − 60 = 40 GB.
  EXPECT_EQ(store["store"]["free_gb"], 40.0);

  // A repo must be exactly two plain "owner/name" parts: no "..", no single or triple parts, no
  // spaces, no leading dot.
  for (const char* bad : {"../etc", "Qwen", "a/b/c", "a b/c", ".x/y"}) {
    EXPECT_EQ(h.call("POST", "/v1/model-cache/copy", key, Json{{"source", "hub"}, {"repo", bad}}).status, 400) << bad;
  }
  EXPECT_EQ(h.call("POST", "/v1/model-cache/copy", key, Json{{"source", "altrove"}}).status, 400);

  // Destroying waits for running jobs, then takes the entries with it.
  auto verify = h.call("POST", "/v1/model-cache/verify", key, Json{{"entry_id", store["entries"][0]["id"]}});
  ASSERT_EQ(verify.status, 202);
  // Destroying is refused while the 3 s verify job runs.
  EXPECT_EQ(h.call("DELETE", "/v1/model-cache/instance", key).status, 409);
  h.advance(3);
  auto gone = h.call("DELETE", "/v1/model-cache/instance", key);
  EXPECT_EQ(gone.status, 202);
  // The answer counts the entries lost with the store, before the 3 s teardown finishes.
  EXPECT_EQ(gone.json["entries_removed"], 1);
  h.advance(3);
  auto after = h.call("GET", "/v1/model-cache", key).json;
  EXPECT_EQ(after["store"]["status"], "absent");
  EXPECT_TRUE(after["entries"].empty());
}

TEST(DevCpStore, BrowsingDownloadLinksAndWeightsSavedFromASession) {
  // The store is seeded as already running with one 12 GB entry, so browsing needs no clock
  // advance.
  Harness h(R"({"model_store": {"owner": "demo@norva.local", "status": "running",
                                 "entries": [{"repo": "org/modello", "size_gb": 12}]}})");
  const std::string key = h.login();
  auto root = h.call("GET", "/v1/model-cache/browse?path=/", key);
  ASSERT_EQ(root.status, 200);
  EXPECT_EQ(root.json["entries"][0]["name"], "org");
  auto files = h.call("GET", "/v1/model-cache/browse?path=/org/modello/", key).json["entries"];
  // A 12 GB entry is listed as six files, the last being the third shard.
  ASSERT_EQ(files.size(), 6u);  // README, config, tokenizer and three 5 GB shards
  EXPECT_EQ(files[5]["name"], "model-00003-of-00003.safetensors");
  // Paths must be absolute and normalised: no "..", no ".", no empty segment, no missing leading
  // slash.
  for (const char* bad : {"/org/../etc", "org", "/org//modello", "/org/./modello"}) {
    EXPECT_EQ(h.call("GET", std::string("/v1/model-cache/browse?path=") + bad, key).status, 400) << bad;
  }
  EXPECT_EQ(h.call("GET", "/v1/model-cache/browse?path=/altro", key).status, 404);

  const int64_t entry = h.call("GET", "/v1/model-cache", key).json["entries"][0]["id"];
  auto link = h.call("POST", "/v1/model-cache/entries/" + std::to_string(entry) + "/download-link", key);
  ASSERT_EQ(link.status, 201);
  EXPECT_EQ(link.json["size_bytes"], int64_t{12} << 30);
  // 12 GiB = 12288 MiB, and 12288 / 60 = 204.8 s, served as 205.
  EXPECT_EQ(link.json["estimated_seconds"], 205.0);  // 12 GiB at 60 MiB/s
  const std::string url = link.json["url"];
  // The link's "/dev/" part is fetched with no key, and the token in the URL is what grants
  // access.
  auto manifest = h.call("GET", url.substr(url.find("/dev/")));
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.json["repo"], "org/modello");
  // Fetching the manifest adds "local" to the entry's locations after "store".
  EXPECT_EQ(h.call("GET", "/v1/model-cache", key).json["entries"][0]["locations"], Json::array({"store", "local"}));
  EXPECT_EQ(h.call("GET", "/dev/model-cache/download/inventato").status, 404);

  ASSERT_EQ(h.call("POST", "/v1/sessions", key,
                   Json{{"recipe_id", "qwen3-8b-vast"}, {"offer_id", "synth-qwen3-8b-vast"}, {"dry_run", true}})
                .status,
            201);
  // Saving weights needs a running session, and the dry lifecycle takes 6 s.
  EXPECT_EQ(h.call("POST", "/v1/sessions/1/save-weights", key).status, 409);  // not running yet
  h.advance(10);
  auto saved = h.call("POST", "/v1/sessions/1/save-weights", key);
  ASSERT_EQ(saved.status, 202) << saved.raw.body;
  EXPECT_EQ(saved.json["job"]["kind"], "copy_session");
  // The saved repo is the one the session's recipe serves.
  EXPECT_EQ(saved.json["job"]["repo"], "Qwen/Qwen3-8B");
  EXPECT_EQ(saved.json["job"]["session_id"], 1);
}

}  // namespace
}  // namespace norva::devcp
