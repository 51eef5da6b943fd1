// `quinda update` on a machine without an official installation: the
// status is read without the helper and no installation is attempted.
#include <gtest/gtest.h>

#include "cmd/quinda/fake_e2e_testing.hpp"

namespace quinda::testbed::e2e {
namespace {

class UpdateFakeE2E : public FakeE2ETest {};

TEST_F(UpdateFakeE2E, StatusAndReconcileWithoutAnOfficialInstallation) {
  RunResult status = Quinda({"update", "--status", "-o", "json"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  json::Value out = ParseOrNull(status.out);
  EXPECT_EQ(At(out, "data.operation_state"), R"("unsupported")");
  EXPECT_EQ(At(out, "data.next_action"), R"("manual_install")");

  // Without a terminal nothing can be approved, so nothing is started.
  RunResult reconcile = Quinda({"update", "--status", "--reconcile", "-o", "json"});
  EXPECT_EQ(reconcile.exit_code, 9) << reconcile.err;
  EXPECT_EQ(At(ParseOrNull(reconcile.err), "code"), R"("update_approval_required")");
  EXPECT_EQ(At(ParseOrNull(reconcile.out), "command"), R"("update")");

  RunResult settings = Quinda({"update", "settings", "--checks", "manual", "-o", "json"});
  EXPECT_EQ(settings.exit_code, 0) << settings.err;
  EXPECT_EQ(At(ParseOrNull(settings.out), "data.checks"), R"("manual")");
  EXPECT_TRUE(bed_->Fake().Requests().empty());
}

}  // namespace
}  // namespace quinda::testbed::e2e
