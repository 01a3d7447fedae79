/*
 * Creates a unique folder under the system temporary folder with mkdtemp, removes it recursively
 * on destruction unless TAGWELL_TEST_KEEP is set, and writes small files into it.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace test_support {

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp replaces the six trailing X characters in place, so this string is both the pattern
  // and, afterwards, the folder's path: for example "<tmp>/tagwell-test-XXXXXX".
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  m_path = pattern;
}

TempDir::~TempDir() {
  if (getenv("TAGWELL_TEST_KEEP") != nullptr) return;
  // Errors are swallowed so the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  const std::string path = file(name);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

}  // namespace test_support
