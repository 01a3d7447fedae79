/*
 * Sends each point a client wrote to the platform as one JSON message through the COV mailbox, one
 * point at a time, while holding the bound session link's write lock. ValueText renders the
 * point's value as text, JsonEscaped makes it fit inside a JSON string, and WriteBackMessage
 * builds the UTF-8 message. WriteCallback takes the lock, then for each point puts the message,
 * waits on the link's WriteSent signal and asks the mailbox to conclude the ticket. It stops at
 * the first failure and releases the lock on every path after taking it.
 */
#include "channels/write_back.h"

#include <cstring>
#include <cwchar>
#include <memory>

#include "cbl/clock.h"
#include "cbl/process_log.h"
#include "channels/cov_mailbox.h"
#include "channels/format_value.h"
#include "channels/session_link.h"
#include "cloud/text_codec.h"
#include "shared/data_types.h"

namespace channels {

namespace {

// Text points give their fixed text. Other points read the first eight bytes of rawValue as an
// unsigned number. With addrType 0 only the low 16 bits are shown, so raw 0x12345 gives "9029".
// Any other addrType is formatted by FormatValueText with the point's digit counts, and the narrow
// result is widened byte by byte.
std::wstring ValueText(const MPInfo& point) {
  if (point.dataId == kTextDataId) return std::wstring(FixedText(point.strValue));
  uint64_t raw = 0;
  // Copied rather than cast, so rawValue needs no particular alignment.
  std::memcpy(&raw, point.rawValue, sizeof raw);
  if (point.addrType == 0) return std::to_wstring(raw & 0xFFFFu);
  const std::string text = FormatValueText(raw, point.dataId, point.intDigits, point.fracDigits);
  return std::wstring(text.begin(), text.end());
}

// The real wait for `clockMs`, rounded up to whole milliseconds.
std::chrono::milliseconds RealWait(cbl::Clock& clock, int64_t clockMs) {
  return std::chrono::ceil<std::chrono::milliseconds>(clock.ToReal(clockMs));
}

// A text value may hold quotes, backslashes or control characters; escaped,
// the message stays one well-formed JSON object. Digits pass unchanged.
std::wstring JsonEscaped(const std::wstring& text) {
  std::wstring escaped;
  for (wchar_t c : text) {
    if (c == L'"' || c == L'\\') {
      escaped += L'\\';
      escaped += c;
    } else if (c < 0x20) {
      wchar_t code[8];
      std::swprintf(code, 8, L"\\u%04x", static_cast<unsigned>(c));
      escaped += code;
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace

std::string WriteBackMessage(const MPInfo& point) {
  // Example: monitorId 7 with the text value a"b gives
  // {"monitorId":"7","value":"a\"b","markId":1}. The id is decimal digits, so it needs no
  // escaping.
  const std::wstring message = L"{\"monitorId\":\"" + std::to_wstring(point.monitorId) + L"\",\"value\":\"" +
                               JsonEscaped(ValueText(point)) + L"\",\"markId\":1}";
  return cloud::ToUtf8(message);
}

int WriteCallback(MPInfoMap* points) {
  cbl::WriteLog(0, "ReadData");
  if (points == nullptr) return 1;
  const std::shared_ptr<cbl::Clock> clock = cbl::GetClock();
  const std::shared_ptr<SessionLink> link = BoundSessionLink();
  // With no link bound, the lock is never tried. Both failures return before anything is put into
  // the mailbox.
  if (!link || !link->WriteLock().waitFor(RealWait(*clock, kWriteLockWaitMs))) {
    cbl::WriteLog(2, "ReadData write lock not available, write not sent");
    return -1;
  }
  int result = 0;
  for (const auto& [monitorId, point] : *points) {
    const std::string message = WriteBackMessage(point);
    // Logged before the message is pending, so its "Websocket COV send:" line
    // can never come first.
    cbl::WriteLog(0, "ReadData:%s", message.c_str());
    const uint64_t ticket = TheCovMailbox().Put(message);
    // The wait's own result is ignored. Whether the message went out is settled by Conclude from
    // the ticket and the WriteSent signal.
    link->WriteSent().waitFor(RealWait(*clock, kWriteSentWaitMs));
    if (!TheCovMailbox().Conclude(ticket, link->WriteSent())) {
      cbl::WriteLog(2, "ReadData:%s not sent, the COV channel is down", message.c_str());
      result = -1;
      // The remaining points stay unsent, and the lock is still released below.
      break;
    }
  }
  link->WriteLock().release();
  return result;
}

}  // namespace channels
