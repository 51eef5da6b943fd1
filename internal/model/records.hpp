// Records shared by every command result: the command context, the result
// and error envelopes, the page record, mutation receipts and recovery
// actions. Each ToJSON writes the record's keys in their published order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/json/value.hpp"

namespace quinda::model {

inline constexpr const char* kEnvelopeSchema = "quinda.v1";
inline constexpr const char* kJSONLinesSchema = "quinda.jsonl.v1";
inline constexpr const char* kErrorSchema = "quinda.error.v1";

// A suggested follow-up command: a code such as "reauthorize" and the
// argument vector to run. Both keys are always written.
struct RecoveryAction {
  std::string code;
  std::vector<std::string> argv;
  friend bool operator==(const RecoveryAction&, const RecoveryAction&) = default;
};

// The way on when no login is saved at all: sign in.
inline RecoveryAction SignInAction() {
  return {"sign_in", {"quinda", "login"}};
}

// The code of the way on when Bitbucket refused a saved token (HTTP 401): the
// sign-in that replaces the token under the login's own name.
inline constexpr const char* kReplaceTokenAction = "replace_token";

// The resolved command context. sources maps "profile", "repository" and
// "repository_uuid" to where each came from; it is always written, sorted.
struct Context {
  std::string profile;
  std::string repository;
  std::string repository_uuid;
  std::map<std::string, std::string> sources;
  friend bool operator==(const Context&, const Context&) = default;
};

// Paging facts of a list result; has_more is always written, the others only
// when not empty or zero.
struct Page {
  bool has_more = false;
  std::string next_cursor;
  int64_t pages = 0;
  int64_t items = 0;
  int64_t bytes = 0;
  friend bool operator==(const Page&, const Page&) = default;
};

// The result envelope of every data command.
struct Envelope {
  std::string schema_version = kEnvelopeSchema;
  std::string command;
  Context context;
  json::Value data;  // null when the command has no record
  std::optional<Page> page;
  std::vector<std::string> warnings;  // written as [] when empty
};

// The public form of an error record; exit code and cause never appear.
struct ErrorEnvelope {
  std::string schema_version = kErrorSchema;
  std::string code;
  std::string message;
  int http_status = 0;
  std::optional<json::Value> upstream;
  bool retryable = false;
  std::string outcome;
  std::string trace_id;
  std::vector<std::string> reconciliation;
  std::vector<RecoveryAction> actions;
};

// What a mutation did; every member but outcome is left out when empty.
struct MutationReceipt {
  std::string outcome;
  std::vector<json::Value> remote_ids;
  std::vector<std::string> completed;
  std::vector<std::string> pending;
  std::vector<std::string> reconciliation;
};

json::Value ToJSON(const RecoveryAction& a);
json::Value ToJSON(const Context& c);
json::Value ToJSON(const Page& p);
json::Value ToJSON(const Envelope& e);
json::Value ToJSON(Envelope&& e);  // moves the data into the envelope's JSON
json::Value ToJSON(const ErrorEnvelope& e);
json::Value ToJSON(const MutationReceipt& r);

// A list of texts as a JSON array.
json::Value StringList(const std::vector<std::string>& items);

}  // namespace quinda::model
