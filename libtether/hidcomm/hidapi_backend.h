// Real HID devices through hidapi (hidraw). Report lengths come from the
// device's report descriptor in sysfs, since this hidapi cannot read it.
#pragma once

#include <memory>

#include "libtether/hidcomm/hid_backend.h"

namespace hidcomm {

std::shared_ptr<HidBackend> MakeHidapiBackend();

}  // namespace hidcomm
