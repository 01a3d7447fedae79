// Fuzzes what a local OPC connection does with the bytes a client sends:
// framing, the request envelope, and every method's parameter decoding
// against a real client object; then the client side's decoding of the same
// messages as replies and events.
#include <cstddef>
#include <cstdint>

#include "platform/com/message_endpoint.h"
#include "platform/com/message_frame.h"
#include "platform/lightopc/lightopc.h"
#include "platform/lightopc/protocol.h"

namespace {

loService* MakeService() {
  loDriver driver{};
  driver.branchSeparator = L'.';
  loService* service = nullptr;
  loServiceCreate(&service, &driver, 8);
  const struct {
    const wchar_t* name;
    VARTYPE type;
  } tags[] = {{L"A.B.R4", VT_R4}, {L"A.B.Text", VT_BSTR}, {L"A.I8", VT_I8}, {L"Top", VT_BOOL}};
  loTagHandle handle = 1;
  for (const auto& tag : tags) {
    VARIANT value;
    VariantInit(&value);
    value.vt = tag.type;
    if (tag.type == VT_BSTR) value.bstrVal = SysAllocString(L"x");
    loTagId id;
    loAddRealTag_aW(service, &id, handle++, tag.name, 0, OPC_READABLE | OPC_WRITEABLE, &value, 0, 100);
    VariantClear(&value);
  }
  return service;
}

void DecodeAsReply(const cJSON* message) {
  namespace proto = platform::lightopc::protocol;
  std::string error;
  OpcServerStatus status;
  proto::DecodeStatus(message, &status, &error);
  std::vector<OpcBrowseElement> elements;
  proto::DecodeElements(message, &elements, &error);
  std::vector<OpcItemResult> results;
  proto::DecodeItemResults(message, 1, &results, &error);
  std::vector<HRESULT> errors;
  proto::DecodeErrors(cJSON_GetObjectItemCaseSensitive(message, "errors"), 1, &errors, &error);
  OpcItemState state;
  OPCHANDLE handle;
  proto::DecodeState(message, &state, &handle, &error);
  OpcNamespaceChange change;
  proto::DecodeNamespace(message, &change, &error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static loService* service = MakeService();
  IUnknown* unknown = nullptr;
  if (loClientCreate_agg(service, &unknown, nullptr, nullptr, 0, nullptr, nullptr, nullptr) != 0) return 0;
  IMessageEndpoint* endpoint = nullptr;
  unknown->QueryInterface(IID_IMessageEndpoint, reinterpret_cast<void**>(&endpoint));
  unknown->Release();

  // The first byte splits the rest in two reads, as a socket may deliver it.
  size_t split = size > 0 ? data[0] : 0;
  const uint8_t* bytes = size > 0 ? data + 1 : data;
  size_t length = size > 0 ? size - 1 : 0;
  if (split > length) split = length;
  // The server's own limits: the value count is checked before parsing.
  platform::com::FrameDecoder decoder(platform::com::kDefaultMaxRequestBytes, platform::com::kDefaultMaxJsonValues);
  for (int part = 0; part < 2; ++part) {
    if (part == 0) {
      decoder.Feed(bytes, split);
    } else {
      decoder.Feed(bytes + split, length - split);
    }
    for (;;) {
      platform::com::JsonPtr message;
      std::string error;
      platform::com::FrameDecoder::Status status = decoder.Next(&message, &error);
      if (status == platform::com::FrameDecoder::Status::kNeedMore ||
          status == platform::com::FrameDecoder::Status::kOversized)
        break;
      if (status != platform::com::FrameDecoder::Status::kMessage) continue;
      platform::com::RequestView request;
      const cJSON* id;
      if (platform::com::ParseRequest(message.get(), &request, &id, &error)) {
        cJSON* result = nullptr;
        endpoint->Call(request.method, request.params, &result, &error);
        if (result != nullptr) {
          std::string frame = platform::com::EncodeFrame(result);
          cJSON_Delete(result);
        }
      }
      DecodeAsReply(message.get());
    }
  }
  endpoint->Release();
  return 0;
}
