// Alignments shared by the product jobs of one run.
//
// Every linear placement along an alignment and every sectioned solid on its directrix needs the
// alignment's curve. Each job has a decoder of its own, and a decoder's curves are parsed once for
// it; without a store a run of 10^4 sleepers along one track parses that track 10^4 times. A store
// made for one run keeps each parsed curve (and each sampled basis curve) for every later job on
// the same bytes with the same decoder settings. It is thread-safe and bounded: past its budget
// further curves are parsed per decoder as before, and nothing is evicted.
//
// A job installs the store for its thread with a Scope; outside one, nothing is shared.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry::alignment_store {

class Store;

// A store for decoders over `content` whose strict-REAL switch and unit scales match the given
// decoder's (read once, here).
[[nodiscard]] std::shared_ptr<Store> make_store(core::EntityDecoder& settings);

// Installs the store for the calling thread until the scope ends (the previous one comes back).
class Scope {
 public:
  explicit Scope(std::shared_ptr<Store> store) noexcept;
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope();

 private:
  std::shared_ptr<Store> previous_;
};

// The number of curves the store keeps (parsed alignments and sampled curves).
[[nodiscard]] std::size_t kept(const Store& store);

}  // namespace korvo::geometry::alignment_store
