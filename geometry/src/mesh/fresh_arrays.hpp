// The arrays of placed mesh copies, which are fresh memory: on a large model they are most of the
// run's bytes, and on a machine where the first write to a fresh page is dear their page faults
// outweigh the work of filling them. Each array large enough to matter first has the heap ahead of
// it prepared for huge pages (see korvo/core/heap_ahead.hpp), at any thread count: the thread's
// arrays then fall into blocks that are backed 2 MiB at a time. On the 06 railway file that takes
// the run's page faults from 880,000 to some 320,000 at one thread and 450,000 at eight.
//
// They are no longer populated one array at a time (korvo/core/populate.hpp): that held the
// address space's lock for every array, which the other threads' heap growth waits for, and was
// therefore kept to one thread, where the huge pages now save more.
#pragma once

#include <cstddef>
#include <vector>

#include "korvo/core/heap_ahead.hpp"

namespace korvo::geometry::fresh_arrays {

// `n` zeros.
template <class T>
[[nodiscard]] std::vector<T> zeros(std::size_t n) {
  std::vector<T> v;
  v.reserve(n);
  core::heap_ahead::prepare_after(v.data(), n * sizeof(T));
  v.resize(n);
  return v;
}

// A copy of `source`.
template <class T>
[[nodiscard]] std::vector<T> copy(const std::vector<T>& source) {
  std::vector<T> v;
  v.reserve(source.size());
  core::heap_ahead::prepare_after(v.data(), source.size() * sizeof(T));
  v.assign(source.begin(), source.end());
  return v;
}

}  // namespace korvo::geometry::fresh_arrays
