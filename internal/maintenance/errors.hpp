// The error values of the helper protocol and its machine state files.
//
// Callers compare against these exact values with Error::Is; no detail of the
// underlying fault (short read, JSON syntax, unknown member) is passed on, so
// a peer cannot learn which rule its frame broke.
#pragma once

#include "internal/base/error.hpp"

namespace quinda::maintenance {

// "invalid maintenance request": every frame or record failure on both sides.
const Error& ErrInvalidRequest();

// "maintenance state could not be verified or saved": a state file or folder
// that is not what it should be.
const Error& ErrState();

// "maintenance is already in progress": the helper answered "busy".
const Error& ErrInProgress();

// "this installation cannot be updated automatically": a path is not
// protected, or the installation is not eligible for this update.
const Error& ErrUnsupported();

// "the pinned package or installed payload could not be verified".
const Error& ErrUnverified();

// "maintenance outcome needs reconciliation": what happened cannot be proven.
const Error& ErrNeedsReconciliation();

// "the maintenance operation changed; inspect its status".
const Error& ErrOperationChanged();

}  // namespace quinda::maintenance
