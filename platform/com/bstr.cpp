// BSTR storage: [uint32 byte length][characters][terminating zero], the
// pointer handed out is the first character.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/com/variant.h"

namespace {

// Longest BSTR accepted, in characters: keeps the byte length in 32 bits.
constexpr unsigned kMaxBstrChars = (0x7FFFFFF0u - sizeof(uint32_t)) / sizeof(OLECHAR) - 1;

uint32_t* Header(BSTR bstr) {
  return reinterpret_cast<uint32_t*>(bstr) - 1;
}

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, unsigned length) {
  if (length > kMaxBstrChars) return nullptr;
  // The header is 4 bytes; allocate a whole wchar_t in front so the text stays aligned.
  size_t bytes = sizeof(OLECHAR) + (static_cast<size_t>(length) + 1) * sizeof(OLECHAR);
  auto* block = static_cast<unsigned char*>(std::malloc(bytes));
  if (block == nullptr) return nullptr;
  BSTR result = reinterpret_cast<BSTR>(block + sizeof(OLECHAR));
  *Header(result) = static_cast<uint32_t>(length * sizeof(OLECHAR));
  if (text != nullptr) {
    std::memcpy(result, text, length * sizeof(OLECHAR));
  } else {
    std::memset(result, 0, length * sizeof(OLECHAR));
  }
  result[length] = 0;
  return result;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  size_t length = std::wcslen(text);
  if (length > kMaxBstrChars) return nullptr;
  return SysAllocStringLen(text, static_cast<unsigned>(length));
}

BOOL SysReAllocString(BSTR* bstr, const OLECHAR* text) {
  if (bstr == nullptr) return FALSE;
  BSTR copy = SysAllocString(text);
  if (copy == nullptr && text != nullptr) return FALSE;
  SysFreeString(*bstr);
  *bstr = copy;
  return TRUE;
}

void SysFreeString(BSTR bstr) {
  if (bstr == nullptr) return;
  std::free(reinterpret_cast<unsigned char*>(bstr) - sizeof(OLECHAR));
}

unsigned SysStringByteLen(BSTR bstr) {
  return bstr == nullptr ? 0 : *Header(bstr);
}

unsigned SysStringLen(BSTR bstr) {
  return SysStringByteLen(bstr) / sizeof(OLECHAR);
}
