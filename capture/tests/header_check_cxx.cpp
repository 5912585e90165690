// The capture library's header alone in C++20, warnings as errors.
#include "nkmcapture.h"

#if defined(NKMC_API)
#error "nkmcapture.h leaves NKMC_API defined"
#endif

static_assert(NKMC_END_TRIGGER_TIMEOUT == 5 && NKM7_MARK_EXTERNAL == 2, "the headers' constants");
static_assert(sizeof(NKMC_Summary) % 8 == 0,
              "the summary has no tail of padding a C compiler lays out otherwise");
