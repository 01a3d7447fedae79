// A small OPC server for the tests: a driver with a handful of tags of
// different types and a class factory that makes toolkit clients the way
// the real server does (user label, finished callback, client count).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/activation.h"
#include "platform/lightopc/lightopc.h"
#include "platform/lightopc/opc_client.h"

namespace opctest {

extern const CLSID kTestClsid;
inline constexpr const char* kTestProgId = "TAGWELL.TEST.SERVER";

struct TestTag {
  const wchar_t* name;
  VARTYPE type;
  unsigned access;
};

// The tags, in handle order (handle = index + 1).
const std::vector<TestTag>& TestTags();

// One write the driver saw.
struct SeenWrite {
  loTagHandle handle;
  VARTYPE type;
  std::wstring text;  // the value as text
};

class TestServer final : public platform::com::Uncounted<IClassFactory> {
 public:
  TestServer();
  ~TestServer();

  // Publishes a value (and quality) of the tag with `handle`.
  void Publish(loTagHandle handle, const VARIANT& value, WORD quality = OPC_QUALITY_GOOD);
  void PublishR8(loTagHandle handle, double value, WORD quality = OPC_QUALITY_GOOD);
  // Registers the factory for in-process and local activation; S_OK or the failure.
  HRESULT Register(DWORD clsctx = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER);
  void Revoke();
  // Destroys the service (clients are shut down).
  void DestroyService();

  loService* service() const { return m_service; }
  loTagId tagId(loTagHandle handle) const { return m_ids[handle - 1]; }
  int clientCount() const { return m_clients.load(); }
  std::vector<std::wstring> finishedLabels();
  std::vector<SeenWrite> seenWrites();
  int convertCalls() const { return m_convertCalls.load(); }

  // IClassFactory (a static-like object: AddRef and Release do nothing).
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return platform::com::QueryInterfaceFrom({{IID_IUnknown, this}, {IID_IClassFactory, this}}, iid, out);
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  static int WriteTags(const loCaller* caller, unsigned count, loTagPair* pairs, VARIANT* values, HRESULT* errors,
                       HRESULT* masterError);
  static void ConvertTags(const loCaller* caller, unsigned count, const loTagPair* pairs, VARIANT* destinations,
                          WORD* qualities, HRESULT* errors, HRESULT* masterError, HRESULT* masterQuality,
                          const VARIANT* sources, const VARTYPE* requestedTypes, LCID locale);
  static int ReadTags(const loCaller* caller, unsigned count, loTagPair* pairs, VARIANT* values, WORD* qualities,
                      FILETIME* timestamps, HRESULT* errors, HRESULT* masterError, const VARTYPE* requestedTypes,
                      LCID locale);
  static void Finished(void* label);

  loService* m_service = nullptr;
  std::vector<loTagId> m_ids;
  DWORD m_cookie = 0;
  std::atomic<int> m_clients{0};
  std::atomic<int> m_clientNumber{0};
  std::atomic<int> m_convertCalls{0};
  std::mutex m_mutex;
  std::vector<std::wstring> m_finished;
  std::vector<SeenWrite> m_writes;
};

// Handles of the test tags.
enum TestHandle : loTagHandle {
  kTemp = 1,  // Plant.Line1.Temp      VT_R4   read/write (the driver writes it itself)
  kCount,     // Plant.Line1.Count     VT_I4   read only
  kRunning,   // Plant.Line1.Running   VT_BOOL read/write
  kName,      // Plant.Line2.Name      VT_BSTR read/write
  kTotal,     // Plant.Line2.Total     VT_UI8  read/write
  kLevel,     // Plant.Line2.Level     VT_I2   read/write, the driver refuses values above 100
  kState,     // Plant_State           VT_UI2  read/write
};

// A folder under /tmp for one test, removed at destruction; XDG_RUNTIME_DIR
// and XDG_DATA_HOME point into it while it lives.
class TempEnvironment {
 public:
  TempEnvironment();
  ~TempEnvironment();
  const std::string& path() const { return m_path; }
  std::string runtimeDir() const { return m_path + "/run"; }

 private:
  std::string m_path;
};

// Keeps the last OnDataChange states; thread-safe.
// Lives on the test's stack.
class RecordingCallback final : public platform::com::Uncounted<IOPCDataCallback> {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return platform::com::QueryInterfaceFrom({{IID_IUnknown, this}, {IID_IOPCDataCallback, this}}, iid, out);
  }
  HRESULT OnDataChange(DWORD subscription, unsigned count, const OPCHANDLE* clientHandles,
                       const OpcItemState* states) override;
  HRESULT OnShutdown(const wchar_t* reason) override;
  HRESULT OnNamespaceChange(const OpcNamespaceChange& change) override;

  struct Change {
    OPCHANDLE clientHandle;
    std::wstring value;  // as text
    WORD quality;
    HRESULT error;
  };
  // Waits up to `seconds` until at least `calls` callbacks have arrived.
  bool WaitForCalls(int calls, int seconds = 10);
  int calls();
  std::vector<Change> changes();  // all items of all calls, in order
  std::wstring shutdownReason();
  // Every namespace notice so far, merged into one.
  OpcNamespaceChange namespaceChanges();

 private:
  std::mutex m_mutex;
  std::condition_variable m_arrived;
  int m_calls = 0;
  std::vector<Change> m_changes;
  std::wstring m_shutdownReason;
  OpcNamespaceChange m_namespace;
};

// The value as text through VariantChangeType.
std::wstring ValueText(const VARIANT& value);

}  // namespace opctest
