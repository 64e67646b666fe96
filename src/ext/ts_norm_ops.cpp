// Operator family: ts norm ops.
#include "core/operator/custom_operator.h"
#include "ext/families.h"

namespace vorel::ext {

void register_ts_norm() {}

}  // namespace vorel::ext
