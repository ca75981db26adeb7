// Anchor translation unit: keeps korvo_clash a real library while its sources land.
namespace korvo::clash {
int package_anchor() { return 0; }
}  // namespace korvo::clash
