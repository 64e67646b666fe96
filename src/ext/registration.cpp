#include "ext/registration.h"

#include <mutex>

#include "ext/families.h"
#include "ext/talib_cache.h"

namespace vorel::ext {

void register_all_operators() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The catalogue lists operators in the reverse of this order; each family pushes its
    // table's rows in table order.
    for (const FamilyRegistrar registrar : kFamilies) registrar();
    register_groups();
  });
}

void clear_thread_caches() { IndicatorCache::local().clear(); }

}  // namespace vorel::ext
