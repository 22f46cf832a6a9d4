// Formerly the temporary declarations of neighbouring modules; they have all
// landed. Kept only so that files still including it build; include the
// modules' own headers instead.
#pragma once

#include "bridge/bridge.h"
#include "launcher/launcher.h"
#include "persist/persist.h"
#include "vm/accel.h"
