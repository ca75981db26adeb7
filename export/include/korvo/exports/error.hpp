// The export package's error type for the STEP writers (the GLB exporter has its own codes,
// korvo::exports::ExportError).
#pragma once

#include <string>
#include <utility>

namespace korvo::exports {

enum class ErrorKind {
  Io,                   // writing the output failed
  UnrepresentedEntity,  // a record's entity has no representation in the target schema
  InvalidInput,         // the caller's input cannot be written (a bad edit log, options it does not take)
};

struct Error {
  ErrorKind kind = ErrorKind::Io;
  std::string detail;

  [[nodiscard]] const std::string& message() const noexcept { return detail; }
  [[nodiscard]] static Error io(std::string text) { return Error{ErrorKind::Io, std::move(text)}; }
};

}  // namespace korvo::exports
