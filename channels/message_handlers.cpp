/*
 * Parses the three channels' JSON messages into change sets and hands them to the session link.
 * Each parser requires its keys on every list element and drops the whole message at the first
 * gap. Points go into the map by monitorId (for BOXStatus, by box id), so a repeated id keeps the
 * last record. HandleChannelMessage picks the parser by channel and pushes only a parsed result.
 */
#include "channels/message_handlers.h"

#include <cstring>

#include "cloud/json_fields.h"
#include "cloud/reply_parsers.h"
#include "cloud/text_codec.h"

namespace channels {

namespace {

using cloud::JsonMember;

// The items of the required array "list" inside the required object "result"
// of `root`; null when either is missing.
const cJSON* ResultList(const cJSON* root) {
  // The first lookup's result is passed straight into the second. A "list" that is missing or is
  // not an array gives null.
  const cJSON* list = JsonMember(JsonMember(root, "result"), "list");
  return cJSON_IsArray(list) ? list : nullptr;
}

// Reads every named key of `element` or fails on the first missing one.
template <std::size_t N>
bool Members(const cJSON* element, const char* const (&keys)[N], const cJSON* (&items)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    items[i] = JsonMember(element, keys[i]);
    if (items[i] == nullptr) return false;
  }
  return true;
}

// The two numbers of a digit count text "a,b", as the full fetch reads them:
// numbers that cannot be read, and both for an item that is not a string,
// stay 0; numbers out of range are clamped.
void ReadDigitCount(const cJSON* item, MPInfo& point) {
  cloud::ParseDigitCount(cloud::JsonText(item), point.intDigits, point.fracDigits);
}

cloud::JsonPtr Parse(std::string_view text) {
  return cloud::ParseJson(std::string(text));
}

}  // namespace

std::optional<ChangeSet> ParseCovMessage(std::string_view text) {
  const cloud::JsonPtr root = Parse(text);
  const cJSON* list = ResultList(root.get());
  if (list == nullptr) return std::nullopt;
  static const char* const kKeys[] = {"monitorId", "value", "state", "dataId", "digitCount", "addrType"};
  ChangeSet change;
  change.kind = kWriteDataValues;
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, list) {
    const cJSON* items[6];
    // One element missing any key rejects the whole message, including points already read from
    // earlier elements.
    if (!Members(element, kKeys, items)) return std::nullopt;
    MPInfo point{};
    point.monitorId = cloud::JsonInt(items[0]);
    point.state = cloud::JsonInt(items[2]);
    point.dataId = cloud::JsonInt(items[3]);
    ReadDigitCount(items[4], point);
    point.addrType = cloud::JsonInt(items[5]);
    // The value text is applied last, once every other field of the point has been filled in.
    cloud::ApplyValueText(point, cloud::JsonText(items[1]));
    change.points[point.monitorId] = point;
  }
  return change;
}

std::optional<ChangeSet> ParseAduMessage(std::string_view text) {
  const cloud::JsonPtr root = Parse(text);
  const cJSON* operType = JsonMember(root.get(), "operType");
  // Without operType there is no kind, so the message is dropped before the list is looked at.
  if (operType == nullptr) return std::nullopt;
  ChangeSet change;
  change.kind = cloud::JsonInt(operType);
  const cJSON* list = ResultList(root.get());
  if (list == nullptr) return std::nullopt;
  // Only an add message reads the box id. It is read once and stamped on every added point as
  // boxId.
  const int32_t deviceId = change.kind == kWriteDataAdd ? cloud::JsonInt(JsonMember(root.get(), "device_id")) : 0;

  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, list) {
    MPInfo point{};
    if (change.kind == kWriteDataAdd) {
      static const char* const kKeys[] = {"monitorId", "monitorName", "groupName", "dataId",
                                          "groupId",   "digitCount",  "addrType",  "roleType"};
      const cJSON* items[8];
      if (!Members(element, kKeys, items)) return std::nullopt;
      point.monitorId = cloud::JsonInt(items[0]);
      SetFixedText(point.monitorName, cloud::JsonText(items[1]));
      SetFixedText(point.groupName, cloud::JsonText(items[2]));
      point.dataId = cloud::JsonInt(items[3]);
      point.groupId = cloud::JsonInt(items[4]);
      ReadDigitCount(items[5], point);
      point.addrType = cloud::JsonInt(items[6]);
      point.roleType = cloud::JsonInt(items[7]);
      point.boxId = deviceId;
    } else if (change.kind == kWriteDataChange) {
      static const char* const kKeys[] = {"monitorId", "monitorName", "dataId", "digitCount", "addrType", "roleType"};
      const cJSON* items[6];
      if (!Members(element, kKeys, items)) return std::nullopt;
      point.monitorId = cloud::JsonInt(items[0]);
      SetFixedText(point.monitorName, cloud::JsonText(items[1]));
      point.dataId = cloud::JsonInt(items[2]);
      ReadDigitCount(items[3], point);
      point.addrType = cloud::JsonInt(items[4]);
      point.roleType = cloud::JsonInt(items[5]);
    } else if (change.kind == kWriteDataDelete) {
      // A delete needs only the monitorId; every other field of the point stays zero.
      const cJSON* id = JsonMember(element, "monitorId");
      if (id == nullptr) return std::nullopt;
      point.monitorId = cloud::JsonInt(id);
    } else {
      // Unknown operation: the change set stays empty.
      continue;
    }
    change.points[point.monitorId] = point;
  }
  // An unknown operType still returns a change set, empty and of that kind, and
  // HandleChannelMessage pushes it on.
  return change;
}

std::optional<ChangeSet> ParseBoxStatusMessage(std::string_view text) {
  const cloud::JsonPtr root = Parse(text);
  const cJSON* boxId = JsonMember(root.get(), "boxId");
  const cJSON* state = JsonMember(root.get(), "state");
  if (boxId == nullptr || state == nullptr) return std::nullopt;
  MPInfo point{};
  point.monitorId = cloud::JsonInt(boxId);
  // Data type 100 makes the state a binary value; the box id takes the monitorId's place as the
  // key.
  point.dataId = 100;
  point.state = cloud::JsonInt(state);
  // The point was value-initialised, so its other raw bytes stay zero and the raw value equals the
  // state's low 32 bits.
  const uint32_t low = static_cast<uint32_t>(point.state);
  std::memcpy(point.rawValue, &low, sizeof low);  // little-endian: the low 32 bits
  ChangeSet change;
  change.kind = kWriteDataBoxStates;
  change.points[point.monitorId] = point;
  return change;
}

std::string ReceivedText(std::string_view bytes) {
  // Decoding and encoding again replaces malformed sequences and stops at a zero byte. A message
  // ending in "}" plus a line break keeps everything up to the "}".
  std::string text = cloud::ToUtf8(cloud::FromUtf8(bytes));
  const std::size_t last = text.rfind('}');
  // With no "}" anywhere the text becomes empty.
  text.resize(last == std::string::npos ? 0 : last + 1);
  return text;
}

void HandleChannelMessage(SessionLink& link, Channel channel, std::string_view text) {
  std::optional<ChangeSet> change;
  switch (channel) {
    case Channel::COV:
      change = ParseCovMessage(text);
      break;
    case Channel::ADU:
      change = ParseAduMessage(text);
      break;
    case Channel::BOXSTATUS:
      change = ParseBoxStatusMessage(text);
      break;
  }
  if (!change) return;
  // Only the ADU channel asks for the catalogue to go with its change set.
  link.PushChanges(change->points, change->kind, channel == Channel::ADU);
}

}  // namespace channels
