// A stand-in for Google's OAuth service on 127.0.0.1 (authorization page,
// token, revocation and user-info endpoints) and a test browser that the
// backend's opener starts through BROWSER.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "online/google_store.hpp"
#include "online_env.hpp"
#include "stand_in_server.hpp"

namespace arvelle::test {

inline constexpr const char* kClientId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.example.test";
inline constexpr const char* kClientSecret = "TESTSEC-abcdefghijklmnopqrstuvwx_z";

struct GoogleBehaviour {
  // The query the authorization page redirects to the callback with; gets
  // the query of the authorization request.
  std::function<std::string(const std::map<std::string, std::string>&)> callback_query =
      [](const std::map<std::string, std::string>& q) {
        return "code=" + urlencoding_encode("4/code with/odd+chars") + "&state=" + urlencoding_encode(q.at("state"));
      };
  int token_status = 200;
  std::string token_body = R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":3600})";
  int userinfo_status = 200;
  std::string userinfo_body = R"({"email":"me@example.test"})";
  // Answers token requests only once this many have arrived (0: at once).
  int hold_token_until = 0;
};

class GoogleStandIn {
 public:
  GoogleStandIn()
      : server_([this](const ReceivedRequest& r, Connection& c) { handle(r, c); }) {}

  void set(GoogleBehaviour behaviour) {
    std::lock_guard lock(mutex_);
    behaviour_ = std::move(behaviour);
  }
  std::vector<ReceivedRequest> requests(const std::string& path) const {
    std::vector<ReceivedRequest> out;
    for (auto& r : server_.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  std::map<std::string, std::string> env() const {
    return {{"ARVELLE_GOOGLE_AUTH_URL", server_.url("/o/oauth2/v2/auth")},
            {"ARVELLE_GOOGLE_TOKEN_URL", server_.url("/token")},
            {"ARVELLE_GOOGLE_REVOKE_URL", server_.url("/revoke")},
            {"ARVELLE_GOOGLE_USERINFO_URL", server_.url("/oauth2/v2/userinfo")},
            {"ARVELLE_GOOGLE_CLIENT_ID", kClientId},
            {"ARVELLE_GOOGLE_CLIENT_SECRET", kClientSecret}};
  }

 private:
  void handle(const ReceivedRequest& r, Connection& c) {
    GoogleBehaviour b;
    {
      std::lock_guard lock(mutex_);
      b = behaviour_;
    }
    if (r.path == "/o/oauth2/v2/auth") {
      c.redirect(r.query.at("redirect_uri") + "?" + b.callback_query(r.query));
    } else if (r.path == "/token") {
      if (b.hold_token_until > 0) {
        std::unique_lock lock(mutex_);
        ++tokens_waiting_;
        arrived_.notify_all();
        arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return tokens_waiting_ >= b.hold_token_until; });
      }
      c.respond(b.token_status, b.token_body);
    } else if (r.path == "/oauth2/v2/userinfo") {
      c.respond(b.userinfo_status, b.userinfo_body);
    } else if (r.path == "/revoke") {
      c.respond(200, "");
    } else {
      c.respond(404, "");
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  int tokens_waiting_ = 0;
  GoogleBehaviour behaviour_;
  StandInServer server_;
};

// BROWSER for the backend: starts the test browser in the background (as a
// real browser hands the URL to its running instance) and returns at once.
inline std::string make_test_browser(const TempDir& dir, const std::string& mode) {
  const auto script = dir / ("browser-" + mode + ".sh");
  write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (dir / "opened.txt").string() + "'\n" + python_program() + " '" + std::string(ARVELLE_SOURCE_DIR) +
                         "/tests/online/fixtures/test_browser.py' \"$1\" '" + (dir / "browser.json").string() +
                         "' " + mode + " </dev/null >/dev/null 2>&1 &\n");
  ::chmod(script.c_str(), 0755);
  return script.string();
}

// What the test browser saw, once it has finished.
inline Json browser_result(const TempDir& dir) {
  const auto path = dir / "browser.json";
  for (int i = 0; i < 6000 && !std::filesystem::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!std::filesystem::exists(path)) return nullptr;
  Json result = Json::parse(read_file(path));
  std::filesystem::remove(path);
  return result;
}

}  // namespace arvelle::test
