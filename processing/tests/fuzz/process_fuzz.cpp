// Whole models through the processing pipeline, every collector switched on, with a second run over
// the same bytes that must emit the same stream.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvo/processing/process.hpp"

namespace {

class Counter final : public korvo::processing::ProcessingSink {
 public:
  std::size_t meshes = 0;
  std::size_t batches = 0;
  void on_batch(std::span<const korvo::processing::MeshData> batch, std::size_t, std::size_t) override {
    meshes += batch.size();
    ++batches;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  korvo::processing::ProcessingRequest request;
  request.batch_size = 2;
  request.pass_size = 3;
  request.space_properties = true;
  request.presentation_layers = true;
  request.quick_bootstrap = true;
  request.finishes = true;
  request.opening_filter = 2;
  request.keep_meshes = true;
  request.instancing = true;
  Counter first, second;
  const auto a = korvo::processing::process(bytes, request, first);
  const auto b = korvo::processing::process(bytes, request, second);
  if (first.meshes != second.meshes || first.batches != second.batches || a.meshes.size() != b.meshes.size()) {
    std::abort();
  }
  return 0;
}
