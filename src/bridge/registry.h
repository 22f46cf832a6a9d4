// The hooks through which the library announces the objects it creates and
// destroys; they work on the current bridge.
#pragma once

#include "glk/glk.h"

DispatchRock register_object(void *object, glui32 objclass);
void unregister_object(void *object, glui32 objclass, DispatchRock rock);
