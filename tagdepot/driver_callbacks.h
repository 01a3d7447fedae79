// The driver description given to the toolkit and its callbacks: client
// writes (WriteTags), device reads (ReadTags, served from the cache) and
// type conversions (ConvertTags). Callbacks run on toolkit threads.
#pragma once

#include "platform/com/variant.h"
#include "platform/lightopc/lightopc.h"
#include "shared/catalog.h"

namespace tagdepot {

// Flags 0x30080, branch separator ".", the callbacks below.
const loDriver& Driver();

// Whether a client's value may be written to a point at all: its type is
// one of I2, I4, R4, R8, UI2, UI4, I8, UI8; a text of at most `intDigits`
// and at most 259 characters; a boolean of 0 or -1. The point must be a bit
// point (`addrType` 0) or have a `dataId` of the type table.
bool WrittenValueAccepted(const MPInfo& point, const VARIANT& value);

// Places a value already converted to the tag's own type into the point:
// the value's bits into `rawValue` by the point's type, or for a text point
// the text into `strValue` (refused when longer than `intDigits` or 259
// characters). False when refused; the point is then unchanged.
bool PlaceWrittenValue(MPInfo& point, const VARIANT& converted);

// A client writes. Items are checked and converted to the tag's type under
// the table mutex; the written points then go to the host's write callback
// with the mutex released, and only when it returns 0 do the tags take the
// values (else the items fail with E_FAIL). An item whose tag is gone fails
// with OPC_E_UNKNOWNITEMID; box-state tags are read-only. Returns 1.
// A client ended: its logged conversion failures are forgotten (its label
// may be reused by the next client).
void ForgetClientLogs(const void* label);

int WriteTags(const loCaller* caller, unsigned count, loTagPair* pairs, VARIANT* values, HRESULT* errors,
              HRESULT* masterError);

}  // namespace tagdepot
