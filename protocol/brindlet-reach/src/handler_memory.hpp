// Memory for the operations of the carrier's reader and writer, kept and reused.
//
// Asio keeps the memory of one finished operation per thread for reuse. The
// carrier's reader, writer and consumers each have operations under way at the
// same time, so that one block went back and forth between them and most
// operations allocated. Each of the carrier's tasks therefore brings memory of
// its own (`HandlerMemory`), named by the completion handler's associated
// allocator, which Asio and Beast use for every operation under it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

#include <boost/system/error_code.hpp>

namespace brindlet_reach::detail {

// A few blocks, each reused for any operation that fits; more operations at
// once than blocks, or larger ones, take memory of their own. One thread only
// (the runtime's); destroy it only once no operation using it is left.
class HandlerMemory {
 public:
  HandlerMemory() = default;
  HandlerMemory(const HandlerMemory&) = delete;
  HandlerMemory& operator=(const HandlerMemory&) = delete;
  ~HandlerMemory() {
    for (auto& b : blocks_) ::operator delete(b.bytes);
  }

  void* allocate(std::size_t n) {
    for (auto& b : blocks_) {
      if (b.bytes && !b.used && b.size >= n) {
        b.used = true;
        return b.bytes;
      }
    }
    // A free block too small, or an empty one, is replaced by one that fits.
    for (auto& b : blocks_) {
      if (!b.used) {
        void* bytes = ::operator new(n);
        ::operator delete(b.bytes);
        b = {bytes, n, true};
        return bytes;
      }
    }
    return ::operator new(n);
  }

  void deallocate(void* p) {
    for (auto& b : blocks_) {
      if (b.bytes == p) {
        b.used = false;
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  struct Block {
    void* bytes = nullptr;
    std::size_t size = 0;
    bool used = false;
  };
  // A read or write under way, its completion posted, and a control frame
  // Beast writes from inside a read.
  std::array<Block, 4> blocks_{};
};

// The allocator that hands out a `HandlerMemory`'s blocks.
template <class T>
class HandlerAllocator {
 public:
  using value_type = T;

  explicit HandlerAllocator(HandlerMemory* memory) noexcept : memory_(memory) {}
  template <class U>
  HandlerAllocator(const HandlerAllocator<U>& other) noexcept : memory_(other.memory()) {}

  T* allocate(std::size_t n) { return static_cast<T*>(memory_->allocate(sizeof(T) * n)); }
  void deallocate(T* p, std::size_t) noexcept { memory_->deallocate(p); }

  HandlerMemory* memory() const noexcept { return memory_; }
  template <class U>
  bool operator==(const HandlerAllocator<U>& other) const noexcept { return memory_ == other.memory(); }

 private:
  HandlerMemory* memory_;
};

// The completion of one read, write or timer wait of the carrier's reader or
// writer: calls `fn(target, ec, n)` (n is 0 for a wait). `keep` holds what
// `target` and `memory` live in until the completion has run or been dropped.
struct IoCompletion {
  using allocator_type = HandlerAllocator<void>;

  void (*fn)(void* target, const boost::system::error_code& ec, std::size_t n) = nullptr;
  void* target = nullptr;
  HandlerMemory* memory = nullptr;
  std::shared_ptr<const void> keep;

  allocator_type get_allocator() const noexcept { return allocator_type(memory); }
  void operator()(const boost::system::error_code& ec, std::size_t n) { fn(target, ec, n); }
  void operator()(const boost::system::error_code& ec) { fn(target, ec, 0); }
};

// One block for a single operation that may be started from any thread: the
// writer's wake-up, of which at most one is ever on its way. Falls back to
// memory of its own when the block is taken or too small.
class OneBlock {
 public:
  static constexpr std::size_t size = 256;

  void* allocate(std::size_t n) {
    if (n <= size && !used_.exchange(true, std::memory_order_acquire)) return bytes_;
    return ::operator new(n);
  }
  void deallocate(void* p) {
    if (p == bytes_) {
      used_.store(false, std::memory_order_release);
      return;
    }
    ::operator delete(p);
  }

 private:
  alignas(std::max_align_t) unsigned char bytes_[size];
  std::atomic<bool> used_{false};
};

template <class T>
class OneBlockAllocator {
 public:
  using value_type = T;

  explicit OneBlockAllocator(OneBlock* block) noexcept : block_(block) {}
  template <class U>
  OneBlockAllocator(const OneBlockAllocator<U>& other) noexcept : block_(other.block()) {}

  T* allocate(std::size_t n) { return static_cast<T*>(block_->allocate(sizeof(T) * n)); }
  void deallocate(T* p, std::size_t) noexcept { block_->deallocate(p); }

  OneBlock* block() const noexcept { return block_; }
  template <class U>
  bool operator==(const OneBlockAllocator<U>& other) const noexcept { return block_ == other.block(); }

 private:
  OneBlock* block_;
};

}  // namespace brindlet_reach::detail
