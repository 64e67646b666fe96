// Gives every static library at least one translation unit, whatever its folder holds.
namespace vorel {
[[maybe_unused]] static void build_anchor() {}
}  // namespace vorel
