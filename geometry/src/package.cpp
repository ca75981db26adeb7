// Anchor translation unit: keeps korvo_geometry a real library while its sources land.
namespace korvo::geometry {
int package_anchor() { return 0; }
}  // namespace korvo::geometry
