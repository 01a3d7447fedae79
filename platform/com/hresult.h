// HRESULT: the signed 32-bit result of every component call. Bit 31 set means
// failure. Every code the system uses is declared once in COM_HRESULT_CODES,
// which also gives HResultName for logs and test failures.
#pragma once

#include <cstdint>

using HRESULT = int32_t;

inline constexpr bool SUCCEEDED(HRESULT hr) {
  return hr >= 0;
}
inline constexpr bool FAILED(HRESULT hr) {
  return hr < 0;
}

// X(name, value, description)
#define COM_HRESULT_CODES(X)                                                               \
  X(S_OK, 0x00000000u, "success")                                                          \
  X(S_FALSE, 0x00000001u, "success with a reservation")                                    \
  X(E_NOTIMPL, 0x80004001u, "not implemented")                                             \
  X(E_NOINTERFACE, 0x80004002u, "interface not supported")                                 \
  X(E_POINTER, 0x80004003u, "null pointer")                                                \
  X(E_ABORT, 0x80004004u, "operation aborted")                                             \
  X(E_FAIL, 0x80004005u, "unspecified failure")                                            \
  X(E_UNEXPECTED, 0x8000FFFFu, "unexpected failure")                                       \
  X(E_ACCESSDENIED, 0x80070005u, "access denied")                                          \
  X(E_HANDLE, 0x80070006u, "invalid handle")                                               \
  X(E_OUTOFMEMORY, 0x8007000Eu, "out of memory")                                           \
  X(E_INVALIDARG, 0x80070057u, "invalid argument")                                         \
  X(CLASS_E_NOAGGREGATION, 0x80040110u, "class does not support aggregation")              \
  X(CLASS_E_CLASSNOTAVAILABLE, 0x80040111u, "class not available from this factory")       \
  X(REGDB_E_CLASSNOTREG, 0x80040154u, "class not registered")                              \
  X(CONNECT_E_ADVISELIMIT, 0x80040201u, "the limit of items or subscriptions is reached")  \
  X(CO_E_NOTINITIALIZED, 0x800401F0u, "component library not initialised on this thread")  \
  X(CO_E_OBJISREG, 0x800401FBu, "class object already registered")                         \
  X(CO_E_SERVER_EXEC_FAILURE, 0x80080005u, "server could not be reached")                  \
  X(RPC_E_CHANGED_MODE, 0x80010106u, "thread already initialised in another mode")         \
  X(RPC_E_DISCONNECTED, 0x80010108u, "the object's server is gone")                        \
  X(RPC_E_INVALID_DATA, 0x8001000Fu, "malformed message")                                  \
  X(RPC_E_CALL_COMPLETE, 0x80010117u, "no call in progress on this thread")                \
  X(RPC_E_TIMEOUT, 0x8001011Fu, "call timed out")                                          \
  X(DISP_E_UNKNOWNNAME, 0x80020006u, "unknown name")                                       \
  X(DISP_E_TYPEMISMATCH, 0x80020005u, "type mismatch")                                     \
  X(DISP_E_BADVARTYPE, 0x80020008u, "bad variant type")                                    \
  X(DISP_E_OVERFLOW, 0x8002000Au, "value out of range for the type")                       \
  X(OPC_E_INVALIDHANDLE, 0xC0040001u, "invalid item handle")                               \
  X(OPC_E_BADTYPE, 0xC0040004u, "the server cannot convert the data type")                 \
  X(OPC_E_PUBLIC, 0xC0040005u, "operation not allowed on a public group")                  \
  X(OPC_E_BADRIGHTS, 0xC0040006u, "item access rights do not allow the operation")         \
  X(OPC_E_UNKNOWNITEMID, 0xC0040007u, "item is not in the server's namespace")             \
  X(OPC_E_INVALIDITEMID, 0xC0040008u, "item name does not conform to the server's syntax") \
  X(OPC_E_INVALIDFILTER, 0xC0040009u, "invalid filter")                                    \
  X(OPC_E_UNKNOWNPATH, 0xC004000Au, "unknown access path")                                 \
  X(OPC_E_RANGE, 0xC004000Bu, "value out of range")                                        \
  X(OPC_E_DUPLICATENAME, 0xC004000Cu, "duplicate name")                                    \
  X(OPC_S_UNSUPPORTEDRATE, 0x0004000Du, "the server does not support the requested rate")  \
  X(OPC_S_CLAMP, 0x0004000Eu, "the value was clamped")                                     \
  X(OPC_S_INUSE, 0x0004000Fu, "the object is still referenced")                            \
  X(OPC_E_INVALIDCONFIGFILE, 0xC0040010u, "invalid configuration file")                    \
  X(OPC_E_NOTFOUND, 0xC0040011u, "not found")

#define COM_DECLARE_HRESULT(name, value, text) inline constexpr HRESULT name = static_cast<HRESULT>(value);
COM_HRESULT_CODES(COM_DECLARE_HRESULT)
#undef COM_DECLARE_HRESULT

namespace platform::com {

// The code's name ("E_FAIL"), or nullptr when the code is not in the table.
const char* HResultName(HRESULT hr);
// A short description of the code ("unspecified failure"), or nullptr.
const char* HResultDescription(HRESULT hr);
// The name, or "0x%08X" for codes outside the table. Never null; the text
// lives in a thread-local buffer until the thread's next call.
const char* HResultText(HRESULT hr);
// The code for a name from the table; false when unknown.
bool HResultFromName(const char* name, HRESULT* out);

}  // namespace platform::com
