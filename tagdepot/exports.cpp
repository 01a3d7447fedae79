// The library's exported C interface. Filled in by the OPC server work; the
// target exists so the build and packaging are in place from the start.
#include "cbl/process_log.h"
