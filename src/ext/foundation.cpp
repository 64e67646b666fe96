// Operator family: foundation.
#include "core/operator/custom_operator.h"
#include "ext/families.h"

namespace vorel::ext {

void register_foundation() {}

}  // namespace vorel::ext
