/*
 * Turns offer-search query strings into an OfferQuery, then filters, price-sorts and trims an
 * in-memory offer list into a JSON answer. The answer echoes the query, the recipe's hardware
 * needs and a warning when nothing matches. GPU names are compared through gpu_key, so spelling
 * variants across marketplaces match. price_stats summarises the current offer prices per SKU and
 * adds a fourteen-day history derived only from the SKU id, list price and day offset.
 */
#include "offers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "media.hpp"

namespace norva::devcp {

namespace {

// The whitelist of query members. Any other name is rejected with 400.
const std::set<std::string> kQueryMembers = {"recipe_id",   "provider",    "gpu_class",   "gpu_name",
                                             "num_gpus",    "min_vram_gb", "min_ram_gb",  "min_disk_gb",
                                             "min_cpu_cores", "min_pcie_gbs", "limit"};

// Marketplaces spell GPU names with spaces or underscores, in any case.
std::string gpu_key(std::string_view name) {
  // Lowercases and maps '_' and '-' to spaces, then collapses space runs and trims both ends.
  // "RTX_4090" and " rtx  4090 " both become "rtx 4090".
  std::string out;
  for (char c : lower(name)) {
    if (c == '_' || c == '-') c = ' ';
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::optional<double> parse_number(const std::string& text) {
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  // The whole text must parse and be finite. "12abc", "", "inf" and "nan" all give nullopt.
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::string number_text(double d) {
  char buf[32];
  // %g keeps range messages short: 1e6 prints as "1e+06", 500 as "500".
  std::snprintf(buf, sizeof buf, "%g", d);
  return buf;
}

}  // namespace

std::expected<OfferQuery, ApiError> parse_offer_query(const Query& query) {
  OfferQuery q;
  std::set<std::string> seen;
  for (const auto& [name, value] : query) {
    if (!kQueryMembers.contains(name)) return std::unexpected(ApiError{400, "parametro sconosciuto: " + name});
    // Repeats are rejected even when empty. An empty value is still recorded as seen, then
    // ignored.
    if (!seen.insert(name).second) return std::unexpected(ApiError{400, "parametro ripetuto: " + name});
    if (value.empty()) continue;
    if (value.size() > 200) return std::unexpected(ApiError{400, "parametro troppo lungo: " + name});
    auto number = [&](double min, double max) -> std::expected<double, ApiError> {
      auto d = parse_number(value);
      if (!d || *d < min || *d > max)
        return std::unexpected(ApiError{400, name + " deve essere un numero tra " + number_text(min) + " e " + number_text(max)});
      return *d;
    };
    if (name == "provider") {
      if (value != "vast" && value != "digitalocean") {
        return std::unexpected(ApiError{
            400, value == "aws" || value == "azure"
                     ? "il provider " + value + " non ha offerte live: usa /v1/cloud/skus"
                     : "provider sconosciuto: " + value + " (vast o digitalocean)"});
      }
      q.provider = value;
    } else if (name == "recipe_id") {
      q.recipe_id = value;
    } else if (name == "gpu_class") {
      q.gpu_class = value;
    } else if (name == "gpu_name") {
      q.gpu_name = value;
    } else if (name == "num_gpus") {
      auto d = number(1, 64);
      if (!d) return std::unexpected(d.error());
      // num_gpus must be a whole number from 1 to 64.
      if (*d != std::floor(*d)) return std::unexpected(ApiError{400, "num_gpus deve essere un intero"});
      q.num_gpus = static_cast<int>(*d);
    } else if (name == "limit") {
      auto d = number(1, 500);
      if (!d) return std::unexpected(d.error());
      // A fractional limit is truncated: 2.7 becomes 2.
      q.limit = static_cast<int>(*d);
    } else {
      // Minimums accept 0 to 1e6, except PCIe bandwidth, which tops out at 1000.
      auto d = number(0, name == "min_pcie_gbs" ? 1000 : 1e6);
      if (!d) return std::unexpected(d.error());
      if (name == "min_vram_gb") q.min_vram_gb = *d;
      if (name == "min_ram_gb") q.min_ram_gb = *d;
      if (name == "min_disk_gb") q.min_disk_gb = *d;
      if (name == "min_cpu_cores") q.min_cpu_cores = *d;
      if (name == "min_pcie_gbs") q.min_pcie_gbs = *d;
    }
  }
  // Presence alone triggers this check. min_pcie_gbs=0 with digitalocean is still rejected.
  if (q.provider == "digitalocean" && (q.gpu_class || q.min_pcie_gbs))
    return std::unexpected(ApiError{400, "gpu_class e min_pcie_gbs valgono solo per vast"});
  return q;
}

Json offer_json(const Offer& o) {
  Json j = Json::object();
  j["offer_id"] = o.offer_id;
  j["provider"] = o.provider;
  j["sku_id"] = o.sku_id;
  j["gpu_name"] = o.gpu_name;
  j["num_gpus"] = o.num_gpus;
  if (o.provider == "vast") {
    // Vast offers report memory in MiB under this field name: 24 GB becomes 24576.
    j["vram_gb"] = static_cast<int64_t>(std::llround(o.vram_gb * 1024));  // the marketplace's MiB
  } else {
    j["vram_gb"] = o.vram_gb;
  }
  j["ram_gb"] = o.ram_gb;
  j["vcpu"] = o.vcpu;
  j["disk_gb"] = o.disk_gb;
  j["pcie_gbs"] = o.pcie_gbs;
  j["usd_h"] = money(o.usd_h);
  j["provider_usd_h"] = money(o.usd_h);
  j["geo"] = o.geo;
  j["reliability"] = o.reliability;
  // DigitalOcean offers are never launchable, whatever the offer says.
  j["launchable"] = o.provider != "digitalocean" && o.launchable;
  j["synthetic"] = false;
  return j;
}

Json recipe_requirements(const Json& recipe) {
  Json req = Json::object();
  const Json* hw = recipe.contains("hardware") && recipe["hardware"].is_object() ? &recipe["hardware"] : nullptr;
  // Per member, the recipe's `hardware` object wins over a top-level member of the same name.
  // Members found in neither place are left out.
  for (const char* m : {"gpu_class", "num_gpus", "min_vram_gb", "min_ram_gb", "min_disk_gb", "min_cpu_cores",
                        "min_pcie_gbs", "gpu_names", "cuda_min", "disk_type"}) {
    if (hw && hw->contains(m)) {
      req[m] = (*hw)[m];
    } else if (recipe.contains(m)) {
      req[m] = recipe[m];
    }
  }
  return req;
}

std::expected<Json, ApiError> search_offers(const std::vector<Offer>& offers, const OfferQuery& q, const Json* recipe,
                                            const Json& gpu_classes) {
  std::set<std::string> class_names;
  double class_vram = 0;
  if (q.gpu_class) {
    const Json* found = nullptr;
    for (const Json& c : gpu_classes) {
      // The loop does not stop at the first match, so with duplicate ids the last class wins.
      if (c.value("id", "") == *q.gpu_class) found = &c;
    }
    if (!found) return std::unexpected(ApiError{400, "classe GPU sconosciuta: " + *q.gpu_class});
    if (found->value("local_only", false)) return std::unexpected(ApiError{400, "la classe GPU " + *q.gpu_class + " è solo locale"});
    for (const Json& n : found->value("gpu_names", Json::array())) {
      if (n.is_string()) class_names.insert(gpu_key(n.get<std::string>()));
    }
    // A class without a numeric vram_gb gets 0. If it also lists no names, no offer can match it.
    class_vram = as_number(found->value("vram_gb", Json(0))).value_or(0.0);
  }
  // A class with names takes those GPUs; one without, any GPU with its memory.
  auto in_class = [&](const Offer& o) {
    // Only vast offers can belong to a GPU class.
    if (o.provider != "vast") return false;
    if (!class_names.empty()) return class_names.contains(gpu_key(o.gpu_name));
    return class_vram > 0 && o.vram_gb >= class_vram;
  };

  int available = 0;
  std::vector<const Offer*> matched;
  for (const Offer& o : offers) {
    if (q.provider && o.provider != *q.provider) continue;
    // `available` counts offers that pass the provider filter alone, before any other filter. The
    // warning reports it.
    ++available;
    if (q.gpu_class && !in_class(o)) continue;
    if (q.gpu_name && gpu_key(o.gpu_name) != gpu_key(*q.gpu_name)) continue;
    if (q.num_gpus && o.num_gpus != *q.num_gpus) continue;
    // Filters test presence, not value, so a minimum of 0 is applied, and passes every offer with
    // non-negative figures.
    if (q.min_vram_gb && o.vram_gb < *q.min_vram_gb) continue;
    if (q.min_ram_gb && o.ram_gb < *q.min_ram_gb) continue;
    if (q.min_disk_gb && o.disk_gb < *q.min_disk_gb) continue;
    if (q.min_cpu_cores && o.vcpu < *q.min_cpu_cores) continue;
    if (q.min_pcie_gbs && o.pcie_gbs < *q.min_pcie_gbs) continue;
    matched.push_back(&o);
  }
  // stable_sort keeps the input order among offers with equal prices, which keeps paging results
  // repeatable.
  std::stable_sort(matched.begin(), matched.end(), [](const Offer* a, const Offer* b) { return a->usd_h < b->usd_h; });
  // total_matched is taken before the limit trims the list.
  const size_t total = matched.size();
  if (matched.size() > static_cast<size_t>(q.limit)) matched.resize(static_cast<size_t>(q.limit));

  Json answer = Json::object();
  answer["offers"] = Json::array();
  for (const Offer* o : matched) answer["offers"].push_back(offer_json(*o));

  Json echo = Json::object();
  if (q.recipe_id) echo["recipe_id"] = *q.recipe_id;
  echo["provider"] = q.provider ? Json(*q.provider) : Json("all");
  if (q.gpu_class) echo["gpu_class"] = *q.gpu_class;
  if (q.gpu_name) echo["gpu_name"] = *q.gpu_name;
  if (q.num_gpus) echo["num_gpus"] = *q.num_gpus;
  if (q.min_vram_gb) echo["min_vram_gb"] = *q.min_vram_gb;
  if (q.min_ram_gb) echo["min_ram_gb"] = *q.min_ram_gb;
  if (q.min_disk_gb) echo["min_disk_gb"] = *q.min_disk_gb;
  if (q.min_cpu_cores) echo["min_cpu_cores"] = *q.min_cpu_cores;
  if (q.min_pcie_gbs) echo["min_pcie_gbs"] = *q.min_pcie_gbs;
  echo["limit"] = q.limit;
  answer["query"] = echo;
  // Without a recipe, requirements is JSON null rather than an empty object.
  answer["requirements"] = recipe ? recipe_requirements(*recipe) : Json();

  std::string warning;
  if (q.provider == "digitalocean") {
    warning = "Le offerte DigitalOcean sono solo informative: non si avviano da questo control plane.";
  }
  // The no-match text is appended after the DigitalOcean notice, separated by a space.
  if (total == 0) {
    if (!warning.empty()) warning += " ";
    warning += "Nessuna delle " + std::to_string(available) +
               " offerte disponibili soddisfa i filtri: allenta VRAM, RAM, disco, CPU o il numero di GPU.";
  }
  answer["warning"] = warning.empty() ? Json() : Json(warning);
  answer["total_matched"] = total;
  answer["total_available"] = available;
  return answer;
}

Json price_stats(const std::vector<Sku>& skus, const std::vector<Offer>& offers, TimePoint now,
                 const std::optional<std::string>& sku_id) {
  Json list = Json::array();
  for (const Sku& s : skus) {
    // With sku_id given, only that SKU is listed. An unknown id yields an empty list.
    if (sku_id && s.sku_id != *sku_id) continue;
    std::vector<double> prices;
    for (const Offer& o : offers) {
      if (o.sku_id == s.sku_id) prices.push_back(o.usd_h);
    }
    std::sort(prices.begin(), prices.end());
    Json row = Json::object();
    row["sku_id"] = s.sku_id;
    row["provider"] = s.provider;
    row["gpu_name"] = s.gpu_name;
    row["num_gpus"] = s.num_gpus;
    row["list_usd_h"] = money(s.usd_h);
    row["offers_now"] = prices.size();
    if (prices.empty()) {
      // A SKU with no current offers reports its list price for min, median, max and mean.
      row["min_usd_h"] = row["median_usd_h"] = row["max_usd_h"] = row["mean_usd_h"] = money(s.usd_h);
    } else {
      double sum = 0;
      for (double p : prices) sum += p;
      row["min_usd_h"] = money(prices.front());
      // An odd count takes the middle price. An even count averages the two middle prices: [1, 2,
      // 3, 4] gives 2.5.
      row["median_usd_h"] = money(prices.size() % 2 ? prices[prices.size() / 2]
                                                     : (prices[prices.size() / 2 - 1] + prices[prices.size() / 2]) / 2);
      row["max_usd_h"] = money(prices.back());
      row["mean_usd_h"] = money(sum / static_cast<double>(prices.size()));
    }
    // Fourteen days of history, the same for the same SKU on every start.
    Json history = Json::array();
    const uint64_t h = fnv1a(s.sku_id);
    // Points run oldest first, from day 13 down to today.
    for (int day = 13; day >= 0; --day) {
      // The phase h % 628 / 100 lies in [0, 6.27], about one sine period. The wobble stays within
      // ±8% of list price, with min at 85% and max at 120% of that day's median.
      const double wobble = 1.0 + 0.08 * std::sin(static_cast<double>(h % 628) / 100.0 + day * 0.9);
      const double median = s.usd_h * wobble;
      Json point = Json::object();
      // Dates move with `now`, while values depend only on the day offset. Each day's date is now
      // minus 24 hours per day, in UTC.
      const Date d = utc_date(now - std::chrono::hours(24 * day));
      char buf[16];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
      point["date"] = buf;
      point["min_usd_h"] = money(median * 0.85);
      point["median_usd_h"] = money(median);
      point["max_usd_h"] = money(median * 1.2);
      history.push_back(point);
    }
    row["history"] = history;
    list.push_back(row);
  }
  Json out = Json::object();
  out["generated_at"] = iso8601(now);
  out["skus"] = list;
  return out;
}

}  // namespace norva::devcp
