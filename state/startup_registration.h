// The program's place in the desktop's start-up list: the autostart entry
// "Kivasto" that runs the executable with " -auto" at log-in. The option
// only marks how the program was started; the automatic login follows the
// remembered user's login flag.
#pragma once

namespace state {

// 1 when the entry exists (and is not switched off), else 0.
int IsStartupRegistered();
// Writes the entry for this executable. 1 on success, else 0.
int RegisterStartup();
// Removes the entry. 1 when none remains, else 0.
int RemoveStartupRegistration();

}  // namespace state
