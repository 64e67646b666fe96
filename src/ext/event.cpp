// Operator family: event.
#include "core/operator/custom_operator.h"
#include "ext/families.h"

namespace vorel::ext {

void register_event() {}

}  // namespace vorel::ext
