// Sign-in and keys: passwords, registration with its verification link, the
// simulated Google flow, the bootstrap key, what each key opens, and the
// requests the stand-in refuses.
#include <regex>

#include "devcp_test.hpp"

namespace norva::devcp {
namespace {

using test::Answer;
using test::Harness;

// Form fields of the stand-in's own approval page.
std::string field(const std::string& html, const std::string& name) {
  // Searches the page for an input whose name attribute is `name` followed directly by its value
  // attribute. When no such input exists it returns an empty string, so a missing field becomes an
  // empty form value rather than a failure here.
  std::smatch m;
  std::regex re("name=\"" + name + "\" value=\"([^\"]*)\"");
  return std::regex_search(html, m, re) ? m[1].str() : "";
}

// Acts as the user on the approval page: fetches the page named by the authorization URL, then
// posts its form straight to the service. Harness::call would send the body as JSON, and this form
// must be urlencoded. Passing `nonce` replaces the page's own nonce, which is how a forged
// approval is built.
Answer decide(Harness& h, const std::string& auth_url, const std::string& email, const std::string& decision,
              std::optional<std::string> nonce = std::nullopt) {
  // Keeps the URL from "/dev/" on, dropping scheme and host. A URL without "/dev/" makes find
  // return npos, and substr then throws std::out_of_range.
  const std::string path = auth_url.substr(auth_url.find("/dev/"));
  auto page = h.call("GET", path);
  EXPECT_EQ(page.status, 200);
  HttpRequest post;
  post.method = "POST";
  post.path = "/dev/google/authorize";
  post.headers["content-type"] = "application/x-www-form-urlencoded";
  post.headers["origin"] = "http://127.0.0.1:8787";
  post.body = "state=" + field(page.raw.body, "state") + "&nonce=" + nonce.value_or(field(page.raw.body, "nonce")) +
              "&email=" + email + "&decision=" + decision;
  return Harness::answer(h.service().handle(post));
}

TEST(DevCpAuth, SeededAccountSignsInAndItsKeyOpensTheUserRecord) {
  Harness h;
  const std::string key = h.login();
  EXPECT_TRUE(std::regex_match(key, std::regex("ncp_[0-9a-f]{64}")));  // 256 random bits
  auto me = h.call("GET", "/v1/me", key);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.json["display_name"], "Utente demo");
  EXPECT_EQ(me.json["fee_policy"]["margin_pct"], 0.15);
  EXPECT_EQ(me.json["wallet"]["available_usd"], 100.0);

  // A wrong password gets 401, yet the same address in other letter case signs in, so emails are
  // matched without regard to case.
  EXPECT_EQ(h.call("POST", "/v1/auth/login", "", Json{{"email", "demo@norva.local"}, {"password", "sbagliata"}}).status, 401);
  EXPECT_EQ(h.call("POST", "/v1/auth/login", "", Json{{"email", "DEMO@norva.local"}, {"password", "norva-demo"}}).status, 200);
  EXPECT_NE(h.login(), key);  // every sign-in a new key

  // Keys pile up no further than the last fifty sign-ins.
  for (int i = 0; i < 49; ++i) h.login();
  // Since the first key was issued, 51 more sign-ins have succeeded: the upper-case one, the one
  // compared above and the 49 in the loop. That puts the first key outside the last fifty, so it
  // is refused.
  EXPECT_EQ(h.call("GET", "/v1/me", key).status, 401);
}

// Each route is asked once with no key, which must give 401 and the fixed detail text, and once
// with a key of the ncp_ shape, which is also 401. The update check is on the list, so it too
// needs a key.
TEST(DevCpAuth, EveryRequestThatNeedsLoginRefusesAMissingOrUnknownKey) {
  Harness h;
  const char* paths[][2] = {
      {"GET", "/v1/me"},          {"GET", "/v1/wallet"},         {"GET", "/v1/sessions"},
      {"POST", "/v1/sessions"},   {"GET", "/v1/cloud/offers"},   {"GET", "/v1/catalog/recipes"},
      {"GET", "/v1/catalog/bundle"}, {"GET", "/v1/model-cache"}, {"GET", "/v1/settings/ops-agent"},
      {"GET", "/v1/stats/prices"}, {"GET", "/v1/local/resources"}, {"GET", "/v1/app/update/linux/x86_64/0.3.0"},
      {"GET", "/v1/account/provider-keys"}, {"GET", "/v1/manual"},
  };
  for (auto& p : paths) {
    SCOPED_TRACE(std::string(p[0]) + " " + p[1]);
    auto none = h.call(p[0], p[1]);
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.json["detail"], "chiave API mancante o non valida");
    EXPECT_EQ(h.call(p[0], p[1], "ncp_" + std::string(64, '0')).status, 401);
  }
}

// An agent key appears only in its creation answer. It opens the manual, but the user record
// refuses it with 403, a refusal for scope that differs from the 401 of an unknown key. Deleting
// the key by its id turns later uses into 401.
TEST(DevCpAuth, AKeyForAgentsOpensTheManualOnlyAndDiesWithItsRevocation) {
  Harness h;
  const std::string key = h.login();
  auto made = h.call("POST", "/v1/account/agent-keys", key, Json{{"name", "assistente"}});
  ASSERT_EQ(made.status, 201);
  const std::string agent = made.json["api_key"];
  EXPECT_EQ(h.call("GET", "/v1/manual", agent).status, 200);
  EXPECT_EQ(h.call("GET", "/v1/me", agent).status, 403);
  auto list = h.call("GET", "/v1/account/agent-keys", key);
  EXPECT_EQ(list.raw.body.find(agent), std::string::npos);  // shown once, never listed
  // keys[0] is the single agent key created above, and it was used on the manual just before, so
  // last_used_at is expected as a string.
  EXPECT_TRUE(list.json["keys"][0]["last_used_at"].is_string());
  EXPECT_EQ(h.call("DELETE", "/v1/account/agent-keys/" + std::to_string(made.json["id"].get<int64_t>()), key).status, 200);
  EXPECT_EQ(h.call("GET", "/v1/manual", agent).status, 401);
}

// While verification is required, registering answers 201 with no key. Repeating it is a 409
// conflict, and signing in before the link is followed gets 403 rather than 401 although the
// password is right. The link works exactly once; afterwards sign-in succeeds and keeps the
// registered display name.
TEST(DevCpAuth, RegistrationWaitsForTheVerificationLink) {
  Harness h;
  const Json body{{"email", "nuova@example.org"}, {"password", "password-lunga"}, {"display_name", "Nuova Utente"}};
  auto reg = h.call("POST", "/v1/auth/register", "", body);
  ASSERT_EQ(reg.status, 201);
  EXPECT_EQ(reg.json["status"], "verification_required");
  EXPECT_FALSE(reg.json.contains("api_key"));
  EXPECT_EQ(h.call("POST", "/v1/auth/register", "", body).status, 409);
  EXPECT_EQ(h.call("POST", "/v1/auth/login", "", Json{{"email", "nuova@example.org"}, {"password", "password-lunga"}}).status, 403);

  auto mail = h.call("GET", "/dev/outbox");
  const std::string link = mail.json["messages"].back()["link"];
  EXPECT_EQ(mail.json["messages"].back()["to"], "nuova@example.org");
  // Only the part from "/v1/" on is kept, and Harness::call splits its query string into
  // parameters.
  const std::string target = link.substr(link.find("/v1/"));
  EXPECT_EQ(h.call("GET", target).status, 200);
  EXPECT_EQ(h.call("GET", target).status, 400);  // used once
  const std::string key = h.login("nuova@example.org", "password-lunga");
  EXPECT_EQ(h.call("GET", "/v1/me", key).json["display_name"], "Nuova Utente");

  // Without verification in the seed the answer carries the key at once.
  Harness open(R"({"auth": {"registration_requires_verification": false}})");
  auto direct = open.call("POST", "/v1/auth/register", "", body);
  EXPECT_EQ(direct.status, 201);
  EXPECT_EQ(open.call("GET", "/v1/me", direct.json["api_key"]).status, 200);

  // A missing @, a short password and a missing password each get 400. The address is not
  // registered in h, so the refusal cannot be the 409 of a duplicate.
  for (const Json& bad : {Json{{"email", "senza-chiocciola"}, {"password", "password-lunga"}},
                          Json{{"email", "x@example.org"}, {"password", "corta"}}, Json{{"email", "x@example.org"}}}) {
    EXPECT_EQ(h.call("POST", "/v1/auth/register", "", bad).status, 400) << bad.dump();
  }
}

// Polling by state gives pending until the approval page is answered. An email with no account
// then gets needs_profile until complete is posted with the pending token, and after that ok.
TEST(DevCpAuth, GoogleSignInGoesFromPendingThroughProfileToOk) {
  Harness h;
  auto start = h.call("POST", "/v1/auth/google/start");
  ASSERT_EQ(start.status, 200);
  const std::string state = start.json["state"];
  const std::string poll = "/v1/auth/google/poll?state=" + state;
  EXPECT_EQ(h.call("GET", poll).json["status"], "pending");

  // A forged approval without the page's nonce changes nothing.
  EXPECT_EQ(decide(h, start.json["auth_url"], "nuovo.utente@example.org", "allow", "0000").status, 400);
  EXPECT_EQ(h.call("GET", poll).json["status"], "pending");

  ASSERT_EQ(decide(h, start.json["auth_url"], "nuovo.utente@example.org", "allow").status, 200);
  auto profile = h.call("GET", poll);
  EXPECT_EQ(profile.json["status"], "needs_profile");
  // For the local part "nuovo.utente" the expected suggestion is "Nuovo Utente".
  EXPECT_EQ(profile.json["suggested_name"], "Nuovo Utente");
  // A wrong pending token gets 400 and leaves the profile step open, since the right token still
  // completes it below.
  EXPECT_EQ(h.call("POST", "/v1/auth/google/complete", "",
                   Json{{"state", state}, {"pending_token", "sbagliato"}, {"display_name", "Nuovo"}})
                .status,
            400);
  auto done = h.call("POST", "/v1/auth/google/complete", "",
                     Json{{"state", state}, {"pending_token", profile.json["pending_token"]}, {"display_name", "Nuovo"}});
  ASSERT_EQ(done.status, 200);
  auto ok = h.call("GET", poll);
  EXPECT_EQ(ok.json["status"], "ok");
  // Polling hands out the same key that complete returned.
  EXPECT_EQ(ok.json["api_key"], done.json["api_key"]);
  EXPECT_EQ(h.call("GET", "/v1/me", ok.json["api_key"]).json["auth_provider"], "google");

  // An existing account skips the profile; a refusal and an expired state end the flow.
  auto again = h.call("GET", "/v1/auth/google/start");
  // The decision's answer goes unchecked; the poll below shows that an existing account reaches ok
  // with no profile step.
  decide(h, again.json["auth_url"], "demo@norva.local", "allow");
  EXPECT_EQ(h.call("GET", "/v1/auth/google/poll?state=" + again.json["state"].get<std::string>()).json["status"], "ok");
  auto denied = h.call("POST", "/v1/auth/google/start");
  decide(h, denied.json["auth_url"], "x@example.org", "deny");
  auto err = h.call("GET", "/v1/auth/google/poll?state=" + denied.json["state"].get<std::string>());
  EXPECT_EQ(err.json["status"], "error");
  EXPECT_FALSE(err.json["message"].get<std::string>().empty());
  auto late = h.call("POST", "/v1/auth/google/start");
  // After 601 seconds an untouched state must read as expired.
  h.advance(601);
  EXPECT_EQ(h.call("GET", "/v1/auth/google/poll?state=" + late.json["state"].get<std::string>()).json["status"], "expired");
  EXPECT_EQ(h.call("GET", "/v1/auth/google/poll?state=nessuno").json["status"], "unknown");
}

// The default seed allows the bootstrap key and Google sign-in, and the bootstrap key opens its
// own account, not the demo one. A seed that disables both makes public-config report false for
// each, and both routes answer 403.
TEST(DevCpAuth, BootstrapKeyOnlyWhereTheServerAllowsIt) {
  Harness h;
  auto config = h.call("GET", "/v1/auth/public-config").json;
  EXPECT_EQ(config["allow_bootstrap"], true);
  EXPECT_EQ(config["google_oauth"]["enabled"], true);
  auto boot = h.call("POST", "/v1/bootstrap");
  ASSERT_EQ(boot.status, 200);
  EXPECT_EQ(h.call("GET", "/v1/me", boot.json["api_key"]).json["email"], "demo-key@norva.local");

  Harness closed(R"({"auth": {"allow_bootstrap": false, "google_oauth": "disabled"}})");
  EXPECT_EQ(closed.call("GET", "/v1/auth/public-config").json["allow_bootstrap"], false);
  // Once disabled, google_oauth is a plain false rather than the object with `enabled` seen above.
  EXPECT_EQ(closed.call("GET", "/v1/auth/public-config").json["google_oauth"], false);
  EXPECT_EQ(closed.call("POST", "/v1/bootstrap").status, 403);
  EXPECT_EQ(closed.call("POST", "/v1/auth/google/start").status, 403);
}

// PUT stores a provider key, but listing shows only a masked tail: "vast-secret-ABCDEFGH1234"
// lists as "…1234". Entry 1 is a provider with no key set. An unknown provider name gets 404, and
// a key containing spaces gets 400.
TEST(DevCpAuth, CloudProviderKeysAreWriteOnly) {
  Harness h;
  const std::string key = h.login();
  const std::string secret = "vast-secret-ABCDEFGH1234";
  auto put = h.call("PUT", "/v1/account/provider-keys/vast", key, Json{{"api_key", secret}});
  ASSERT_EQ(put.status, 200);
  auto list = h.call("GET", "/v1/account/provider-keys", key);
  EXPECT_EQ(list.raw.body.find("ABCDEFGH"), std::string::npos);
  EXPECT_EQ(list.json["keys"][0]["masked"], "…1234");
  EXPECT_EQ(list.json["keys"][1]["set"], false);
  EXPECT_EQ(h.call("PUT", "/v1/account/provider-keys/nessuno", key, Json{{"api_key", secret}}).status, 404);
  EXPECT_EQ(h.call("PUT", "/v1/account/provider-keys/aws", key, Json{{"api_key", "con spazio dentro"}}).status, 400);
}

// Requests are built by hand so the body can go out raw under any content type. Every refusal must
// also carry a non-empty detail.
TEST(DevCpAuth, WrongRequestsGetAClearRefusal) {
  Harness h;
  const std::string key = h.login();
  struct Case {
    std::string method, path;
    std::optional<std::string> raw_body;
    std::string content_type;
    int status;
  };
  // Inside the object this makes well-formed JSON nested 41 levels deep, which must still be
  // refused with 400.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  // The cases run: unknown route 404; an unlisted method 405; a non-JSON content type 415; a
  // non-numeric session id 404. The rest get 400: truncated JSON, an array body, an ftp base_url,
  // a string for a boolean, a bad or unknown query parameter, a non-version segment.
  const Case cases[] = {
      {"GET", "/v1/nulla", std::nullopt, "", 404},
      {"DELETE", "/v1/me", std::nullopt, "", 405},
      {"PUT", "/v1/settings/ops-agent", "{\"enabled\": true}", "text/plain", 415},
      {"PUT", "/v1/settings/ops-agent", "{\"enabled\": ", "application/json", 400},
      {"PUT", "/v1/settings/ops-agent", "{\"a\": " + deep + "}", "application/json", 400},
      {"PUT", "/v1/settings/ops-agent", "[1]", "application/json", 400},
      {"PUT", "/v1/settings/ops-agent", R"({"enabled": true, "base_url": "ftp://x", "model": "m"})", "application/json", 400},
      {"PUT", "/v1/settings/ops-agent", R"({"enabled": "sì"})", "application/json", 400},
      {"GET", "/v1/catalog/recipes?include_advanced=forse", std::nullopt, "", 400},
      {"GET", "/v1/catalog/recipes?extra=1", std::nullopt, "", 400},
      {"GET", "/v1/sessions/abc", std::nullopt, "", 404},
      {"GET", "/v1/app/update/linux/x86_64/non-una-versione", std::nullopt, "", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpRequest r;
    r.method = c.method;
    // Only the first name=value pair after '?' is read, which is enough because no case has more.
    // With no '?', substr(0, npos) keeps the whole path.
    const size_t q = c.path.find('?');
    r.path = c.path.substr(0, q);
    if (q != std::string::npos) {
      const std::string pair = c.path.substr(q + 1);
      r.query.emplace(pair.substr(0, pair.find('=')), pair.substr(pair.find('=') + 1));
    }
    r.headers["authorization"] = "Bearer " + key;
    if (c.raw_body) {
      r.body = *c.raw_body;
      r.headers["content-type"] = c.content_type;
    }
    auto a = Harness::answer(h.service().handle(r));
    EXPECT_EQ(a.status, c.status) << a.raw.body;
    EXPECT_FALSE(a.json.value("detail", "").empty()) << a.raw.body;
  }
  // A valid settings PUT still succeeds, and the model it stores is reported back by
  // /v1/local/resources.
  auto ok = h.call("PUT", "/v1/settings/ops-agent", key,
                   Json{{"enabled", true}, {"base_url", "http://127.0.0.1:11434/v1"}, {"model", "qwen3:8b"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(h.call("GET", "/v1/local/resources", key).json["ops_agent"]["model"], "qwen3:8b");
}

// An app at 0.3.0 is offered 0.4.0 with a signed entry for this platform. At 0.4.0 the answer is
// 204 with no document, while a 0.4.0 release candidate still gets 200, so it ranks below the
// release.
TEST(DevCpAuth, TheReleaseDocumentOffersTheNextVersionToOlderAppsOnly) {
  Harness h;
  const std::string key = h.login();
  auto doc = h.call("GET", "/v1/app/update/linux/x86_64/0.3.0", key);
  ASSERT_EQ(doc.status, 200);
  EXPECT_EQ(doc.json["version"], "0.4.0");
  const Json& entry = doc.json["platforms"]["linux-x86_64"];
  EXPECT_FALSE(entry["signature"].get<std::string>().empty());
  EXPECT_EQ(h.call("GET", "/v1/app/update/linux/x86_64/0.4.0", key).status, 204);
  EXPECT_EQ(h.call("GET", "/v1/app/update/linux/x86_64/0.4.0-rc.1", key).status, 200);
  // Without a package in the seed the download says so.
  const std::string url = entry["url"];
  // The package URL is absolute, so only its path from "/v1/" on is requested; the detail must
  // name the update.package seed member.
  auto pkg = h.call("GET", url.substr(url.find("/v1/")), key);
  EXPECT_EQ(pkg.status, 404);
  EXPECT_NE(pkg.json["detail"].get<std::string>().find("update.package"), std::string::npos);
}

}  // namespace
}  // namespace norva::devcp
