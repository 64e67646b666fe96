// Operator family: technical.
#include "core/operator/custom_operator.h"
#include "ext/families.h"

namespace vorel::ext {

void register_technical() {}

}  // namespace vorel::ext
