// The two interfaces every component object speaks: IUnknown (interface
// lookup and reference counting) and IClassFactory (object creation), with
// their interface ids. Operations are declared in slot order.
#pragma once

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/types.h"

extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;

class IUnknown {
 public:
  // Stores the object's interface `iid` in *out, adding a reference, and
  // returns S_OK; or stores nullptr and returns E_NOINTERFACE. A null `out`
  // gives E_INVALIDARG (E_POINTER in some objects).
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
