// Where the program keeps its files: the folder of its own executable,
// never the working folder.
#pragma once

#include <string>

namespace state {

inline constexpr char kUserDatabaseFile[] = "userinfo.db";
inline constexpr char kServerConfigFile[] = "sevconf.ini";
inline constexpr char kProtocolConfigFile[] = "protocolconf.ini";

// The executable's folder, without a trailing "/"; empty when unknown.
std::string ProgramFolder();

// `folder` + "/" + `file`.
std::string FileIn(const std::string& folder, const char* file);

}  // namespace state
