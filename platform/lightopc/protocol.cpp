/*
 * Translates the data of OPC client operations to and from JSON: server status, browse elements,
 * namespace changes, item ids, item results, handle and error arrays, and item states. Each Encode
 * function builds a new cJSON tree from the structs in opc_client.h, and the caller owns it. Each
 * Decode function checks every field's presence, type and range. On the first bad field it writes
 * a message to *error and returns E_INVALIDARG, or the failure from VariantFromJson. Arrays are
 * capped at kMaxItems by GetArray and texts by a character limit, so input sizes stay bounded.
 */
#include "platform/lightopc/protocol.h"

#include <cmath>
#include <cstring>

#include "platform/com/variant_json.h"

namespace platform::lightopc::protocol {
namespace {

// Lets decoders set the message and return the failure in one statement.
HRESULT Invalid(std::string* error, std::string text) {
  *error = std::move(text);
  return E_INVALIDARG;
}

// The limit is checked after conversion, so it counts wide characters, not UTF-8 bytes; *out stays
// untouched on failure.
bool GetText(const cJSON* object, const char* name, size_t maxChars, std::wstring* out, std::string* error) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  if (!cJSON_IsString(item)) {
    *error = std::string("\"") + name + "\" must be a string";
    return false;
  }
  std::wstring text = platform::com::Utf8ToWide(std::string(item->valuestring));
  if (text.size() > maxChars) {
    *error = std::string("\"") + name + "\" is too long";
    return false;
  }
  *out = std::move(text);
  return true;
}

// Sets no message; callers supply their own.
bool GetTime(const cJSON* object, const char* name, FILETIME* out) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(item) && platform::com::FileTimeFromText(item->valuestring, out);
}

// The negated range test also rejects NaN. Fractions and out-of-range values fail too, e.g. 3.5,
// -1 and 4294967296.
bool AsDword(const cJSON* item, DWORD* value) {
  if (!cJSON_IsNumber(item)) return false;
  double v = item->valuedouble;
  if (!(v >= 0 && v <= 4294967295.0) || v != std::trunc(v)) return false;
  *value = static_cast<DWORD>(v);
  return true;
}

// Same checks as AsDword over the signed 32-bit range, which is the range decoders accept for
// codes.
bool AsHresult(const cJSON* item, HRESULT* value) {
  if (!cJSON_IsNumber(item)) return false;
  double v = item->valuedouble;
  if (!(v >= -2147483648.0 && v <= 2147483647.0) || v != std::trunc(v)) return false;
  *value = static_cast<HRESULT>(v);
  return true;
}

}  // namespace

// Returns null, with a message, for a missing or non-array member or one with more than kMaxItems
// elements.
const cJSON* GetArray(const cJSON* object, const char* name, std::string* error) {
  const cJSON* array = cJSON_GetObjectItemCaseSensitive(object, name);
  if (!cJSON_IsArray(array)) {
    *error = std::string("\"") + name + "\" must be an array";
    return nullptr;
  }
  if (static_cast<size_t>(cJSON_GetArraySize(array)) > kMaxItems) {
    *error = std::string("\"") + name + "\" has too many elements";
    return nullptr;
  }
  return array;
}

bool GetDword(const cJSON* object, const char* name, DWORD* value, std::string* error) {
  if (AsDword(cJSON_GetObjectItemCaseSensitive(object, name), value)) return true;
  *error = std::string("\"") + name + "\" must be a number from 0 to 4294967295";
  return false;
}

// Times go out as text from FileTimeToText, and the version as an array of three integers.
cJSON* EncodeStatus(const OpcServerStatus& status) {
  cJSON* json = cJSON_CreateObject();
  cJSON_AddNumberToObject(json, "state", status.serverState);
  cJSON_AddNumberToObject(json, "tagCount", status.tagCount);
  cJSON_AddNumberToObject(json, "groupCount", status.groupCount);
  cJSON_AddStringToObject(json, "vendor", platform::com::WideToUtf8(status.vendorName).c_str());
  const int version[] = {status.versionMajor, status.versionMinor, status.buildNumber};
  cJSON_AddItemToObject(json, "version", cJSON_CreateIntArray(version, 3));
  cJSON_AddStringToObject(json, "startTime", platform::com::FileTimeToText(status.startTime).c_str());
  cJSON_AddStringToObject(json, "currentTime", platform::com::FileTimeToText(status.currentTime).c_str());
  cJSON_AddStringToObject(json, "lastUpdateTime", platform::com::FileTimeToText(status.lastUpdateTime).c_str());
  return json;
}

// On failure *status may be partly written: the vendor name and times are stored as they are read,
// the rest only after every check passes.
HRESULT DecodeStatus(const cJSON* json, OpcServerStatus* status, std::string* error) {
  DWORD state, tags, groups;
  if (!GetDword(json, "state", &state, error) || !GetDword(json, "tagCount", &tags, error) ||
      !GetDword(json, "groupCount", &groups, error) || !GetText(json, "vendor", 1024, &status->vendorName, error)) {
    return E_INVALIDARG;
  }
  const cJSON* version = cJSON_GetObjectItemCaseSensitive(json, "version");
  DWORD parts[3];
  // Exactly three parts, each at most 0xFFFF because each is stored in a WORD.
  if (!cJSON_IsArray(version) || cJSON_GetArraySize(version) != 3) return Invalid(error, "bad \"version\"");
  for (int i = 0; i < 3; ++i) {
    if (!AsDword(cJSON_GetArrayItem(version, i), &parts[i]) || parts[i] > 0xFFFF) {
      return Invalid(error, "bad \"version\"");
    }
  }
  if (!GetTime(json, "startTime", &status->startTime) || !GetTime(json, "currentTime", &status->currentTime) ||
      !GetTime(json, "lastUpdateTime", &status->lastUpdateTime)) {
    // GetTime sets no message, so one is set here.
    return Invalid(error, "bad time in status");
  }
  status->serverState = static_cast<int>(state);
  status->tagCount = tags;
  status->groupCount = groups;
  status->versionMajor = static_cast<WORD>(parts[0]);
  status->versionMinor = static_cast<WORD>(parts[1]);
  status->buildNumber = static_cast<WORD>(parts[2]);
  return S_OK;
}

const char* BrowseKindName(OpcBrowseKind kind) {
  switch (kind) {
    case OpcBrowseKind::kBranches:
      return "branches";
    case OpcBrowseKind::kLeaves:
      return "leaves";
    case OpcBrowseKind::kFlat:
      return "flat";
  }
  // A value outside the three enumerators also encodes as "flat".
  return "flat";
}

// A null or unknown name returns false and leaves *kind as it was.
bool BrowseKindFromName(const char* name, OpcBrowseKind* kind) {
  for (OpcBrowseKind k : {OpcBrowseKind::kBranches, OpcBrowseKind::kLeaves, OpcBrowseKind::kFlat}) {
    if (name != nullptr && std::strcmp(name, BrowseKindName(k)) == 0) {
      *kind = k;
      return true;
    }
  }
  return false;
}

cJSON* EncodeElements(const std::vector<OpcBrowseElement>& elements) {
  cJSON* array = cJSON_CreateArray();
  for (const OpcBrowseElement& element : elements) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "name", platform::com::WideToUtf8(element.name).c_str());
    cJSON_AddStringToObject(item, "itemId", platform::com::WideToUtf8(element.itemId).c_str());
    cJSON_AddBoolToObject(item, "branch", element.isBranch);
    cJSON_AddItemToArray(array, item);
  }
  return array;
}

// The output is cleared first; on failure it keeps the elements decoded before the bad one.
HRESULT DecodeElements(const cJSON* json, std::vector<OpcBrowseElement>* elements, std::string* error) {
  const cJSON* array = GetArray(json, "elements", error);
  if (array == nullptr) return E_INVALIDARG;
  elements->clear();
  const cJSON* item;
  cJSON_ArrayForEach(item, array) {
    OpcBrowseElement element;
    if (!GetText(item, "name", kMaxItemIdChars, &element.name, error) ||
        !GetText(item, "itemId", kMaxItemIdChars, &element.itemId, error)) {
      return E_INVALIDARG;
    }
    // A missing or non-true "branch" reads as a leaf.
    element.isBranch = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "branch"));
    elements->push_back(std::move(element));
  }
  return S_OK;
}

// Splits one change into bodies of at most perEvent entries, with added, removed and renamed
// counted together. Example: perEvent 2, three added and one removed give body 1 with added [a, b]
// and body 2 with added [c] and removed [d]. An empty change gives no bodies, and perEvent 0 acts
// as 1.
std::vector<cJSON*> EncodeNamespace(const OpcNamespaceChange& change, size_t perEvent) {
  const auto text = [](const std::wstring& id) { return cJSON_CreateString(platform::com::WideToUtf8(id).c_str()); };
  std::vector<cJSON*> events;
  cJSON* body = nullptr;
  size_t inBody = 0;
  // The body the next entry goes into: a new one when the last is full.
  const auto next = [&]() {
    if (body == nullptr || inBody >= perEvent) {
      // Every body carries all three arrays, even empty ones, because DecodeNamespace requires
      // each.
      body = cJSON_CreateObject();
      cJSON_AddArrayToObject(body, "added");
      cJSON_AddArrayToObject(body, "removed");
      cJSON_AddArrayToObject(body, "renamed");
      events.push_back(body);
      inBody = 0;
    }
    ++inBody;
    return body;
  };
  for (const std::wstring& id : change.added) cJSON_AddItemToArray(cJSON_GetObjectItem(next(), "added"), text(id));
  for (const std::wstring& id : change.removed) cJSON_AddItemToArray(cJSON_GetObjectItem(next(), "removed"), text(id));
  for (const auto& [from, to] : change.renamed) {
    cJSON* pair = cJSON_CreateObject();
    cJSON_AddItemToObject(pair, "from", text(from));
    cJSON_AddItemToObject(pair, "to", text(to));
    cJSON_AddItemToArray(cJSON_GetObjectItem(next(), "renamed"), pair);
  }
  return events;
}

HRESULT DecodeNamespace(const cJSON* json, OpcNamespaceChange* change, std::string* error) {
  *change = OpcNamespaceChange{};
  const cJSON* added = GetArray(json, "added", error);
  // The chain stops at the first bad array, so *error names that one.
  const cJSON* removed = added ? GetArray(json, "removed", error) : nullptr;
  const cJSON* renamed = removed ? GetArray(json, "renamed", error) : nullptr;
  if (renamed == nullptr) return E_INVALIDARG;
  const auto decodeIds = [&](const cJSON* array, std::vector<std::wstring>* ids) {
    const cJSON* item;
    cJSON_ArrayForEach(item, array) {
      // Array sizes are already capped by GetArray; each id's type and length are checked here.
      if (!cJSON_IsString(item)) return Invalid(error, "item ids must be strings");
      std::wstring id = platform::com::Utf8ToWide(std::string(item->valuestring));
      if (id.size() > kMaxItemIdChars) return Invalid(error, "item id is too long");
      ids->push_back(std::move(id));
    }
    return S_OK;
  };
  if (FAILED(decodeIds(added, &change->added)) || FAILED(decodeIds(removed, &change->removed))) return E_INVALIDARG;
  const cJSON* pair;
  cJSON_ArrayForEach(pair, renamed) {
    std::wstring from, to;
    if (!GetText(pair, "from", kMaxItemIdChars, &from, error) || !GetText(pair, "to", kMaxItemIdChars, &to, error)) {
      return E_INVALIDARG;
    }
    change->renamed.emplace_back(std::move(from), std::move(to));
  }
  return S_OK;
}

// A null id encodes as an empty string. "vt" is left out when requestedTypes is null, and
// DecodeItemIds reads that as VT_EMPTY.
cJSON* EncodeItemIds(unsigned count, const wchar_t* const* itemIds, const VARTYPE* requestedTypes) {
  cJSON* array = cJSON_CreateArray();
  for (unsigned i = 0; i < count; ++i) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "itemId",
                            itemIds[i] ? platform::com::WideToUtf8(std::wstring(itemIds[i])).c_str() : "");
    if (requestedTypes != nullptr) cJSON_AddNumberToObject(item, "vt", requestedTypes[i]);
    cJSON_AddItemToArray(array, item);
  }
  return array;
}

// Appends to itemIds and types without clearing them, one entry each per element.
HRESULT DecodeItemIds(const cJSON* json, std::vector<std::wstring>* itemIds, std::vector<VARTYPE>* types,
                      std::string* error) {
  const cJSON* array = GetArray(json, "items", error);
  if (array == nullptr) return E_INVALIDARG;
  const cJSON* item;
  cJSON_ArrayForEach(item, array) {
    std::wstring id;
    if (!GetText(item, "itemId", kMaxItemIdChars, &id, error)) return E_INVALIDARG;
    DWORD vt = VT_EMPTY;
    // "vt" is optional, but when present it must be a whole number from 0 to 0xFFFF.
    if (cJSON_GetObjectItemCaseSensitive(item, "vt") != nullptr && (!GetDword(item, "vt", &vt, error) || vt > 0xFFFF)) {
      return Invalid(error, "bad \"vt\"");
    }
    itemIds->push_back(std::move(id));
    types->push_back(static_cast<VARTYPE>(vt));
  }
  return S_OK;
}

cJSON* EncodeItemResults(const std::vector<OpcItemResult>& results) {
  cJSON* array = cJSON_CreateArray();
  for (const OpcItemResult& result : results) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddNumberToObject(item, "hresult", result.error);
    cJSON_AddNumberToObject(item, "handle", result.serverHandle);
    cJSON_AddNumberToObject(item, "canonicalType", result.canonicalType);
    cJSON_AddNumberToObject(item, "access", result.accessRights);
    cJSON_AddItemToArray(array, item);
  }
  return array;
}

HRESULT DecodeItemResults(const cJSON* json, size_t expected, std::vector<OpcItemResult>* results, std::string* error) {
  const cJSON* array = GetArray(json, "results", error);
  if (array == nullptr) return E_INVALIDARG;
  // The count must match the number of ids the request carried.
  if (static_cast<size_t>(cJSON_GetArraySize(array)) != expected) return Invalid(error, "wrong number of results");
  results->clear();
  const cJSON* item;
  cJSON_ArrayForEach(item, array) {
    OpcItemResult result{};
    DWORD type, access;
    if (!AsHresult(cJSON_GetObjectItemCaseSensitive(item, "hresult"), &result.error) ||
        !GetDword(item, "handle", &result.serverHandle, error) || !GetDword(item, "canonicalType", &type, error) ||
        !GetDword(item, "access", &access, error) || type > 0xFFFF) {
      return Invalid(error, "bad item result");
    }
    result.canonicalType = static_cast<VARTYPE>(type);
    result.accessRights = access;
    results->push_back(result);
  }
  return S_OK;
}

// Each DWORD becomes a JSON number, a double, which holds every 32-bit value exactly.
cJSON* EncodeNumbers(const DWORD* values, size_t count) {
  cJSON* array = cJSON_CreateArray();
  for (size_t i = 0; i < count; ++i) cJSON_AddItemToArray(array, cJSON_CreateNumber(values[i]));
  return array;
}

// Checks neither that array is an array nor its size; those are left to the caller.
HRESULT DecodeNumbers(const cJSON* array, std::vector<DWORD>* values, std::string* error) {
  values->clear();
  const cJSON* item;
  cJSON_ArrayForEach(item, array) {
    DWORD value;
    if (!AsDword(item, &value)) return Invalid(error, "array element is not a number from 0 to 4294967295");
    values->push_back(value);
  }
  return S_OK;
}

cJSON* EncodeErrors(const std::vector<HRESULT>& errors) {
  cJSON* array = cJSON_CreateArray();
  for (HRESULT hr : errors) cJSON_AddItemToArray(array, cJSON_CreateNumber(hr));
  return array;
}

HRESULT DecodeErrors(const cJSON* array, size_t expected, std::vector<HRESULT>* errors, std::string* error) {
  // A missing array or a wrong count fails before any element is read.
  if (!cJSON_IsArray(array) || static_cast<size_t>(cJSON_GetArraySize(array)) != expected) {
    return Invalid(error, "wrong number of errors");
  }
  errors->clear();
  const cJSON* item;
  cJSON_ArrayForEach(item, array) {
    HRESULT hr;
    if (!AsHresult(item, &hr)) return Invalid(error, "bad error code");
    errors->push_back(hr);
  }
  return S_OK;
}

cJSON* EncodeState(const OpcItemState& state, OPCHANDLE clientHandle) {
  cJSON* item = cJSON_CreateObject();
  // A zero handle is left out, and DecodeState reads a missing one back as 0.
  if (clientHandle != 0) cJSON_AddNumberToObject(item, "clientHandle", clientHandle);
  cJSON_AddNumberToObject(item, "hresult", state.error);
  platform::com::AddVariantToJson(item, *state.value.get());
  cJSON_AddNumberToObject(item, "quality", state.quality);
  cJSON_AddStringToObject(item, "time", platform::com::FileTimeToText(state.timestamp).c_str());
  return item;
}

// The fixed fields are checked before the value is decoded. clientHandle may be null when the
// caller has no use for it.
HRESULT DecodeState(const cJSON* json, OpcItemState* state, OPCHANDLE* clientHandle, std::string* error) {
  DWORD quality;
  if (!cJSON_IsObject(json) || !AsHresult(cJSON_GetObjectItemCaseSensitive(json, "hresult"), &state->error) ||
      !GetDword(json, "quality", &quality, error) || quality > 0xFFFF || !GetTime(json, "time", &state->timestamp)) {
    return Invalid(error, "bad item state");
  }
  state->quality = static_cast<WORD>(quality);
  HRESULT hr = platform::com::VariantFromJson(json, state->value.get(), error);
  if (FAILED(hr)) return hr;
  if (clientHandle != nullptr) {
    *clientHandle = 0;
    if (cJSON_GetObjectItemCaseSensitive(json, "clientHandle") != nullptr &&
        !GetDword(json, "clientHandle", clientHandle, error)) {
      return E_INVALIDARG;
    }
  }
  return S_OK;
}

}  // namespace platform::lightopc::protocol
