// The JSON form of the client operations on a local connection, shared by
// the server side (endpoint.cpp) and the client side (remote_client.cpp).
//
// Methods and their "params" -> "result":
//   status        {} -> {"state","tagCount","groupCount","vendor","version":[major,minor,build],
//                        "startTime","currentTime","lastUpdateTime"}
//   browse        {"branch","kind":"branches"|"leaves"|"flat"} -> {"elements":[{"name","itemId","branch"}]}
//   addItems, validateItems
//                 {"items":[{"itemId","vt"?}]} -> {"results":[{"hresult","handle","canonicalType","access"}]}
//   removeItems   {"handles":[..]} -> {"errors":[..]}
//   read          {"source":"cache"|"device","handles":[..]} -> {"items":[state]}
//   write         {"handles":[..],"values":[{"vt","value"}]} -> {"errors":[..]}
//   subscribe     {"rate","handles":[..],"clientHandles":[..]?} -> {"subscription","rate"}
//   unsubscribe   {"subscription"} -> {}
// A state is {"hresult","vt","value","quality","time"} (plus "clientHandle"
// in events). Events:
//   "datachange" {"subscription","items":[state]}
//   "shutdown"   {"reason"}
//   "namespace"  {"added":[itemId..],"removed":[itemId..],"renamed":[{"from","to"}..]}
//                items were added, removed or renamed on the server (all three
//                arrays always present; a large change comes as several events)
// The reply's "hresult" carries the operation's result (S_FALSE when some
// items failed; CONNECT_E_ADVISELIMIT past a client's item or subscription
// limit). Requests are at most 1 MiB unless the server is configured
// otherwise; a client that sends no request within 10 s of the hello, or
// does not read what it is sent, is disconnected.
#pragma once

#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "platform/lightopc/opc_client.h"

namespace platform::lightopc::protocol {

// Longest item name accepted, in characters.
inline constexpr size_t kMaxItemIdChars = 1024;
// Most items one request may carry.
inline constexpr size_t kMaxItems = 1u << 20;

cJSON* EncodeStatus(const OpcServerStatus& status);
HRESULT DecodeStatus(const cJSON* json, OpcServerStatus* status, std::string* error);

const char* BrowseKindName(OpcBrowseKind kind);
bool BrowseKindFromName(const char* name, OpcBrowseKind* kind);
cJSON* EncodeElements(const std::vector<OpcBrowseElement>& elements);
HRESULT DecodeElements(const cJSON* json, std::vector<OpcBrowseElement>* elements, std::string* error);

cJSON* EncodeItemIds(unsigned count, const wchar_t* const* itemIds, const VARTYPE* requestedTypes);
HRESULT DecodeItemIds(const cJSON* json, std::vector<std::wstring>* itemIds, std::vector<VARTYPE>* types,
                      std::string* error);
cJSON* EncodeItemResults(const std::vector<OpcItemResult>& results);
HRESULT DecodeItemResults(const cJSON* json, size_t expected, std::vector<OpcItemResult>* results, std::string* error);

// Arrays of unsigned 32-bit numbers ("handles", "clientHandles") and of
// HRESULTs ("errors").
cJSON* EncodeNumbers(const DWORD* values, size_t count);
HRESULT DecodeNumbers(const cJSON* array, std::vector<DWORD>* values, std::string* error);
cJSON* EncodeErrors(const std::vector<HRESULT>& errors);
HRESULT DecodeErrors(const cJSON* array, size_t expected, std::vector<HRESULT>* errors, std::string* error);

// One state; clientHandle is added when not 0.
cJSON* EncodeState(const OpcItemState& state, OPCHANDLE clientHandle);
HRESULT DecodeState(const cJSON* json, OpcItemState* state, OPCHANDLE* clientHandle, std::string* error);

// "namespace" event bodies, each with at most `perEvent` entries in all.
std::vector<cJSON*> EncodeNamespace(const OpcNamespaceChange& change, size_t perEvent);
HRESULT DecodeNamespace(const cJSON* json, OpcNamespaceChange* change, std::string* error);

// The member `name` of `object` as an array of at most kMaxItems; nullptr
// (and *error set) otherwise.
const cJSON* GetArray(const cJSON* object, const char* name, std::string* error);
// An integral member within [0, 2^32); false (and *error) otherwise.
bool GetDword(const cJSON* object, const char* name, DWORD* value, std::string* error);

}  // namespace platform::lightopc::protocol
