/*
 * Implements the single-slot mailbox. Every method takes the one mutex, and the ticket set by Put
 * ties the sending thread's Sent and PutBack calls, and the writer's Conclude, to that one
 * message.
 */
#include "channels/cov_mailbox.h"

namespace channels {

uint64_t CovMailbox::Put(std::string text) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_text = std::move(text);
  m_pending = true;
  m_sent = false;
  // Tickets count up from 1, so 0 always means no waiting writer. A new Put replaces any earlier
  // message together with its ticket.
  m_ticket = ++m_lastTicket;
  return m_ticket;
}

std::optional<std::pair<uint64_t, std::string>> CovMailbox::Take() {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (!m_pending || m_text.empty()) return std::nullopt;
  m_pending = false;
  std::pair<uint64_t, std::string> message{m_ticket, std::move(m_text)};
  m_text.clear();
  return message;
}

void CovMailbox::Sent(uint64_t ticket, platform::sync::Event& writeSent) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (ticket == 0 || ticket != m_ticket) return;
  m_sent = true;
  writeSent.set();
}

void CovMailbox::PutBack(uint64_t ticket, std::string text) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (ticket == 0 || ticket != m_ticket || m_pending || m_sent) return;
  m_text = std::move(text);
  m_pending = true;
}

bool CovMailbox::Conclude(uint64_t ticket, platform::sync::Event& writeSent) {
  std::lock_guard<std::mutex> guard(m_mutex);
  // A ticket replaced by a later Put leaves the slot and the event to that later writer, and its
  // caller is told the message was not sent.
  if (ticket != m_ticket) return false;
  const bool sent = m_sent;
  m_text.clear();
  m_pending = false;
  m_sent = false;
  m_ticket = 0;
  writeSent.reset();
  return sent;
}

bool CovMailbox::Pending() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_pending;
}

CovMailbox& TheCovMailbox() {
  static CovMailbox mailbox;
  return mailbox;
}

}  // namespace channels
