/*
 * Plays the server for a client under test. Scripting calls fill a route table, the closure from
 * Sender() passes each request to answer(), which records it, runs the hook and picks a route, and
 * Verify() reports the routes left unused. One mutex guards the tables, the hook and the request
 * list; it is not recursive, so a method holding it must not call another that locks.
 */
#include "tests/support/fake_sender.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace quinda::testsupport {

namespace {

constexpr std::string_view kOrigin = "https://api.bitbucket.org";

// The origin-relative target of a request URL (path and query).
std::string targetOf(const std::string& url) {
  // Only a leading origin is cut off; a URL for another host stays whole and so cannot match a
  // route scripted as a path.
  if (url.rfind(kOrigin, 0) == 0) return url.substr(kOrigin.size());
  return url;
}

std::string withoutQuery(const std::string& target) {
  // Without a '?', find gives npos and substr keeps the whole target.
  return target.substr(0, target.find('?'));
}

std::string describe(const httpx::Request& r) {
  std::string out = r.method + " " + r.url;
  for (const auto& f : r.headers.Fields()) {
    // Keeps the credential out of the failure output.
    if (f.first == "Authorization") continue;
    out += "\n  " + f.first + ": " + f.second;
  }
  if (!r.body.empty()) out += "\n  body: " + r.body;
  return out;
}

}  // namespace

Answer JSONAnswer(std::string body, int status) {
  return Answer{status, {{"Content-Type", "application/json"}}, std::move(body), {}};
}

Answer TransportError(Error error) {
  Answer a;
  a.error = std::move(error);
  return a;
}

FakeSender::~FakeSender() {
  if (!verified_) Verify();
}

void FakeSender::script(const std::string& method, const std::string& target,
                        std::vector<Answer> answers, bool sequence, bool optional) {
  std::lock_guard l(mu_);
  // An existing entry is reused, so uses carries over: after one call, a newly scripted sequence
  // of three goes on with its second answer.
  route& r = routes_[method + " " + target];
  r.answers = std::move(answers);
  r.sequence = sequence;
  r.optional = optional;
}

void FakeSender::On(const std::string& method, const std::string& target, Answer answer) {
  script(method, target, {std::move(answer)}, false, false);
}

void FakeSender::OnJSON(const std::string& method, const std::string& target, std::string body,
                        int status) {
  On(method, target, JSONAnswer(std::move(body), status));
}

void FakeSender::OnSequence(const std::string& method, const std::string& target,
                            std::vector<Answer> answers) {
  script(method, target, std::move(answers), true, false);
}

void FakeSender::Allow(const std::string& method, const std::string& target, Answer answer) {
  script(method, target, {std::move(answer)}, false, true);
}

void FakeSender::AllowJSON(const std::string& method, const std::string& target, std::string body,
                           int status) {
  Allow(method, target, JSONAnswer(std::move(body), status));
}

void FakeSender::Never(const std::string& method, const std::string& path) {
  std::lock_guard l(mu_);
  // Kept apart from routes_, so a Never mark neither needs a route nor is reported as unused by
  // Verify.
  never_[method + " " + path] = true;
}

void FakeSender::Before(std::function<void(const httpx::Request&)> hook) {
  std::lock_guard l(mu_);
  before_ = std::move(hook);
}

bitbucket::Sender FakeSender::Sender() {
  return [this](const Context&, const httpx::Request& r) { return answer(r); };
}

Result<httpx::Response> FakeSender::answer(const httpx::Request& r) {
  std::function<void(const httpx::Request&)> hook;
  {
    std::lock_guard l(mu_);
    requests_.push_back(r);
    // Copied so it can run after the lock is released; a hook that scripts the fake takes mu_
    // itself and would deadlock otherwise.
    hook = before_;
  }
  if (hook) hook(r);

  const std::string target = targetOf(r.url);
  const std::string path = withoutQuery(target);
  httpx::Response resp;
  resp.trace.sought = resp.trace.obtained = true;
  // Locked again only after the hook, so routes the hook scripts already apply to this request.
  std::lock_guard l(mu_);
  const bool never = never_.count(r.method + " " + path) != 0;
  // Does not return here: the lookup goes on, and without a route the request gets the 404 below
  // but no second failure.
  if (never) ADD_FAILURE() << "a request that must never be sent was sent:\n" << describe(r);
  auto it = routes_.find(r.method + " " + target);
  if (it == routes_.end()) it = routes_.find(r.method + " " + path);
  if (it == routes_.end()) {
    if (!never) ADD_FAILURE() << "unexpected request (no route scripted):\n" << describe(r);
    resp.status = 404;
    resp.headers.Add("Content-Type", "application/json");
    resp.body = R"({"type":"error","error":{"message":"not found"}})";
    return resp;
  }
  route& rt = it->second;
  // Counted before the check, so calls past the end of a sequence count as well. With three
  // answers, calls 0 to 2 are served and call 3 is reported as request 4.
  const int call = rt.uses++;
  if (rt.sequence && call >= static_cast<int>(rt.answers.size())) {
    ADD_FAILURE() << "request " << call + 1 << " of " << it->first << " past its "
                  << rt.answers.size() << " scripted answers:\n"
                  << describe(r);
    resp.status = 500;
    return resp;
  }
  // Index 0 exists for a route that is not a sequence, because On and Allow each pass exactly one
  // answer.
  const Answer& a = rt.answers[rt.sequence ? call : 0];
  if (a.error) return Fail(a.error);
  resp.status = a.status;
  resp.headers = a.headers;
  resp.body = a.body;
  return resp;
}

void FakeSender::Verify() {
  std::lock_guard l(mu_);
  // Read only by the destructor, so an explicit Verify keeps the same failures from being reported
  // again there.
  verified_ = true;
  for (auto& [key, r] : routes_) {
    if (r.optional) continue;
    if (r.uses == 0) {
      ADD_FAILURE() << "scripted route never used: " << key;
    } else if (r.sequence && r.uses < static_cast<int>(r.answers.size())) {
      ADD_FAILURE() << "route " << key << " used " << r.uses << " of its " << r.answers.size()
                    << " scripted answers";
    }
  }
}

int FakeSender::Uses(const std::string& method, const std::string& target) const {
  std::lock_guard l(mu_);
  auto it = routes_.find(method + " " + target);
  // Looks up the exact key: a request with a query that was served by the path route counts under
  // the path.
  return it == routes_.end() ? 0 : it->second.uses;
}

std::vector<httpx::Request> FakeSender::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

std::vector<std::string> FakeSender::Targets() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& r : requests_) out.push_back(r.method + " " + targetOf(r.url));
  return out;
}

std::vector<std::string> FakeSender::Seen() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& r : requests_) out.push_back(r.method + " " + withoutQuery(targetOf(r.url)));
  return out;
}

}  // namespace quinda::testsupport
