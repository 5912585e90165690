/*
 * Lifts the soft descriptor limit to the hard one and reports both values, which stay zero when
 * the limit cannot be read.
 */
#include "net/descriptor_limit.h"

#include <sys/resource.h>

namespace nkm::server {

DescriptorLimit RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  DescriptorLimit result{limit.rlim_cur, limit.rlim_cur};
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) result.now = raised.rlim_cur;
  }
  return result;
}

}  // namespace nkm::server
