// Object activation: per-thread initialisation, the process's registered
// class objects, the server process reference count, the calling client's
// identity, and creation of objects in this process.
//
// A class object registered with CLSCTX_LOCAL_SERVER (or REMOTE) is also
// reachable from other processes of the same user through a Unix socket
// $XDG_RUNTIME_DIR/opc/<class id>.sock (local_server.h describes the
// connection). Remote activation over TCP is off: CLSCTX_REMOTE_SERVER is
// served locally only.
#pragma once

#include "platform/com/unknown.h"

// CoInitializeEx modes.
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// Class contexts (bit flags).
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Registration kinds: a single-use class serves one activation (in-process
// or local), then is no longer offered.
inline constexpr DWORD REGCLS_SINGLEUSE = 0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;

// Joins the calling thread to an apartment. S_OK the first time on a thread,
// S_FALSE when already joined in the same mode (each success needs one
// CoUninitialize), RPC_E_CHANGED_MODE in another mode, E_INVALIDARG for an
// unknown mode. Apartments do not change how calls are dispatched here:
// every object must be thread-safe.
HRESULT CoInitializeEx(void* reserved, DWORD coinit);
void CoUninitialize();

// Registers `factory` (an IClassFactory, one reference added) for `clsid`.
// With CLSCTX_INPROC_SERVER it serves CoCreateInstance in this process; with
// CLSCTX_LOCAL_SERVER or CLSCTX_REMOTE_SERVER it also starts listening on the
// class's socket (a stale socket of a crashed process is replaced). Fails
// with CO_E_OBJISREG when the class is already registered in this process or
// served by another live process, CO_E_NOTINITIALIZED when the calling
// thread has not called CoInitializeEx, E_INVALIDARG for null arguments or a
// flag other than REGCLS_SINGLEUSE / REGCLS_MULTIPLEUSE, E_ACCESSDENIED (or
// another failure) when the socket cannot be made. *cookie identifies the
// registration for CoRevokeClassObject.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD clsctx, DWORD flags, DWORD* cookie);
// Stops serving a registration: closes the socket (open connections end)
// and releases the factory. E_INVALIDARG for an unknown cookie.
HRESULT CoRevokeClassObject(DWORD cookie);

// The process-wide server reference count; each returns the new count.
// Thread-safe. Releasing at 0 stays at 0.
ULONG CoAddRefServerProcess();
ULONG CoReleaseServerProcess();

// Describes the client of the call running on this thread. Only `privs` is
// filled with something useful: a `const wchar_t*` naming the client's user
// (from the socket's peer credentials for local clients, this process's
// user for in-process ones), valid for the call's duration. Every other
// out-parameter may be null and receives 0 / nullptr. RPC_E_CALL_COMPLETE
// when no client call is in progress on this thread.
HRESULT CoQueryClientBlanket(DWORD* authnSvc, DWORD* authzSvc, OLECHAR** serverPrincName, DWORD* authnLevel,
                             DWORD* impLevel, void** privs, DWORD* capabilities);

// The registered class object for `clsid` in this process, as `iid`.
// REGDB_E_CLASSNOTREG when none is registered with an in-process context.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsctx, void* reserved, REFIID iid, void** out);
// Creates an object of a class registered in this process (context must
// include CLSCTX_INPROC_SERVER); the factory's CreateInstance runs on the
// calling thread with this process's user as the client. Objects in other
// processes are reached through platform/lightopc's client connection.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID iid, void** out);
