/*
 * Tests the functions that need no session: variable parsing, the preview text and the YAML file
 * read. Failures are compared whole, as code, message and number, so a changed wording breaks a
 * test. No request is sent; the one outside resource is a file in a temporary directory.
 */
#include "internal/app/pipeline/start.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/error_record.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::app {
namespace {

using testsupport::Failure;
using testsupport::FailureOf;

// Gives NAME=value texts, so a test can compare order, values and the secured mark in one
// expectation.
std::vector<std::string> Flat(const std::vector<runVariable>& vars) {
  std::vector<std::string> out;
  for (const auto& v : vars) out.push_back(v.key + "=" + v.value + (v.secured ? " (secured)" : ""));
  return out;
}

TEST(RunVariables, PlainSortedByNameInTheOrderGiven) {
  // A is given twice around B to show the grouping, and C=x=y shows that only the first sign
  // splits.
  auto vars = plainRunVariables({"A=1", "B=", "A=2", "C=x=y"});
  ASSERT_TRUE(vars);
  EXPECT_THAT(Flat(*vars), ::testing::ElementsAre("A=1", "A=2", "B=", "C=x=y"));
  for (const char* bad : {"A", "=1"}) {
    auto v = plainRunVariables({bad});
    EXPECT_EQ(FailureOf(v ? Error() : v.error()),
              (Failure{"invalid_parameter", "parameter: expected name=value", 2}));
  }
}

TEST(RunVariables, SecretReferences) {
  auto refs = parseSecretRefs({"A=b=c", "T=X"}, "environment");
  ASSERT_TRUE(refs);
  EXPECT_EQ((*refs)[0], (pipelinex::SecretReference{"A", "environment", "b=c"}));
  EXPECT_EQ((*refs)[1], (pipelinex::SecretReference{"T", "environment", "X"}));
  for (const char* bad : {"TOKEN=", "=X", "NOEQUALS"}) {
    auto r = parseSecretRefs({bad}, "credential_vault");
    EXPECT_EQ(FailureOf(r ? Error() : r.error()),
              (Failure{"invalid_secured-variable", "secured-variable: expected NAME=REFERENCE", 2}))
        << bad;
  }
}

TEST(RunPreview, NamesVariablesButNeverValues) {
  model::Context c{"work", "ws/repo", "{r}", {}};
  runTargetSpec spec;
  // The line feed and spaces must collapse to one space, or the target would spill onto a second
  // line of the preview.
  spec.branch = "main\n  x";
  spec.custom = "deploy";
  const std::string preview =
      pipelineRunPreview(c, pipelineRunTarget(spec), {{"A", "plain-value", false}},
                         {{"T", "environment", "SECRET_VAR"}}, false);
  EXPECT_EQ(preview,
            "Start a Pipeline\nLogin: work\nRepository: ws/repo\nRepository ID: {r}\n"
            "Target: branch main x \xc2\xb7 custom deploy\nYAML on demand: false\n"
            "Variable: A (plain, value hidden)\n"
            "Variable: T (secured, resolved only after confirmation)\n");
}

TEST(RunYAML, AtMost32MiBOfARegularFile) {
  testsupport::TempDir dir("pipeline-yaml");
  const std::string file = dir.Sub("p.yml");
  {
    // 33554432 is 32 * 1024 * 1024, the largest size accepted.
    std::ofstream out(file, std::ios::binary);
    out << std::string(33554432, 'y');
  }
  auto exact = readPipelineYAML(file);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 33554432u);
  {
    // Appending one byte gives 33554433, the smallest size refused.
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << 'y';
  }
  auto over = readPipelineYAML(file);
  EXPECT_EQ(FailureOf(over ? Error() : over.error()),
            (Failure{"invalid_yaml", "yaml: could not read YAML within the 32 MiB limit", 2}));
  auto none = readPipelineYAML("");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

}  // namespace
}  // namespace quinda::app
