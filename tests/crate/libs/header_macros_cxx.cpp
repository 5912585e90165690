// Both public headers in C++, the module library's first.
#include "nkm7api.h"
#include "nkmapi.h"

#include "header_macros.h"

// The interface's own names are still there.
static_assert(NKM_SLOT_COUNT == 16 && NKM7_MARK_EXTERNAL == 2, "the headers' constants");
