// TEMPORARY: declarations of neighbouring modules' operations that the
// machine calls, until their own headers land. Each owner moves the
// declaration into their header and deletes it here (and the matching stub
// in pending_stubs.cpp).
#pragma once

#include "glk/glk.h"

// Launcher: the game file and the start-up error.
#include "launcher/launcher.h"

#include "bridge/bridge.h"

// Acceleration.
#include "vm/accel.h"

// Saved games and undo.
glui32 save_game(strid_t stream);
glui32 restore_game(strid_t stream);
glui32 push_undo();
glui32 pop_undo();
void prepare_undo_store();
void release_undo_store();
