// A test-only program: one GET of https://api.bitbucket.org/2.0/user with the
// transport's production settings (proxy and CA bundle from the environment).
// With --token-from-stdin it reads a bearer token from standard input.
//
// Prints the status line "HTTP <status>" and the body to standard output. Exit
// codes: 0 for a 2xx answer, 1 for another status, 3 for a failure that sent
// nothing, 4 for a failure after which the request may have been sent.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "internal/base/context.hpp"
#include "internal/httpx/client.hpp"

int main(int argc, char** argv) {
  using namespace quinda;
  httpx::Request req;
  req.url = "https://api.bitbucket.org/2.0/user";
  req.headers.Add("Accept", "application/json");
  req.headers.Add("User-Agent", "quinda-testbed/0");
  req.timeout = std::chrono::seconds(20);
  if (argc > 1 && std::string(argv[1]) == "--token-from-stdin") {
    std::string token((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    req.headers.Add("Authorization", "Bearer " + token);
  }
  httpx::Client client;
  auto resp = client.Do(Context::Background(), req);
  if (!resp) {
    std::fprintf(stderr, "error: %s\n", resp.error().Message().c_str());
    return httpx::NotSent(resp.error()) ? 3 : 4;
  }
  std::printf("HTTP %d\n%s", resp->status, resp->body.c_str());
  return resp->status >= 200 && resp->status < 300 ? 0 : 1;
}
