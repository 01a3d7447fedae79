/*
 * Gives every caller the one ServerState, constructed on first use.
 */
#include "tagdepot/server_state.h"

namespace tagdepot {

ServerState& State() {
  static ServerState state;
  return state;
}

}  // namespace tagdepot
