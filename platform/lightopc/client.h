// Inside the toolkit: the client object loClientCreate_agg makes. It serves
// IOPCClient in-process and IMessageEndpoint for a local connection
// (endpoint.cpp), and may be aggregated by an outer object.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/com/message_endpoint.h"
#include "platform/lightopc/opc_client.h"
#include "platform/lightopc/service.h"

namespace platform::lightopc::detail {

struct Subscription;

struct ClientItem {
  loTagId tagId = 0;
  VARTYPE requestedType = VT_EMPTY;
};

// What one client may hold: past these, AddItems and Subscribe answer
// CONNECT_E_ADVISELIMIT.
inline constexpr size_t kMaxItemsPerClient = 1u << 18;
inline constexpr size_t kMaxSubscriptionsPerClient = 1024;

class Client final : public IOPCClient, public IMessageEndpoint {
 public:
  Client(std::shared_ptr<Service> service, IUnknown* outer, const loVendorInfo* vendor, loServerFinished finished,
         void* label);

  // IUnknown: delegates to the outer object when aggregated.
  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // The non-delegating IUnknown handed out when aggregated.
  IUnknown* inner() { return &m_inner; }
  // Adds a reference unless the object is already being destroyed.
  bool TryAddRef();

  // IOPCClient
  HRESULT GetStatus(OpcServerStatus* status) override;
  HRESULT Browse(const wchar_t* branch, OpcBrowseKind kind, std::vector<OpcBrowseElement>* elements) override;
  HRESULT AddItems(unsigned count, const wchar_t* const* itemIds, const VARTYPE* requestedTypes,
                   std::vector<OpcItemResult>* results) override;
  HRESULT ValidateItems(unsigned count, const wchar_t* const* itemIds, const VARTYPE* requestedTypes,
                        std::vector<OpcItemResult>* results) override;
  HRESULT RemoveItems(unsigned count, const OPCHANDLE* serverHandles, std::vector<HRESULT>* errors) override;
  HRESULT Read(OpcDataSource source, unsigned count, const OPCHANDLE* serverHandles,
               std::vector<OpcItemState>* states) override;
  HRESULT Write(unsigned count, const OPCHANDLE* serverHandles, const VARIANT* values,
                std::vector<HRESULT>* errors) override;
  HRESULT Subscribe(DWORD updateRateMs, unsigned count, const OPCHANDLE* serverHandles, const OPCHANDLE* clientHandles,
                    IOPCDataCallback* callback, DWORD* subscription, DWORD* revisedRateMs) override;
  HRESULT Unsubscribe(DWORD subscription) override;

  // IMessageEndpoint (endpoint.cpp)
  HRESULT Connect(platform::com::IMessageSink* sink) override;
  HRESULT Call(const char* method, const cJSON* params, cJSON** result, std::string* error) override;
  void Disconnect() override;

  // Attaches to the service; false when it is destroyed (the object is then
  // deleted without `finished` running: the caller keeps its label).
  bool AttachOrDiscard();

  // loSetState
  void SetState(int state, const char* reason);
  // Ends the client: subscriptions stop, callbacks and the connection are
  // told, operations fail from now on, `finished` runs (once).
  void Shutdown(const char* reason);

  // Converts values to requested types through the driver (or
  // VariantChangeTypeEx without a ConvertTags callback). Items whose
  // requested type is VT_EMPTY or already met, or whose state failed, are
  // left as they are.
  void ConvertStates(const std::vector<loTagPair>& pairs, const std::vector<VARTYPE>& requested,
                     std::vector<OpcItemState>* states);

  const std::shared_ptr<Service>& service() const { return m_service; }

  // Sends an event over the local connection, if any; takes `body`.
  void PushEvent(const char* event, cJSON* body);
  // Tells the client that items were added, removed or renamed: a
  // "namespace" event on a local connection, else each subscription's
  // callback (once per callback).
  void NotifyNamespace(const OpcNamespaceChange& change);
  // Ends the local connection, if any.
  void CloseConnection();

 private:
  class Inner final : public IUnknown {
   public:
    explicit Inner(Client* owner) : m_owner(owner) {}
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;

   private:
    Client* m_owner;
  };

  ~Client();
  bool alive() const;
  loCaller MakeCaller() const;
  HRESULT CheckItems(unsigned count, const wchar_t* const* itemIds, const VARTYPE* requestedTypes, bool add,
                     std::vector<OpcItemResult>* results);
  void RunFinished();
  void EndSubscriptions();

  std::shared_ptr<Service> m_service;
  IUnknown* m_outer;
  Inner m_inner;
  std::atomic<ULONG> m_refs{1};
  std::wstring m_vendorName;
  loVendorInfo m_vendor{};
  loServerFinished m_finished;
  void* m_label;
  std::atomic<bool> m_finishedCalled{false};
  std::atomic<bool> m_shutdown{false};

  mutable std::mutex m_mutex;
  int m_state = OPC_STATUS_RUNNING;
  std::string m_reason;
  std::unordered_map<OPCHANDLE, ClientItem> m_items;  // removed items are erased
  OPCHANDLE m_nextItemHandle = 1;
  std::map<DWORD, std::shared_ptr<Subscription>> m_subscriptions;
  DWORD m_nextSubscription = 1;
  // The local connection, while connected (endpoint.cpp). Its own lock:
  // sending may wait for a slow reader.
  std::mutex m_sinkMutex;
  platform::com::IMessageSink* m_sink = nullptr;
};

}  // namespace platform::lightopc::detail
