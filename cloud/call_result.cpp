/*
 * Maps each CLOUD_CALL_RESULTS code to its text; any other code gives the fallback.
 */
#include "cloud/call_result.h"

namespace cloud {

const char* CallResultText(int result) {
  switch (result) {
#define CLOUD_X(value, name, text) \
  case value:                      \
    return text;
    CLOUD_CALL_RESULTS(CLOUD_X)
#undef CLOUD_X
  }
  return "unknown result";
}

}  // namespace cloud
