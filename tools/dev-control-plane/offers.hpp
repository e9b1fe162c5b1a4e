#pragma once
// Cloud offers as a marketplace search answers them, and the price
// statistics per SKU.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "core/json.hpp"
#include "seed.hpp"

namespace norva::devcp {

using Query = std::multimap<std::string, std::string>;

struct OfferQuery {
  std::optional<std::string> provider, recipe_id, gpu_class, gpu_name;
  std::optional<int> num_gpus;
  std::optional<double> min_vram_gb, min_ram_gb, min_disk_gb, min_cpu_cores, min_pcie_gbs;
  int limit = 100;
};

std::expected<OfferQuery, ApiError> parse_offer_query(const Query& query);

// One row as the marketplace gives it: Vast rows carry their VRAM in MiB in
// `vram_gb`, DigitalOcean rows are never launchable.
Json offer_json(const Offer& offer);

// `recipe` is the recipe named by the query (checked by the caller) or null;
// `gpu_classes` the catalog's classes. Answer: {offers, query, requirements,
// warning, total_matched, total_available}.
std::expected<Json, ApiError> search_offers(const std::vector<Offer>& offers, const OfferQuery& query,
                                            const Json* recipe, const Json& gpu_classes);

// {generated_at, skus: [{sku_id, provider, gpu_name, num_gpus, list_usd_h,
// offers_now, min/median/max/mean_usd_h, history: [{date, min, median, max}]}]}
Json price_stats(const std::vector<Sku>& skus, const std::vector<Offer>& offers, TimePoint now,
                 const std::optional<std::string>& sku_id);

// The hardware requirements of a recipe, from `hardware` or the recipe itself.
Json recipe_requirements(const Json& recipe);

}  // namespace norva::devcp
