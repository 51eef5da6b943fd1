// The input records of the agent tools, as the tool registration types them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/json/bind.hpp"
#include "internal/json/value.hpp"

namespace quinda::app {

inline constexpr unsigned kOpt = json::kOmitEmpty;

struct emptyInput {
  static constexpr auto json_fields() { return std::tuple<>(); }
};

struct mcpListInput {
  int64_t page_size = 0;
  std::string cursor, state, status;
  int64_t pull_request_id = 0;
  static constexpr auto json_fields() {
    using I = mcpListInput;
    return json::Fields(
        json::Field("page_size", &I::page_size, kOpt), json::Field("cursor", &I::cursor, kOpt),
        json::Field("state", &I::state, kOpt), json::Field("status", &I::status, kOpt),
        json::Field("pull_request_id", &I::pull_request_id, kOpt));
  }
};

struct prInput {
  int64_t pull_request_id = 0;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("pull_request_id", &prInput::pull_request_id));
  }
  static constexpr auto json_descriptions() {
    return std::array{std::pair<std::string_view, std::string_view>{"pull_request_id",
                                                                    "positive pull request ID"}};
  }
};

struct pipelineInput {
  std::string pipeline;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("pipeline", &pipelineInput::pipeline));
  }
};

struct pipelineLogInput {
  std::string pipeline, step_uuid;
  int64_t offset = 0, limit = 0;
  static constexpr auto json_fields() {
    using I = pipelineLogInput;
    return json::Fields(json::Field("pipeline", &I::pipeline),
                        json::Field("step_uuid", &I::step_uuid), json::Field("offset", &I::offset),
                        json::Field("limit", &I::limit));
  }
};

struct pipelineStepsInput {
  std::string pipeline, pipeline_uuid, cursor;
  int64_t page_size = 0;
  static constexpr auto json_fields() {
    using I = pipelineStepsInput;
    return json::Fields(json::Field("pipeline", &I::pipeline, kOpt),
                        json::Field("pipeline_uuid", &I::pipeline_uuid, kOpt),
                        json::Field("page_size", &I::page_size, kOpt),
                        json::Field("cursor", &I::cursor, kOpt));
  }
};

struct prCreateInput {
  std::string title, source, destination;
  std::optional<std::string> description;
  static constexpr auto json_fields() {
    using I = prCreateInput;
    return json::Fields(json::Field("title", &I::title), json::Field("source", &I::source),
                        json::Field("destination", &I::destination),
                        json::Field("description", &I::description, kOpt));
  }
};

struct prEditInput {
  int64_t pull_request_id = 0;
  std::optional<std::string> title, destination, description;
  static constexpr auto json_fields() {
    using I = prEditInput;
    return json::Fields(json::Field("pull_request_id", &I::pull_request_id),
                        json::Field("title", &I::title, kOpt),
                        json::Field("destination", &I::destination, kOpt),
                        json::Field("description", &I::description, kOpt));
  }
};

struct resourceAuthoringInput {
  int64_t pull_request_id = 0;
  std::string body;
  int64_t parent_comment_id = 0, comment_id = 0, task_id = 0;
  static constexpr auto json_fields() {
    using I = resourceAuthoringInput;
    return json::Fields(
        json::Field("pull_request_id", &I::pull_request_id), json::Field("body", &I::body),
        json::Field("parent_comment_id", &I::parent_comment_id, kOpt),
        json::Field("comment_id", &I::comment_id, kOpt), json::Field("task_id", &I::task_id, kOpt));
  }
};

struct commentCreateInput {
  int64_t pull_request_id = 0;
  std::string body;
  static constexpr auto json_fields() {
    using I = commentCreateInput;
    return json::Fields(json::Field("pull_request_id", &I::pull_request_id),
                        json::Field("body", &I::body));
  }
};

struct reviewSubmitInput {
  int64_t pull_request_id = 0;
  std::string expected_head;
  json::Value submission;  // the review submission record of the review commands
  static constexpr auto json_fields() {
    using I = reviewSubmitInput;
    return json::Fields(json::Field("pull_request_id", &I::pull_request_id),
                        json::Field("expected_head", &I::expected_head),
                        json::Field("submission", &I::submission));
  }
};

struct mergeInput {
  int64_t pull_request_id = 0;
  std::string expected_source_head, expected_destination_head;
  static constexpr auto json_fields() {
    using I = mergeInput;
    return json::Fields(json::Field("pull_request_id", &I::pull_request_id),
                        json::Field("expected_source_head", &I::expected_source_head),
                        json::Field("expected_destination_head", &I::expected_destination_head));
  }
};

struct secretRefInput {
  std::string name, source, reference;
  static constexpr auto json_fields() {
    using I = secretRefInput;
    return json::Fields(json::Field("name", &I::name), json::Field("source", &I::source),
                        json::Field("reference", &I::reference));
  }
};

struct pipelineRunInput {
  std::string target_type, ref, selector;
  std::vector<secretRefInput> secrets;
  static constexpr auto json_fields() {
    using I = pipelineRunInput;
    return json::Fields(json::Field("target_type", &I::target_type), json::Field("ref", &I::ref),
                        json::Field("selector", &I::selector, kOpt),
                        json::Field("secrets", &I::secrets, kOpt));
  }
};

// Discovery inputs of version 2 connections.
struct workspaceListInput {
  int64_t page_size = 0;
  std::string cursor;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("page_size", &workspaceListInput::page_size, kOpt),
                        json::Field("cursor", &workspaceListInput::cursor, kOpt));
  }
};
struct repositoryListInput {
  std::string workspace;
  int64_t page_size = 0;
  std::string cursor;
  static constexpr auto json_fields() {
    using I = repositoryListInput;
    return json::Fields(json::Field("workspace", &I::workspace),
                        json::Field("page_size", &I::page_size, kOpt),
                        json::Field("cursor", &I::cursor, kOpt));
  }
};
struct repositoryGetInput {
  std::string repository;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("repository", &repositoryGetInput::repository, kOpt));
  }
};

}  // namespace quinda::app
