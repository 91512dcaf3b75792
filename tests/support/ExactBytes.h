#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>

namespace tw::test {

// A copy of some bytes in an allocation of exactly their size, so that AddressSanitizer reports
// any read past them (a vector's spare capacity would hide it).
class ExactBytes {
 public:
  explicit ExactBytes(std::span<const std::byte> bytes)
      : size_(bytes.size()), data_(new std::byte[bytes.size()]) {
    if (size_ != 0) std::memcpy(data_.get(), bytes.data(), size_);
  }
  [[nodiscard]] std::span<const std::byte> Span() const { return {data_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<std::byte[]> data_;
};

}  // namespace tw::test
