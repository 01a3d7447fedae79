/*
 * Builds paths beside the running executable from its folder and a file name.
 */
#include "state/program_files.h"

#include "cbl/module_path.h"

namespace state {

std::string ProgramFolder() {
  return cbl::FolderOf(cbl::ExecutablePath());
}

std::string FileIn(const std::string& folder, const char* file) {
  return folder + "/" + file;
}

}  // namespace state
