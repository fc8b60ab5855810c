// The records are header-only; this unit makes sure the header stands on its own and gives the
// package its library.
#include "types/types.h"
