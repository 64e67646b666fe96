// The operator objects of user operators (see core/operator/user_operators.h): argument reading,
// the kernel call and how its status becomes an error.
#pragma once

#include <memory>

#include "core/operator/user_operators.h"

namespace vorel::ext {

// Sets the entry's factory to this family's and puts it in the process-wide table.
void register_user_operator(UserOperatorEntry entry);

}  // namespace vorel::ext
