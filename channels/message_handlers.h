// What the channels do with a received message: each well-formed message
// becomes a change set (ordered map key -> MPInfo) handed to the OPC
// library's WriteData through the session link (SessionLink::PushChanges):
//   COV        kind 0, keyed by monitorId, no catalogue
//   ADU        kind operType (1 add, 2 update, 3 delete, others: empty set),
//              keyed by monitorId, with the catalogue
//   BOXStatus  kind 4, one record keyed by the box id, no catalogue
// A text that does not parse, or lacks any required key anywhere, hands
// nothing on. Handlers keep no state; they run on the channel's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "channels/channel_runner.h"
#include "channels/session_link.h"
#include "shared/catalog.h"
#include "shared/write_data.h"

namespace channels {

// A parsed message: the change set and its kind.
struct ChangeSet {
  int32_t kind = kWriteDataValues;  // a WriteDataKind, or an unknown ADU operType as received
  MPInfoMap points;
};

// Parsers of the three message kinds (UTF-8 JSON text). Nothing when the
// text is malformed or a required key is missing.
std::optional<ChangeSet> ParseCovMessage(std::string_view text);
std::optional<ChangeSet> ParseAduMessage(std::string_view text);
std::optional<ChangeSet> ParseBoxStatusMessage(std::string_view text);

// What the channels make of received bytes before logging and parsing them:
// the bytes decoded as UTF-8 (each malformed sequence becomes U+FFFD, a zero
// byte ends the text) and encoded again, so the log and the parser only ever
// see valid UTF-8, with everything after the last "}" dropped; a text
// without "}" becomes empty.
std::string ReceivedText(std::string_view bytes);

// Parses a channel's message and hands the change set to the link, with the
// catalogue for ADU (the link hands it on only while the service runs and
// WriteData is bound).
void HandleChannelMessage(SessionLink& link, Channel channel, std::string_view text);

}  // namespace channels
