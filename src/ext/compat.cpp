// Operator family: compat.
#include "core/operator/custom_operator.h"
#include "ext/families.h"

namespace vorel::ext {

void register_compat() {}

}  // namespace vorel::ext
