// An in-process Bitbucket behind the client's sending seam (bitbucket::Sender).
// It answers only what a test scripted: a request no route matches fails the
// test with the request printed, a route never used fails the test when the
// fake goes away (or at Verify), and a request marked Never fails it when sent.
// Every request is recorded in order. Safe to use from several threads.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/bitbucket/transport.hpp"
#include "internal/httpx/headers.hpp"
#include "internal/httpx/request.hpp"

namespace quinda::testsupport {

// One scripted answer: a response, or a transport failure when error is set.
struct Answer {
  int status = 200;
  httpx::Headers headers;
  std::string body;
  Error error;
};

// A JSON answer (Content-Type application/json).
Answer JSONAnswer(std::string body, int status = 200);
// A transport failure: the sender returns the error instead of a response.
Answer TransportError(Error error);

class FakeSender {
 public:
  FakeSender() = default;
  FakeSender(const FakeSender&) = delete;
  FakeSender& operator=(const FakeSender&) = delete;
  // Checks the routes (as Verify) unless Verify already ran.
  ~FakeSender();

  // Scripts method and target. A target with "?" matches that exact path and
  // query; one without matches the path with any query (an exact target wins).
  // One answer serves every call; a sequence serves one call each, in order,
  // and a call past its end fails the test. Scripting a route again replaces
  // its answers and keeps its count of uses.
  void On(const std::string& method, const std::string& target, Answer answer);
  void OnJSON(const std::string& method, const std::string& target, std::string body,
              int status = 200);
  void OnSequence(const std::string& method, const std::string& target,
                  std::vector<Answer> answers);
  // Like On, but the route may go unused: the answers of a fixture's world
  // that its tests reach or not (as gmock's ON_CALL beside EXPECT_CALL).
  // Scripting it again with On makes it a route that must be used.
  void Allow(const std::string& method, const std::string& target, Answer answer);
  void AllowJSON(const std::string& method, const std::string& target, std::string body,
                 int status = 200);
  // A request of method to path (any query) fails the test when sent.
  void Never(const std::string& method, const std::string& path);
  // Runs before each answer, outside the fake's lock (a test may change the
  // world there, or script the fake again).
  void Before(std::function<void(const httpx::Request&)> hook);

  // The seam for bitbucket::ClientOptions::send; the fake must outlive it.
  bitbucket::Sender Sender();

  // Fails the test for each scripted route that was never used, once.
  void Verify();
  // Calls of the route scripted as method and target.
  int Uses(const std::string& method, const std::string& target) const;

  // Every request, in order.
  std::vector<httpx::Request> Requests() const;
  // "METHOD /path?query" of every request, in order.
  std::vector<std::string> Targets() const;
  // "METHOD /path" of every request (query dropped), in order.
  std::vector<std::string> Seen() const;

 private:
  struct route {
    std::vector<Answer> answers;
    bool sequence = false;
    bool optional = false;
    int uses = 0;
  };
  void script(const std::string& method, const std::string& target, std::vector<Answer> answers,
              bool sequence, bool optional);
  Result<httpx::Response> answer(const httpx::Request& r);

  mutable std::mutex mu_;
  std::map<std::string, route> routes_;  // by "METHOD target"
  std::map<std::string, bool> never_;    // by "METHOD path"
  std::function<void(const httpx::Request&)> before_;
  std::vector<httpx::Request> requests_;
  bool verified_ = false;
};

}  // namespace quinda::testsupport
