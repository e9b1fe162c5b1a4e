#pragma once
// The development control plane itself: every endpoint, over plain request
// and answer records so that tests drive it without a socket and with their
// own clock. http_server.hpp puts it on 127.0.0.1.
#include <sodium.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "catalog_data.hpp"
#include "common.hpp"
#include "offers.hpp"
#include "seed.hpp"
#include "signing.hpp"

namespace norva::devcp {

struct HttpRequest {
  std::string method;  // GET, POST, PUT, DELETE
  std::string path;    // without the query
  Query query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One piece of a streamed answer and when it is due, in seconds after the first.
struct StreamChunk {
  double at_s = 0;
  std::string data;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool streamed = false;  // `stream` is sent chunk by chunk at its times instead of `body`
  std::vector<StreamChunk> stream;
};

struct ServiceOptions {
  Clock clock = [] { return std::chrono::system_clock::now(); };
  // Password hashing cost; tests lower it, the tool keeps libsodium's interactive level.
  unsigned long long pwhash_opslimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;
  size_t pwhash_memlimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;
  std::string product_version;  // the desktop's version; the default release is its next minor
  std::string platform;         // "<os>-<arch>" of this machine, the default package platform
};

class Service {
 public:
  // Builds the state from the seed, signs the bundle (and the update
  // package, when the seed names one) with `key`.
  static Result<std::unique_ptr<Service>> create(Seed seed, CatalogData catalog, SecretKey key, ServiceOptions options);
  ~Service();

  // Where this stand-in is reached ("http://127.0.0.1:PORT"); links in its
  // answers (Google approval, model endpoints, downloads) start with it.
  void set_base_url(std::string url);
  const std::string& base_url() const;

  HttpResponse handle(const HttpRequest& request);

  // What a request is logged as: method and path, with secret path parts hidden.
  static std::string log_line(const HttpRequest& request, int status);

  struct State;

 private:
  explicit Service(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace norva::devcp
