/*
 * Builds an in-process Service from the fixture catalog, the development secret key and a JSON
 * seed, and drives it by handing HttpRequest objects straight to Service::handle. Harness owns the
 * service and an atomic time point that the service reads through its clock option; advance()
 * moves that time point forward. call() turns a method, a target with query string, an optional
 * bearer key and a JSON body into a request, and answer() decodes the response into an Answer. The
 * constructor throws when the seed, the catalog or the service fails.
 */
#pragma once
// Driving the development control plane without a socket: a service built
// from the fixture catalog and a seed of the test's own, a clock the test
// moves, and short request helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "catalog_data.hpp"
#include "seed.hpp"
#include "service.hpp"
#include "signing.hpp"
#include "support/paths.hpp"

namespace norva::devcp::test {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::filesystem::path catalog_fixture() { return norva::test::fixtures_dir() / "dev_control_plane" / "catalog"; }

inline SecretKey dev_key() {
  auto key = parse_secret_key(read_file(norva::test::fixtures_dir() / "keys" / "dev.key"));
  EXPECT_TRUE(key.has_value()) << (key ? "" : key.error());
  return *key;
}

struct Answer {
  int status = 0;
  Json json;
  HttpResponse raw;
};

class Harness {
 public:
  // `seed` replaces members of the built-in seed, as --seed does.
  explicit Harness(const std::string& seed = "{}") {
    now_ = std::chrono::system_clock::from_time_t(1781000000);  // a fixed day in 2026
    auto parsed = load_seed(seed);
    if (!parsed) throw std::runtime_error(parsed.error());
    auto catalog = load_catalog_dir(catalog_fixture());
    if (!catalog) throw std::runtime_error(catalog.error());
    ServiceOptions options;
    // The service's clock returns this atomic, so advance() is what moves its time in tests.
    options.clock = [this] { return now_.load(); };
    // libsodium's minimum password-hashing limits keep each register and sign-in fast.
    options.pwhash_opslimit = crypto_pwhash_OPSLIMIT_MIN;
    options.pwhash_memlimit = crypto_pwhash_MEMLIMIT_MIN;
    options.product_version = "0.3.0";
    options.platform = "linux-x86_64";
    auto svc = Service::create(std::move(*parsed), std::move(*catalog), dev_key(), options);
    if (!svc) throw std::runtime_error(svc.error());
    service_ = std::move(*svc);
    service_->set_base_url("http://127.0.0.1:8787");
  }

  Service& service() { return *service_; }
  // Converts to whole milliseconds and drops any smaller fraction: 601 seconds adds 601000 ms.
  void advance(double seconds) { now_ = now_.load() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000)); }

  Answer call(const std::string& method, const std::string& target, const std::string& key = "",
              const std::optional<Json>& body = std::nullopt) {
    HttpRequest r;
    r.method = method;
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) {
      std::string rest = target.substr(q + 1);
      size_t start = 0;
      // The `<=` bound lets the pair after the last '&' be read. Empty pairs are skipped and a
      // name without '=' gets an empty value, so "a=1&&b" gives a="1" and b="".
      while (start <= rest.size()) {
        size_t amp = rest.find('&', start);
        if (amp == std::string::npos) amp = rest.size();
        const std::string pair = rest.substr(start, amp - start);
        const size_t eq = pair.find('=');
        if (!pair.empty()) r.query.emplace(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
        start = amp + 1;
      }
    }
    if (!key.empty()) r.headers["authorization"] = "Bearer " + key;
    if (body) {
      r.headers["content-type"] = "application/json";
      r.body = body->dump();
    }
    return answer(service_->handle(r));
  }

  static Answer answer(HttpResponse res) {
    Answer a;
    a.status = res.status;
    // Only non-empty JSON bodies are parsed. The third argument turns off exceptions, so a
    // malformed body leaves a discarded value instead of throwing; other bodies leave json null.
    if (res.content_type.starts_with("application/json") && !res.body.empty()) a.json = Json::parse(res.body, nullptr, false);
    a.raw = std::move(res);
    return a;
  }

  // The seeded account's key.
  std::string login(const std::string& email = "demo@norva.local", const std::string& password = "norva-demo") {
    auto a = call("POST", "/v1/auth/login", "", Json{{"email", email}, {"password", password}});
    EXPECT_EQ(a.status, 200) << a.raw.body;
    // Returns an empty string when the answer has no api_key; the status check above has already
    // recorded the failure.
    return a.json.value("api_key", "");
  }

 private:
  std::atomic<TimePoint> now_;  // read by server threads in the socket tests
  std::unique_ptr<Service> service_;
};

}  // namespace norva::devcp::test
