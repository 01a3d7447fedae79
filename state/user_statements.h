// The SQL statements of the remembered-user store. Every value is pasted in
// with SQLite's own quoting ("%q"), so a name holding quotes is stored and
// found as it stands and can never change a statement; for names without
// quotes the text is exactly the one the store has always run.
#pragma once

#include <cstdint>
#include <string>

namespace state::detail {

inline constexpr wchar_t kUserTable[] = L"userinfo";
inline constexpr wchar_t kAutoVacuumSql[] = L"PRAGMA auto_vacuum = 1";

std::wstring CreateUserTableSql();
std::wstring SelectUserSql(const std::wstring& name);
std::wstring InsertUserSql(const std::wstring& name, int32_t remember, int32_t login, const std::wstring& password,
                           int64_t time);
std::wstring UpdateUserSql(int32_t remember, int32_t login, const std::wstring& password, int64_t time,
                           const std::wstring& name);
// Every user, the latest save first.
std::wstring SelectAllUsersSql();

}  // namespace state::detail
