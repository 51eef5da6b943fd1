// The pipeline records that the pipeline commands and the agent server share:
// a Pipelines run as Bitbucket describes it, its state, and the reference to
// a secret that a run's secured variable is resolved from. Each record lists
// its JSON members in their published order.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "internal/json/bind.hpp"
#include "internal/json/value.hpp"

namespace quinda::pipelinex {

struct StateName {
  std::string name;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("name", &StateName::name));
  }
};

// A run's state; stage and result are always written, with an empty name
// when Bitbucket gave none.
struct State {
  std::string name;
  StateName stage;
  StateName result;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("name", &State::name), json::Field("stage", &State::stage),
                        json::Field("result", &State::result));
  }
};

// A Pipelines run as the commands publish it; every other member of
// Bitbucket's answer is dropped.
struct Pipeline {
  std::string uuid;
  int64_t build_number = 0;
  std::string created_on;
  std::string completed_on;
  State state;
  json::Value target;  // as Bitbucket sent it; null when absent
  std::map<std::string, json::Value> links;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("uuid", &Pipeline::uuid),
                        json::Field("build_number", &Pipeline::build_number),
                        json::Field("created_on", &Pipeline::created_on, json::kOmitEmpty),
                        json::Field("completed_on", &Pipeline::completed_on, json::kOmitEmpty),
                        json::Field("state", &Pipeline::state),
                        json::Field("target", &Pipeline::target, json::kOmitEmpty),
                        json::Field("links", &Pipeline::links, json::kOmitEmpty));
  }
};

// Whether the run is complete: its state name is "COMPLETED" in any letter
// case. Its result is then the state's result name.
bool Completed(const State& state);

// Where a secured variable's value comes from: Source "environment" (the
// variable named by Reference) or "credential_vault" (the keychain item
// "secret:" + Reference). Never written as JSON: it names a secret.
struct SecretReference {
  std::string Name;
  std::string Source;
  std::string Reference;
  friend bool operator==(const SecretReference&, const SecretReference&) = default;
};

}  // namespace quinda::pipelinex
