/*
 * Builds errors as immutable, shared chains: wrapping adds a node that points at the cause's node,
 * so copies are cheap and causes stay intact.
 */
#include "firmware/base/error.h"

#include <cstdio>
#include <vector>

namespace padwire {

std::string VSprintf(const char* fmt, va_list args) {
  va_list copy;
  // The first pass consumes its list, and a long text needs a second pass over args.
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  // n excludes the terminator: 255 characters fit here, 256 need the 257-byte buffer.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), fmt, args);
  return std::string(big.data(), n);
}

std::string Sprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = VSprintf(fmt, args);
  va_end(args);
  return out;
}

// Braced initialisers run left to right, so the copy is made before the move.
Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{message, std::move(message), nullptr})) {}

Error Error::Wrap(std::string_view context, const Error& cause) {
  if (!cause) return Error();
  std::string own(context);
  std::string full = own + ": " + cause.message();
  return Error(std::make_shared<const Rep>(Rep{std::move(full), std::move(own), cause.rep_}));
}

Error Error::Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = VSprintf(fmt, args);
  va_end(args);
  return Error(std::move(text));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->full : kEmpty;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

// Compares each layer's own text, so "a: b" matches "a" or "b" but not the joined text.
bool Error::Is(std::string_view own_message) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->own == own_message) return true;
  }
  return false;
}

}  // namespace padwire
