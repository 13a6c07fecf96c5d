// Scratch memory for the values of one row: padded char(n) texts, numeric
// bodies. Memory handed out stays valid and in place until reset(); reset()
// keeps the blocks, so a worker that reuses one Arena allocates nothing in the
// steady state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace plank {

class Arena {
 public:
  explicit Arena(size_t block_size = 64 * 1024) : block_size_(block_size) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  uint8_t* allocate(size_t n) {
    if (current_ < blocks_.size() && used_ + n <= blocks_[current_].size) {
      uint8_t* p = blocks_[current_].data.get() + used_;
      used_ += n;
      return p;
    }
    return allocate_slow(n);
  }

  void reset() {
    current_ = 0;
    used_ = 0;
    // Drop oversized blocks so one huge row does not pin its memory forever.
    std::erase_if(blocks_, [&](const Block& b) { return b.size > block_size_; });
  }

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> data;
    size_t size;
  };

  uint8_t* allocate_slow(size_t n) {
    // Move to the next block that can hold n, appending one when none is left.
    while (current_ + 1 < blocks_.size()) {
      ++current_;
      used_ = 0;
      if (n <= blocks_[current_].size) {
        used_ = n;
        return blocks_[current_].data.get();
      }
    }
    size_t size = n > block_size_ ? n : block_size_;
    blocks_.push_back(Block{std::make_unique_for_overwrite<uint8_t[]>(size), size});
    current_ = blocks_.size() - 1;
    used_ = n;
    return blocks_[current_].data.get();
  }

  size_t block_size_;
  std::vector<Block> blocks_;
  size_t current_ = 0;
  size_t used_ = 0;
};

}  // namespace plank
