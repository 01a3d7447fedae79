// GetAllRealDataForUser: the full fetch of the catalogue after a login.
#pragma once

#include "session/login_session.h"
#include "shared/catalog.h"

namespace cloud {

// Fills `catalogue` with the user's boxes (user types 1 and 3; type 2 gets
// one synthetic box, boxId -1, "Default"), then per box its groups, per group
// the point configurations and then their values, one request after another
// on the caller's thread. Returns 0 once the boxes are known (a failing
// group, configuration or value step is only logged), 1 when the box list
// failed, -1 for an unknown user type. Nothing stored is rolled back.
// Blocks for the whole exchange; logs every step through cbl::WriteLog.
int GetAllRealDataForUser(const LoginSession& session, BoxInfoList& catalogue);

}  // namespace cloud
