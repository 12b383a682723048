/*
 * Tests a size against an upper limit only, so zero and negative values pass, and logs each
 * refusal.
 */
#include "sonmira/support/resource_bounds.h"

#include "sonmira/support/log.h"

namespace sonmira {

bool resource_bound_check(const char* what, int64_t value, int64_t bound, const char* unit) {
  if (value <= bound) return true;
  log_error("%s is %lld, above its bound of %lld %s.\n", what, static_cast<long long>(value),
            static_cast<long long>(bound), unit);
  return false;
}

}  // namespace sonmira
