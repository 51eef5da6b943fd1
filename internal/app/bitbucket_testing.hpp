// Test support shared by the command groups: a Bitbucket stand-in behind the
// client's sending seam that records every exchange and answers from
// scripted routes.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/bitbucket/credential.hpp"
#include "internal/httpx/request.hpp"

namespace quinda::app::testing {

// Reports the access-token type and puts a fixed bearer value on the request, so client code that
// needs a credential runs without a stored login.
class bearerCredential final : public bitbucket::Credential {
 public:
  std::string Type() const override { return bitbucket::kCredentialAccessToken; }
  Status Apply(httpx::Request& request) const override {
    request.headers.Set("Authorization", "Bearer test-token");
    return {};
  }
};

// Returns success at once whatever delay is asked for, so waits that go through a Sleeper cost a
// test no real time.
class noWait final : public Sleeper {
 public:
  Status Sleep(const Context&, std::chrono::milliseconds) override { return {}; }
};

// A default reply is an empty 200.
struct scriptedReply {
  int status = 200;
  httpx::Headers headers;
  std::string body;
};

// Answers by "METHOD path-without-query"; an unscripted request gets 404.
class fakeBitbucket {
 public:
  // The key is the method, a space and the path. Scripting the same key again replaces the earlier
  // reply, which lets a test change an answer midway; a reply is not used up and serves repeated
  // requests.
  void On(std::string method, std::string path, scriptedReply reply) {
    routes_[method + " " + path] = std::move(reply);
  }
  void OnJSON(std::string method, std::string path, std::string body, int status = 200) {
    On(std::move(method), std::move(path),
       scriptedReply{status, {{"Content-Type", "application/json"}}, std::move(body)});
  }
  // The returned function holds a pointer to this object, which must stay in place for as long as
  // the sender is used.
  bitbucket::Sender Sender() {
    return [this](const Context&, const httpx::Request& r) -> Result<httpx::Response> {
      // Recorded before the route lookup, so a request that ends in the 404 below is listed too.
      requests.push_back(r);
      // Cuts off the origin by its length without comparing it, so the URL must be at least that
      // long. A remainder of /2.0/user?page=2 is looked up as /2.0/user; without a query, find
      // gives npos and the whole remainder is kept.
      std::string target = r.url.substr(std::string("https://api.bitbucket.org").size());
      std::string path = target.substr(0, target.find('?'));
      httpx::Response resp;
      resp.trace.sought = resp.trace.obtained = true;
      auto it = routes_.find(r.method + " " + path);
      if (it == routes_.end()) {
        resp.status = 404;
        resp.headers.Add("Content-Type", "application/json");
        resp.body = R"({"type":"error","error":{"message":"not found"}})";
        return resp;
      }
      resp.status = it->second.status;
      resp.headers = it->second.headers;
      resp.body = it->second.body;
      return resp;
    };
  }
  // The request target (path and query) of each exchange, in order.
  std::vector<std::string> Targets() const {
    // Entries carry the method in front, as in "GET /2.0/user?page=2".
    std::vector<std::string> out;
    for (const auto& r : requests) {
      out.push_back(r.method + " " + r.url.substr(std::string("https://api.bitbucket.org").size()));
    }
    return out;
  }

  std::vector<httpx::Request> requests;

 private:
  std::map<std::string, scriptedReply> routes_;
};

}  // namespace quinda::app::testing
