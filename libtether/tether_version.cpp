#include "tether/export.h"

// Version of the library, for host tools that check what they loaded.
extern "C" TETHER_API const char* tether_version() {
  return TETHER_VERSION;
}
