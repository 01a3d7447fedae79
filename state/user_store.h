// The remembered users: one row per user name in the SQLite database
// "userinfo.db" beside the executable (table "userinfo"), with the
// remember and login flags, the password scrambled with the machine keys
// (see password_scramble.h) and the time of the last save.
//
// The database is opened and closed within each call; rows are never
// deleted. Failures of the database are written to standard output as
// "[SQL]CreateDataTable <message>" and end the call. Use from one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "state/machine_keys.h"
#include "state/password_scramble.h"

namespace state {

// Names and passwords longer than this many characters are not stored.
constexpr size_t kMaxUserFieldLength = 63;

struct UserRecord {
  std::wstring name;
  std::wstring password;  // the clear password, or empty when not remembered
  int32_t remember = 0;   // 0 or 1
  int32_t login = 0;      // 0 or 1: log this user in at start-up
};

// Seconds since 1970-01-01 00:00 UTC.
using SecondsClock = std::function<int64_t()>;
int64_t SystemSeconds();

class UserStore {
 public:
  // `keys` must outlive the store.
  UserStore(std::string databasePath, const MachineKeySource& keys, SecondsClock now = SystemSeconds);

  // The hook LoadUserInfo tells the user through when the network adapter is
  // missing (once per call).
  void setMessageHook(MessageHook hook) { m_showMessage = std::move(hook); }

  // Stores or updates the user `name`. With `remember` the password is
  // scrambled and kept; when that fails (no machine keys), or the password
  // is longer than kMaxUserFieldLength, the user is kept with an empty
  // password and remember 0. Without `remember` the password is emptied.
  // Returns false when nothing was stored: the name is empty, longer than
  // kMaxUserFieldLength or holds a zero character, or the database failed.
  bool SaveUserInfo(const std::wstring& name, const std::wstring& password, int32_t remember, int32_t login);

  // Appends every stored user, newest save first. A remembered password that
  // cannot be unscrambled is listed empty with remember 0. Rows whose name
  // is empty or too long are skipped.
  void LoadUserInfo(std::vector<UserRecord>& list);

 private:
  std::string m_databasePath;
  const MachineKeySource& m_keys;
  SecondsClock m_now;
  MessageHook m_showMessage;
};

}  // namespace state
