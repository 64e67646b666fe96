// The extension operator families, in registration order.
#pragma once

namespace vorel::ext {

using FamilyRegistrar = void (*)();

// Each pushes its family table's rows onto the registration list in table order.
void register_foundation();
void register_ts_norm();
void register_event();
void register_compat();
void register_talib();
void register_technical();
// Listed after the built-in operators.
void register_groups();

// The catalogue lists the operators in the reverse of this order.
inline constexpr FamilyRegistrar kFamilies[] = {
    register_foundation, register_ts_norm, register_event,
    register_compat,     register_talib,   register_technical,
};

}  // namespace vorel::ext
