// The single-slot mailbox that carries one write-back message at a time from
// the write callback to the COV channel's sending thread.
//
// Protocol: a writer holding the write lock calls Put, waits (bounded) for
// the write-sent event, then calls Conclude, which tells whether its message
// went out and leaves the slot empty either way. The sending thread calls
// Take, hands the text to the connection and calls Sent from the
// connection's completion. Sent sets the write-sent event only for the
// message the writer is still waiting for, so a late completion of a
// withdrawn message can never be taken for the next writer's.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/sync/event.h"

namespace channels {

class CovMailbox {
 public:
  // Places a message (outgoingText) and marks it pending; returns its ticket.
  uint64_t Put(std::string text);
  // The pending message with its ticket, now in flight; nothing when empty.
  std::optional<std::pair<uint64_t, std::string>> Take();
  // The message with `ticket` was handed to the connection: sets the
  // write-sent event if its writer has not given up on it.
  void Sent(uint64_t ticket, platform::sync::Event& writeSent);
  // The message with `ticket` could not be handed to the connection: it
  // becomes pending again, so the next connection sends it, unless its
  // writer has given up on it meanwhile.
  void PutBack(uint64_t ticket, std::string text);
  // Ends the writer's wait for `ticket`: empties the slot, resets the
  // write-sent event and returns whether the message was sent.
  bool Conclude(uint64_t ticket, platform::sync::Event& writeSent);
  // A message is waiting to be taken (outgoingPending).
  bool Pending();

 private:
  std::mutex m_mutex;
  std::string m_text;
  bool m_pending = false;
  bool m_sent = false;
  uint64_t m_ticket = 0;  // ticket of the message whose writer is waiting; 0 none
  uint64_t m_lastTicket = 0;
};

// The COV channel's mailbox.
CovMailbox& TheCovMailbox();

}  // namespace channels
