// The random bytes that download answers are made of.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace torvak::server {

// Incompressible bytes made once at start; every download body is written from this block, never copied.
class RandomBlock {
 public:
  static constexpr std::size_t kSize = 4u << 20;

  RandomBlock();
  std::span<const std::byte> bytes() const { return bytes_; }

 private:
  std::vector<std::byte> bytes_;
};

}  // namespace torvak::server
