// A tag's published value record (loTagValue) made from and updated by
// monitoring-point records. Not thread-safe: callers hold the table mutex.
#pragma once

#include "platform/com/variant.h"
#include "platform/lightopc/lightopc.h"
#include "shared/catalog.h"
#include "tagdepot/point_value.h"

namespace tagdepot {

// The VARIANT type of a point type (VT_EMPTY for Empty).
VARTYPE VarTypeOf(PointType type);

// Fills `record` (whose value must be cleared or fresh) from a point: the
// value typed by PointTypeOf, error S_OK, quality by `state`. A point of an
// unknown type gets VT_EMPTY and quality 0, and the result is false. The
// timestamp and tag id are left as they are.
bool MakeTagValue(const MPInfo& point, loTagValue& record);

// A value update: takes the value bits of `update` as its own `addrType` and
// `dataId` choose them, keeping the record's VARIANT type. When the update's
// type is unknown or differs from the record's (the tag would be left
// ill-formed, e.g. a text tag holding number bits), the value stays, the
// quality becomes 0 and the result is false. Otherwise error S_OK, quality
// by the update's `state`, true.
bool SetFlagValueForType(loTagValue& record, const MPInfo& update);

}  // namespace tagdepot
