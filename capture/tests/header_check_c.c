/* The capture library's header alone in C11: it brings the module library's
 * header itself and leaves no helper macro behind. */
#include "nkmcapture.h"

#if defined(NKMC_API)
#error "nkmcapture.h leaves NKMC_API defined"
#endif

_Static_assert(NKMC_END_TRIGGER_TIMEOUT == 5 && NKM7_MARK_EXTERNAL == 2, "the headers' constants");

/* A C program can name every type. */
static int32_t TakesAll(NKMC_Session* session, const NKMC_Summary* summary,
                        const NKMC_Progress* progress, const NKMC_Event* event) {
  return session == 0 && summary == 0 && progress == 0 && event == 0 ? NKMC_OK : NKMC_ERR_STATE;
}
int32_t (*const nkmcapture_header_check_c)(NKMC_Session*, const NKMC_Summary*, const NKMC_Progress*,
                                           const NKMC_Event*) = TakesAll;
