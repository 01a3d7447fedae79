// The catalogue fetch as the client did it before its replies were read with
// simdjson: one connection per request, every reply parsed with cJSON, keys
// looked up one by one, texts decoded into a wide string first. The fetch
// must build exactly the catalogue this builds.
#pragma once

#include <string>

#include "session/login_session.h"
#include "shared/catalog.h"

namespace cloud_test {

// Fills `catalogue` as GetAllRealDataForUser does (without its log lines);
// returns 0, 1 or -1 as it does.
int ReferenceFetch(const LoginSession& session, BoxInfoList& catalogue);

// Empty when both catalogues hold the same boxes, groups and points in the
// same order with every field equal; otherwise names the first difference.
std::string CatalogueDifference(const BoxInfoList& expected, const BoxInfoList& actual);

}  // namespace cloud_test
