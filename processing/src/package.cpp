// Anchor translation unit: keeps korvo_processing a real library while its sources land.
namespace korvo::processing {
int package_anchor() { return 0; }
}  // namespace korvo::processing
