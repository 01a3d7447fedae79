// A stand-in for libtagdepot.so that fails one step on purpose, for the
// session statuses the real library never gives: built once per fault
// (FAKE_NO_GETCONNNUM, FAKE_CALLBACK_FAILS, FAKE_START_FAILS). Every export
// it has answers 0 unless it is the failing one.
#include <cstdint>

#include "tagdepot/tagdepot_api.h"

TAGDEPOT_API int32_t InitData(BoxInfoList*) {
  return 0;
}
#ifdef FAKE_START_FAILS
TAGDEPOT_API int32_t StartServer() {
  return 1;
}
#else
TAGDEPOT_API int32_t StartServer() {
  return 0;
}
#endif
TAGDEPOT_API int32_t CloseServer() {
  return 0;
}
TAGDEPOT_API int32_t ReadData() {
  return 0;
}
TAGDEPOT_API int32_t WriteData(MPInfoMap*, int32_t, BoxInfoList*) {
  return 0;
}
#ifdef FAKE_CALLBACK_FAILS
TAGDEPOT_API int32_t SetCallBack(TagdepotWriteCallback) {
  return 1;
}
#else
TAGDEPOT_API int32_t SetCallBack(TagdepotWriteCallback) {
  return 0;
}
#endif
#ifndef FAKE_NO_GETCONNNUM
TAGDEPOT_API int32_t GetConnNum() {
  return 0;
}
#endif
