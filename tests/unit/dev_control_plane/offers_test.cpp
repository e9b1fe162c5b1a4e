// Cloud offers filtered by the members the page sends, as the marketplaces
// answer them (Vast VRAM in MiB, DigitalOcean not launchable), and the
// price statistics per SKU.
#include "devcp_test.hpp"

namespace norva::devcp {
namespace {

using test::Answer;
using test::Harness;

// Six offers that tell the filters apart.
constexpr const char* kSeed = R"({"offers": [
  {"offer_id": "a", "provider": "vast", "sku_id": "s-4090", "gpu_name": "RTX 4090", "num_gpus": 1, "vram_gb": 24, "ram_gb": 64, "vcpu": 16, "disk_gb": 200, "pcie_gbs": 25, "usd_h": 0.40},
  {"offer_id": "b", "provider": "vast", "sku_id": "s-4090", "gpu_name": "RTX_4090", "num_gpus": 2, "vram_gb": 24, "ram_gb": 128, "vcpu": 32, "disk_gb": 400, "pcie_gbs": 12, "usd_h": 0.80},
  {"offer_id": "c", "provider": "vast", "sku_id": "s-a6000", "gpu_name": "RTX A6000", "num_gpus": 1, "vram_gb": 48, "ram_gb": 32, "vcpu": 8, "disk_gb": 100, "pcie_gbs": 24, "usd_h": 0.30},
  {"offer_id": "d", "provider": "vast", "sku_id": "s-h100", "gpu_name": "H100 SXM", "num_gpus": 1, "vram_gb": 80, "ram_gb": 256, "vcpu": 64, "disk_gb": 1000, "pcie_gbs": 50, "usd_h": 2.10},
  {"offer_id": "e", "provider": "digitalocean", "sku_id": "s-do", "gpu_name": "H100", "num_gpus": 1, "vram_gb": 80, "ram_gb": 240, "vcpu": 20, "disk_gb": 720, "usd_h": 3.39, "launchable": true},
  {"offer_id": "f", "provider": "vast", "sku_id": "s-4090", "gpu_name": "rtx 4090", "num_gpus": 1, "vram_gb": 24, "ram_gb": 16, "vcpu": 4, "disk_gb": 50, "pcie_gbs": 6, "usd_h": 0.25}],
  "skus": [{"sku_id": "s-4090", "provider": "vast", "gpu_name": "RTX 4090", "usd_h": 0.45},
           {"sku_id": "s-azure", "provider": "azure", "gpu_name": "A100 PCIe", "usd_h": 3.67}]})";

// Collects each row's offer_id in the order the endpoint returns them, so one comparison with a
// vector checks both the filter and the ordering.
std::vector<std::string> ids(const Json& answer) {
  std::vector<std::string> out;
  for (const auto& o : answer["offers"]) out.push_back(o["offer_id"]);
  return out;
}

// The seeded prices give this order, cheapest first: f 0.25, c 0.30, a 0.40, b 0.80, d 2.10, then
// the DigitalOcean offer e at 3.39, which is why the empty query ends with e.
TEST(DevCpOffers, QueryMembersFilterAndTheCheapestComeFirst) {
  Harness h(kSeed);
  const std::string key = h.login();
  struct Case {
    std::string query;
    std::vector<std::string> expected;
  };
  // The gpu_name cases expect "RTX 4090", "RTX_4090" and "rtx 4090" to match alike. min_vram_gb=40
  // keeps c (48) and d (80) by the seeded GB, though the served row shows c in MiB. min_ram_gb=64
  // with min_cpu_cores=16 drops c for its 32 GB and f for its 4 cores. min_disk_gb=300 with
  // min_pcie_gbs=20 drops b for its 12 GB/s.
  const Case cases[] = {
      {"provider=vast", {"f", "c", "a", "b", "d"}},
      {"provider=digitalocean", {"e"}},
      {"", {"f", "c", "a", "b", "d", "e"}},
      {"provider=vast&gpu_class=rtx4090", {"f", "a", "b"}},  // a class naming its GPUs
      {"provider=vast&gpu_class=48gb", {"c", "d"}},           // a class asking for memory only
      {"provider=vast&gpu_name=RTX 4090", {"f", "a", "b"}},
      {"provider=vast&gpu_name=rtx_4090&num_gpus=2", {"b"}},
      {"provider=vast&min_vram_gb=40", {"c", "d"}},
      {"provider=vast&min_ram_gb=64&min_cpu_cores=16", {"a", "b", "d"}},
      {"provider=vast&min_disk_gb=300&min_pcie_gbs=20", {"d"}},
      {"provider=vast&limit=2", {"f", "c"}},
      {"provider=vast&recipe_id=qwen3-8b-vast&min_vram_gb=100", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = h.call("GET", "/v1/cloud/offers?" + c.query, key);
    ASSERT_EQ(a.status, 200) << a.raw.body;
    EXPECT_EQ(ids(a.json), c.expected);
    // total_matched counts the matches before limit applies: all five vast offers for limit=2,
    // otherwise exactly the rows returned, zero included.
    EXPECT_EQ(a.json["total_matched"], c.query.find("limit") != std::string::npos ? 5u : c.expected.size());
  }

  // Repeats the query that matched nothing to check what such an answer adds: the recipe's own
  // needs, a warning quoting the count of five, and the query echoed back with its number as a
  // double.
  auto empty = h.call("GET", "/v1/cloud/offers?provider=vast&recipe_id=qwen3-8b-vast&min_vram_gb=100", key).json;
  EXPECT_EQ(empty["requirements"]["min_vram_gb"], 24);  // what the recipe asks, for the page's hints
  EXPECT_NE(empty["warning"].get<std::string>().find("5 offerte"), std::string::npos);
  EXPECT_EQ(empty["query"]["min_vram_gb"], 100.0);
}

TEST(DevCpOffers, RowsLookAsTheMarketplacesAnswerThem) {
  Harness h(kSeed);
  const std::string key = h.login();
  // A space inside gpu_name reaches the filter as part of the name.
  EXPECT_EQ(ids(h.call("GET", "/v1/cloud/offers?provider=vast&gpu_name=RTX A6000", key).json), std::vector<std::string>{"c"});
  auto all = h.call("GET", "/v1/cloud/offers", key).json["offers"];
  // Both pointers point into `all`, which must outlive them.
  const Json* c = nullptr;
  const Json* e = nullptr;
  for (const auto& o : all) {
    if (o["offer_id"] == "c") c = &o;
    if (o["offer_id"] == "e") e = &o;
  }
  ASSERT_TRUE(c && e);
  EXPECT_EQ((*c)["vram_gb"], 49152);  // 48 GB in MiB
  EXPECT_EQ((*c)["launchable"], true);
  // The DigitalOcean row keeps its VRAM in GB, with no MiB conversion.
  EXPECT_EQ((*e)["vram_gb"], 80.0);
  EXPECT_EQ((*e)["launchable"], false);  // even when a seed says otherwise
  // A query for a provider whose offers cannot be launched still succeeds, but it carries a
  // warning.
  EXPECT_FALSE(h.call("GET", "/v1/cloud/offers?provider=digitalocean", key).json["warning"].is_null());
}

TEST(DevCpOffers, QueriesTheMarketplaceWouldNotUnderstandAreRefused) {
  Harness h(kSeed);
  const std::string key = h.login();
  // Each of these ends in 400: an unknown provider, a non-numeric or fractional number, a zero
  // limit, an unknown member, a GPU class sent to DigitalOcean, and a class that vast cannot
  // serve.
  for (const char* q : {"provider=aws", "provider=nessuno", "min_vram_gb=tanta", "num_gpus=1.5", "limit=0", "colore=blu",
                        "provider=digitalocean&gpu_class=rtx4090", "provider=vast&gpu_class=sconosciuta",
                        "provider=vast&gpu_class=apple-silicon"}) {
    auto a = h.call("GET", std::string("/v1/cloud/offers?") + q, key);
    EXPECT_EQ(a.status, 400) << q << " -> " << a.raw.body;
  }
  // An unknown recipe counts as a missing resource, so the answer is 404 rather than 400.
  EXPECT_EQ(h.call("GET", "/v1/cloud/offers?recipe_id=nessuna", key).status, 404);
}

TEST(DevCpOffers, SkusAndPriceStatistics) {
  Harness h(kSeed);
  const std::string key = h.login();
  auto skus = h.call("GET", "/v1/cloud/skus", key).json["skus"];
  ASSERT_EQ(skus.size(), 2u);
  // The second seeded SKU, the azure one, comes back marked as a stub.
  EXPECT_EQ(skus[1]["stub"], true);
  EXPECT_EQ(h.call("GET", "/v1/cloud/skus?provider=azure", key).json["skus"].size(), 1u);

  auto stats = h.call("GET", "/v1/stats/prices?sku_id=s-4090", key).json["skus"];
  ASSERT_EQ(stats.size(), 1u);
  // The statistics come from offers a, b and f, not from the SKU row's own 0.45. Their sorted
  // prices 0.25, 0.40 and 0.80 give the min, median and max.
  EXPECT_EQ(stats[0]["offers_now"], 3);
  EXPECT_EQ(stats[0]["min_usd_h"], 0.25);
  EXPECT_EQ(stats[0]["median_usd_h"], 0.4);
  EXPECT_EQ(stats[0]["max_usd_h"], 0.8);
  // The price history is expected to hold fourteen points.
  EXPECT_EQ(stats[0]["history"].size(), 14u);
  EXPECT_EQ(h.call("GET", "/v1/stats/prices?sku_id=nessuno", key).status, 404);
}

}  // namespace
}  // namespace norva::devcp
