/*
 * Wraps the platform autostart calls with this program's fixed entry name, display name and start
 * option, and registers the current executable's path.
 */
#include "state/startup_registration.h"

#include "cbl/module_path.h"
#include "platform/autostart/autostart.h"

namespace state {
namespace {

constexpr char kEntryName[] = "Kivasto";
constexpr char kDisplayName[] = "Tagwell";
constexpr char kOption[] = "-auto";

}  // namespace

int IsStartupRegistered() {
  return platform::autostart::IsRegistered(kEntryName);
}

int RegisterStartup() {
  // The executable path is read afresh at each call.
  return platform::autostart::Register(kEntryName, kDisplayName, cbl::ExecutablePath(), kOption);
}

int RemoveStartupRegistration() {
  return platform::autostart::Remove(kEntryName);
}

}  // namespace state
