// Operator family: talib ops.
#include "core/operator/custom_operator.h"
#include "ext/families.h"

namespace vorel::ext {

void register_talib() {}

}  // namespace vorel::ext
