// The fetched catalogue as JSON, keyed by the records' own field names.
#pragma once

#include <string>

#include "shared/catalog.h"

namespace cloud_fetch {

// {"boxes": [{"boxId", "boxName", "state", "groups": [{"groupId",
// "groupName", "points": [{"monitorId", "monitorName", "dataId", "addrType",
// "roleType", "intDigits", "fracDigits", "state", "rawValue", "value",
// "strValue"}]}]}]}. "rawValue" is the 8 bytes as a little-endian hex
// number ("0x..."), "value" the value it holds read by the data type code
// (an integer, a float or, for code 1000, the text).
std::string CatalogToJson(const BoxInfoList& catalogue, bool pretty);

}  // namespace cloud_fetch
