// TEMPORARY definitions of neighbouring modules' operations, so that the
// program links while they are being written. Each owner deletes their stubs
// here when the real operations land. A stub that cannot do its job reports
// failure or stops with a fatal error.
#include "vm/fatal.h"
#include "vm/pending.h"
