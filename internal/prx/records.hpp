// The pull-request records that the pull-request commands, the agent server
// and the agent review tools share: the pull request as Bitbucket describes
// it, the review snapshot a review read is pinned to, and the review context
// record with its completeness and omission records. Each record lists its
// JSON members in their published order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/json/bind.hpp"
#include "internal/json/value.hpp"

namespace quinda::prx {

inline constexpr const char* kReviewSnapshotSchema = "quinda.review-snapshot.v1";
inline constexpr const char* kReviewContextSchema = "review_context.v1";

struct BranchName {
  std::string name;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("name", &BranchName::name));
  }
};

struct Commit {
  std::string hash;
  static constexpr auto json_fields() { return json::Fields(json::Field("hash", &Commit::hash)); }
};

struct RepositoryRef {
  std::string uuid;
  std::string full_name;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("uuid", &RepositoryRef::uuid),
                        json::Field("full_name", &RepositoryRef::full_name));
  }
};

// One side of a pull request: its branch, head commit and repository.
struct BranchRef {
  BranchName branch;
  Commit commit;
  RepositoryRef repository;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("branch", &BranchRef::branch),
                        json::Field("commit", &BranchRef::commit),
                        json::Field("repository", &BranchRef::repository));
  }
};

struct Participant {
  std::string role;
  bool approved = false;
  std::string state;
  json::Value user;  // copied as Bitbucket sent it
  static constexpr auto json_fields() {
    return json::Fields(
        json::Field("role", &Participant::role), json::Field("approved", &Participant::approved),
        json::Field("state", &Participant::state), json::Field("user", &Participant::user));
  }
};

struct Link {
  std::string href;
  static constexpr auto json_fields() { return json::Fields(json::Field("href", &Link::href)); }
};

// The pull request as the commands publish it; every other member of
// Bitbucket's answer is dropped.
struct PullRequest {
  int64_t id = 0;
  std::string title;
  std::string description;
  std::string state;
  std::string reason;
  BranchRef source;
  BranchRef destination;
  std::vector<Participant> participants;
  std::map<std::string, Link> links;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("id", &PullRequest::id),
                        json::Field("title", &PullRequest::title),
                        json::Field("description", &PullRequest::description),
                        json::Field("state", &PullRequest::state),
                        json::Field("reason", &PullRequest::reason, json::kOmitEmpty),
                        json::Field("source", &PullRequest::source),
                        json::Field("destination", &PullRequest::destination),
                        json::Field("participants", &PullRequest::participants, json::kOmitEmpty),
                        json::Field("links", &PullRequest::links, json::kOmitEmpty));
  }
};

// The repository, pull request and both head commits a review is pinned to.
// Two snapshots are the same only when all five values are equal byte for byte.
struct ReviewSnapshot {
  std::string schema_version = kReviewSnapshotSchema;
  std::string repository_uuid;
  int64_t pull_request_id = 0;
  std::string source_hash;
  std::string destination_hash;
  friend bool operator==(const ReviewSnapshot&, const ReviewSnapshot&) = default;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("schema_version", &ReviewSnapshot::schema_version),
                        json::Field("repository_uuid", &ReviewSnapshot::repository_uuid),
                        json::Field("pull_request_id", &ReviewSnapshot::pull_request_id),
                        json::Field("source_hash", &ReviewSnapshot::source_hash),
                        json::Field("destination_hash", &ReviewSnapshot::destination_hash));
  }
};

// Why part of a review context is missing, and the command line that reads it.
struct Omission {
  std::string type;
  std::string component;
  std::string detail;
  std::vector<std::string> continuation;
  friend bool operator==(const Omission&, const Omission&) = default;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("type", &Omission::type),
                        json::Field("component", &Omission::component),
                        json::Field("detail", &Omission::detail),
                        json::Field("continuation", &Omission::continuation, json::kOmitEmpty));
  }
};

struct Completeness {
  bool complete = false;
  int64_t bytes = 0;
  int64_t items = 0;
  std::vector<Omission> omissions;  // written as [] when empty
  static constexpr auto json_fields() {
    return json::Fields(json::Field("complete", &Completeness::complete),
                        json::Field("bytes", &Completeness::bytes, json::kOmitEmpty),
                        json::Field("items", &Completeness::items, json::kOmitEmpty),
                        json::Field("omissions", &Completeness::omissions));
  }
};

// What a reviewer needs of one pull request, pinned to one snapshot and
// bounded by a byte budget that the diff and the comments share.
struct ReviewContext {
  ReviewSnapshot snapshot;
  std::string revision_check;
  std::string schema_version = kReviewContextSchema;
  std::string repository_uuid;
  int64_t pull_request_id = 0;
  std::string source_hash;
  std::string destination_hash;
  PullRequest metadata;
  std::optional<std::vector<Participant>> participants;  // null when the metadata has none
  std::vector<json::Value> checks;
  std::vector<json::Value> unresolved_tasks;
  std::vector<json::Value> diffstat;
  std::optional<std::vector<std::string>> file_manifest;  // null when empty
  std::string diff;
  std::vector<json::Value> comments;
  std::map<std::string, Completeness> completeness;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("snapshot", &ReviewContext::snapshot),
                        json::Field("revision_check", &ReviewContext::revision_check),
                        json::Field("schema_version", &ReviewContext::schema_version),
                        json::Field("repository_uuid", &ReviewContext::repository_uuid),
                        json::Field("pull_request_id", &ReviewContext::pull_request_id),
                        json::Field("source_hash", &ReviewContext::source_hash),
                        json::Field("destination_hash", &ReviewContext::destination_hash),
                        json::Field("metadata", &ReviewContext::metadata),
                        json::Field("participants", &ReviewContext::participants),
                        json::Field("checks", &ReviewContext::checks),
                        json::Field("unresolved_tasks", &ReviewContext::unresolved_tasks),
                        json::Field("diffstat", &ReviewContext::diffstat),
                        json::Field("file_manifest", &ReviewContext::file_manifest),
                        json::Field("diff", &ReviewContext::diff, json::kOmitEmpty),
                        json::Field("comments", &ReviewContext::comments, json::kOmitEmpty),
                        json::Field("completeness", &ReviewContext::completeness));
  }
};

inline constexpr const char* kReviewSubmissionSchema = "quinda.review-submission.v1";
inline constexpr const char* kReviewReceiptSchema = "quinda.review-receipt.v1";

// Where a finding lies: lines of one side of the pull request's unified diff
// ("source" numbers them as before the change, "destination" as after).
// An end_line of 0 means start_line.
struct Anchor {
  std::string path;
  std::string side;
  int64_t start_line = 0;
  int64_t end_line = 0;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("path", &Anchor::path), json::Field("side", &Anchor::side),
                        json::Field("start_line", &Anchor::start_line),
                        json::Field("end_line", &Anchor::end_line, json::kOmitEmpty));
  }
};

// One inline finding, named in the receipt by its client_id.
struct Finding {
  std::string client_id;
  std::string body;
  Anchor anchor;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("client_id", &Finding::client_id),
                        json::Field("body", &Finding::body),
                        json::Field("anchor", &Finding::anchor));
  }
};

// A whole review prepared in a file: inline findings, a summary comment and
// a decision ("commented", "approved" or "changes_requested").
struct ReviewSubmission {
  std::string schema_version;
  std::string decision;
  std::string summary;
  std::vector<Finding> findings;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("schema_version", &ReviewSubmission::schema_version),
                        json::Field("decision", &ReviewSubmission::decision),
                        json::Field("summary", &ReviewSubmission::summary, json::kOmitEmpty),
                        json::Field("findings", &ReviewSubmission::findings, json::kOmitEmpty));
  }
};

// value with the members of every object, at every depth, in ascending byte
// order of their keys: how values passed through from Bitbucket are written.
json::Value SortedKeys(json::Value value);

}  // namespace quinda::prx
