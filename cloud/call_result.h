// The results of the platform's API calls and of their reply parsers.
#pragma once

namespace cloud {

#define CLOUD_CALL_RESULTS(X)                              \
  X(0, CALL_OK, "success")                                 \
  X(1, CALL_NO_REPLY, "no reply")                          \
  X(2, CALL_MALFORMED, "reply malformed or a key missing") \
  X(3, CALL_CODE_NOT_200, "reply code not 200")            \
  X(-1, CALL_UNKNOWN_USER_TYPE, "unknown user type, nothing was sent")

enum CallResult : int {
#define CLOUD_X(value, name, text) name = value,
  CLOUD_CALL_RESULTS(CLOUD_X)
#undef CLOUD_X
};

// Short description of a call result, for logs and test failures.
const char* CallResultText(int result);

}  // namespace cloud
