// The OPC DA toolkit a driver is written against. The driver describes
// itself (loDriver), creates a service, adds its tags, publishes their values
// to the service's cache with loCacheUpdate, and creates one client object
// per attaching OPC client (loClientCreate_agg). The toolkit serves the
// clients' status, browse, item, read, write and subscription requests from
// the cache and calls the driver back for writes, device reads and type
// conversions. The client object's operations are declared in opc_client.h.
//
// Thread-safety: every function may be called from any thread. Callbacks run
// on the toolkit's threads (the thread of the client's call), never while the
// toolkit holds a lock that loCacheUpdate or the driver's calls need.
#pragma once

#include <cstdint>

#include "platform/com/unknown.h"
#include "platform/com/variant.h"

// Opaque service handle.
struct loService;

// A tag's id in its service: assigned by loAddRealTag_aW, never 0.
using loTagId = uint32_t;
// The driver's own handle for a tag, given to loAddRealTag_aW and handed back
// in callbacks.
using loTagHandle = uint32_t;

// One published value, the element of loCacheUpdate's array.
struct loTagValue {
  VARIANT value;       // its type should be the tag's type; copied by the toolkit
  FILETIME timestamp;  // when the value was taken
  HRESULT error;       // S_OK, or the reason the value is not available
  WORD quality;        // an OPC quality, see below
  loTagId tagId;       // which tag
};

// OPC qualities.
inline constexpr WORD OPC_QUALITY_BAD = 0x00;
inline constexpr WORD OPC_QUALITY_COMM_FAILURE = 0x18;
inline constexpr WORD OPC_QUALITY_GOOD = 0xC0;

// Identifies a tag in a callback. Clearing tagId in WriteTags or ReadTags
// tells the toolkit the driver has handled that item.
struct loTagPair {
  loTagId tagId;
  loTagHandle tagHandle;
};

// Access rights of a tag (bit flags).
inline constexpr unsigned OPC_READABLE = 0x1;
inline constexpr unsigned OPC_WRITEABLE = 0x2;

// What a callback is told about the call it serves.
struct loCaller {
  loService* service;   // nullptr while the service is being destroyed
  void* driverContext;  // loDriver::driverContext
  LCID locale;          // the client's locale id
  void* clientLabel;    // the label given to loClientCreate_agg (nullptr once finished)
};

// A client writes `count` values. For each item i: pairs[i] names the tag,
// values[i] is the value as the client sent it (its type may differ from the
// tag's), errors[i] starts as S_OK. The driver stores per-item errors, sets
// *masterError to S_FALSE when any item failed, and clears pairs[i].tagId
// for every item it handled; the toolkit writes the rest into the cache
// itself (converted to the tag's type). The result is informational.
using loWriteTagsFn = int (*)(const loCaller* caller, unsigned count, loTagPair* pairs, VARIANT* values,
                              HRESULT* errors, HRESULT* masterError);

// A client reads `count` items from the device (not the cache). The driver
// may fill values[i] (type requestedTypes[i], or its own when VT_EMPTY),
// qualities[i], timestamps[i] and errors[i] and clear pairs[i].tagId; items
// left with their tag id are served from the cache. The result is
// informational.
using loReadTagsFn = int (*)(const loCaller* caller, unsigned count, loTagPair* pairs, VARIANT* values, WORD* qualities,
                             FILETIME* timestamps, HRESULT* errors, HRESULT* masterError, const VARTYPE* requestedTypes,
                             LCID locale);

// A client wants `count` cached values in other types. For each item i:
// convert sources[i] into destinations[i] as type requestedTypes[i] (VT_EMPTY:
// the source's own type). destinations may be the same array as sources.
// On a failure store errors[i], set qualities[i] to OPC_QUALITY_BAD and both
// *masterError and *masterQuality to S_FALSE. Items whose pair carries tag
// handle 0 are not the driver's and are left alone.
using loConvertTagsFn = void (*)(const loCaller* caller, unsigned count, const loTagPair* pairs, VARIANT* destinations,
                                 WORD* qualities, HRESULT* errors, HRESULT* masterError, HRESULT* masterQuality,
                                 const VARIANT* sources, const VARTYPE* requestedTypes, LCID locale);

// Told when the set of tags clients subscribe to changes: `count` pairs, each
// with the number of active subscriptions now holding it in `subscribers`.
using loSubscribeTagsFn = void (*)(const loCaller* caller, unsigned count, const loTagPair* pairs,
                                   const unsigned* subscribers);

// The driver description given to loServiceCreate. Zero-initialise it and
// set what the driver needs; null callbacks are not called (writes then go
// to the cache only, device reads come from the cache, conversions use
// VariantChangeTypeEx).
struct loDriver {
  // Driver-defined bits; the toolkit keeps them and reports them back in
  // loServiceFlags, it does not act on them.
  unsigned flags;
  // Splits item names into branches when clients browse (e.g. '.'); 0 makes
  // the namespace flat.
  wchar_t branchSeparator;
  // Fastest subscription update period the toolkit grants, in ms (0: 10 ms).
  unsigned minUpdateRateMs;
  loWriteTagsFn WriteTags;
  loReadTagsFn ReadTags;
  loConvertTagsFn ConvertTags;
  loSubscribeTagsFn SubscribeTags;
  void* driverContext;  // handed back in loCaller
};

// Version and name the server reports in its status.
struct loVendorInfo {
  WORD versionMajor;
  WORD versionMinor;
  WORD buildNumber;
  WORD reserved;
  const char* vendorName;  // UTF-8, copied by the toolkit
};

// Called once when a client object ends (its last reference is released,
// its connection closes, or its service is destroyed), with the label given
// to loClientCreate_agg. Runs on a toolkit thread with no toolkit lock held.
using loServerFinished = void (*)(void* label);

// Creates a service. `maxTags` sizes the tag table up front; it is a hint,
// the table grows beyond it. 0 and *service set, or E_INVALIDARG (null
// arguments) / E_OUTOFMEMORY with *service untouched.
int loServiceCreate(loService** service, const loDriver* driver, unsigned maxTags);

// The driver flags the service was created with.
unsigned loServiceFlags(const loService* service);

// Adds a tag. `value` gives the tag's canonical type and first value (copied;
// quality starts bad until the first loCacheUpdate). `flags` is reserved
// (pass 0); `rangeLow`/`rangeHigh` are the engineering-unit range clients
// may ask for. 0 and *tagId set; E_INVALIDARG for a null or empty name, a
// name of more than 255 characters, or an unsupported type;
// OPC_E_DUPLICATENAME when a live tag has the name. *tagId is 0 on failure.
int loAddRealTag_aW(loService* service, loTagId* tagId, loTagHandle tagHandle, const wchar_t* tagName, int flags,
                    unsigned accessRights, const VARIANT* value, double rangeLow, double rangeHigh);

// Publishes `count` values to the cache, each to record.tagId; records for
// unknown or deleted tags are skipped. With `timestamp` non-null it replaces
// every record's own. Values are copied (strings duplicated only when they
// changed). Subscribed clients are notified by the toolkit's own thread;
// this call only marks what changed. Returns the number of records taken.
int loCacheUpdate(loService* service, unsigned count, loTagValue* values, const FILETIME* timestamp);

// Every tag reads with `timestamp` from now on, until loCacheUpdate stores a
// record for it. A driver that publishes only what changed calls it once per
// cycle instead of publishing every tag again. Not a change: subscribers are
// not told.
void loCacheStamp(loService* service, const FILETIME* timestamp);

// Gives a live tag a new name; its id, value and subscriptions stay. 0;
// E_INVALIDARG for an unknown id or an invalid name; OPC_E_DUPLICATENAME
// when another live tag has the name.
int lo_rename_tag(loService* service, loTagId tagId, const wchar_t* tagName);

// Removes a tag: clients can no longer add it, and items already added
// report OPC_E_UNKNOWNITEMID. The id is never given to another tag; the
// name may be. 0, or E_INVALIDARG for an unknown id.
int lo_del_cfg(loService* service, loTagId tagId);

// loAddRealTag_aW, lo_rename_tag and lo_del_cfg on a service with attached
// clients send them the change, gathered, from the toolkit's thread: a
// "namespace" event on a local connection, IOPCDataCallback::
// OnNamespaceChange in-process.

// Ends the service: every client still attached is shut down ("shutdown"
// notice, connection closed) and finishes; the handle becomes invalid at
// once. Returns 0, or E_INVALIDARG for null.
int loServiceDestroy(loService* service);

// Creates a client object for `service`. Without `outer`, *client receives
// the object (one reference; QueryInterface it for IID_IOPCClient). With
// `outer`, the object is aggregated: *inner receives its inner IUnknown and
// *client the outer one (not referenced). `flags` is reserved (pass 0).
// `finished(label)` runs once when the client ends. 0 on success, else
// E_INVALIDARG / E_OUTOFMEMORY / E_FAIL (service being destroyed).
int loClientCreate_agg(loService* service, IUnknown** client, IUnknown* outer, IUnknown** inner, int flags,
                       const loVendorInfo* vendor, loServerFinished finished, void* label);

// Operations of loSetState (bit flags).
inline constexpr int loOP_STATE = 0x1;     // set the server state reported in status
inline constexpr int loOP_SHUTDOWN = 0x2;  // send a shutdown notice with `reason`, then disconnect
// Server states reported in status.
inline constexpr int OPC_STATUS_RUNNING = 1;
inline constexpr int OPC_STATUS_FAILED = 2;
inline constexpr int OPC_STATUS_NOCONFIG = 3;
inline constexpr int OPC_STATUS_SUSPENDED = 4;
inline constexpr int OPC_STATUS_TEST = 5;

// Changes one client (or, with a null `client`, every client of the service):
// loOP_STATE sets its server state to `state` and keeps `reason` as the text
// a later shutdown reports when none is given; loOP_SHUTDOWN ends it. 0, or
// E_INVALIDARG for an unknown operation, state or client.
int loSetState(loService* service, IUnknown* client, int operation, int state, const char* reason);

// Registers a server in the user's registry of OPC servers
// ($XDG_DATA_HOME/opc/servers.ini, see platform/com/server_registry.h) so
// clients find it by ProgID. All texts UTF-8. `flags` 0 registers; 1 removes
// the registration. 0, or E_INVALIDARG / E_FAIL (file not writable).
int loServerRegister(const CLSID* clsid, const char* progId, const char* description, const char* modulePath,
                     int flags);

// Converts `src` into `vt` in `dest` (dest == src allowed), as
// VariantChangeTypeEx; `flags` as VariantChangeType's.
HRESULT lo_variant_changetype_array(VARIANT* dest, const VARIANT* src, LCID lcid, unsigned flags, VARTYPE vt);
