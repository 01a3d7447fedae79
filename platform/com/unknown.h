// The two interfaces every component object speaks: IUnknown (interface
// lookup and reference counting) and IClassFactory (object creation), with
// their interface ids. Operations are declared in slot order.
#pragma once

#include <atomic>
#include <initializer_list>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/types.h"

extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;

class IUnknown {
 public:
  // Stores the object's interface `iid` in *out, adding a reference, and
  // returns S_OK; or stores nullptr and returns E_NOINTERFACE. A null `out`
  // gives E_INVALIDARG.
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  // Both return the new reference count (informational only).
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  // Objects are destroyed by their last Release, never through this base.
  ~IUnknown() = default;
};

class IClassFactory : public IUnknown {
 public:
  // Creates one object. `outer` non-null asks for aggregation: then `iid`
  // must be IID_IUnknown and *out receives the inner IUnknown.
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;
  // Non-zero `lock` keeps the server alive without an object; zero undoes it.
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

namespace platform::com {

// One row of an object's interface table: an interface id and the object
// seen as that interface.
struct InterfaceEntry {
  const IID& iid;
  IUnknown* object;
};

// QueryInterface over an object's interface table: the first row with `iid`
// is stored in *out and gets a reference through its own AddRef.
inline HRESULT QueryInterfaceFrom(std::initializer_list<InterfaceEntry> table, REFIID iid, void** out) {
  if (out == nullptr) return E_INVALIDARG;
  for (const InterfaceEntry& entry : table) {
    if (entry.iid == iid) {
      *out = entry.object;
      entry.object->AddRef();
      return S_OK;
    }
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

// AddRef and Release of an object made with new that deletes itself with its
// last reference. It starts with one reference, its creator's.
template <typename Interface>
class RefCounted : public Interface {
 public:
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~RefCounted() = default;

 private:
  std::atomic<ULONG> m_refs{1};
};

// AddRef and Release of an object that outlives every reference it hands
// out (a static object, or one on a caller's stack): nothing is counted.
template <typename Interface>
class Uncounted : public Interface {
 public:
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
};

}  // namespace platform::com
