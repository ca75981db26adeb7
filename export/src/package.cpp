// Anchor translation unit: keeps korvo_export a real library while its sources land.
// `export` is a C++ keyword, so this package's namespace is korvo::exports.
namespace korvo::exports {
int package_anchor() { return 0; }
}  // namespace korvo::exports
