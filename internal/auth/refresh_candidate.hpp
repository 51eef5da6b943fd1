// Refresh candidates: tokens a version 2 refresh received are first stored as
// the login's next generation beside the active one, under a transition
// journal in phase "refresh_received", and become the login's credential only
// after an identity probe proved their account and scopes. Because candidate
// and journal are durable before verification starts, a verification that
// cannot finish now is resumed later without a second token exchange.
#pragma once

#include <string_view>

#include "internal/auth/credential.hpp"
#include "internal/auth/oauth_exchange.hpp"
#include "internal/auth/oauth_identity.hpp"
#include "internal/auth/transition_journal.hpp"
#include "internal/auth/vault.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config_v2.hpp"

namespace quinda::auth {

// The pause between identity probes and the number of probes.
inline constexpr std::chrono::milliseconds kIdentityProbePause{2000};
inline constexpr int kIdentityProbeAttempts = 3;
inline constexpr std::size_t kMaxCandidateScopes = 128;

// The waits and the wall clock of a refresh; null members are the real ones.
struct RefreshTiming {
  Sleeper* sleeper = nullptr;
  const WallClock* clock = nullptr;

  Sleeper& Sleep() const { return sleeper != nullptr ? *sleeper : RealSleeper(); }
  const WallClock& Clock() const { return clock != nullptr ? *clock : SystemWallClock(); }
  int64_t NowUnix() const;
};

// The scope lists of a token answer, each parsed, sorted and checked; the
// plain error "invalid advisory scope metadata" when either cannot be used.
Result<refreshCandidateMetadata> candidateMetadata(const tokenResponse& token);

// Journals the candidate ("refresh_received") and then stages it as the
// generation after stored's, keeping whatever it wrote when staging fails.
Result<CredentialTransition> prepareRefreshCandidate(Vault& vault, std::string_view profile,
                                                     const config::ProfileV2& given,
                                                     const config::ProfileV2& pending,
                                                     const Credential& stored,
                                                     const tokenResponse& token,
                                                     const RefreshTiming& timing = {});

// The probe, repeated while its failure is transient: at most three probes,
// 2 seconds apart. A context that ends during a pause gives its own error.
IdentityOutcome retryIdentityProbe(const Context& ctx, const OAuthIdentityProbe& probe,
                                   std::string_view access_token, std::string_view policy,
                                   const RefreshTiming& timing = {});

// Cancellation, deadline, a probe transport failure or an answer of 429, 500,
// 502, 503 or 504 (the first error record only).
bool transientIdentityFailure(const Error& err);

// "oauth_refresh_verification_failed" (exit 10), or for a transient cause the
// retryable "oauth_refresh_verification_pending" (exit 7).
Error candidateVerificationError(std::string_view profile, const Error& cause);

}  // namespace quinda::auth
