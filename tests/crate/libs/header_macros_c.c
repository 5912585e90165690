/* Both public headers in C, the crate library's first. */
#include "nkmapi.h"

#include "nkm7api.h"

#include "header_macros.h"

/* The interface's own names are still there. */
_Static_assert(NKM_SLOT_COUNT == 16 && NKM7_MARK_EXTERNAL == 2, "the headers' constants");
