// Received datagrams handed over in their read buffers.
#include <utility>

#include "brindlet_reach/ws.hpp"
#include "datagram_pool.hpp"

namespace brindlet_reach::ws {

// Keeps a received datagram as an offset and size within the buffer it was read into, and gives
// that buffer back to the shared pool on destruction or before move assignment replaces it. Moving
// empties the source's pool pointer, so its later destruction gives nothing back.
DatagramBuffer::DatagramBuffer(std::shared_ptr<Pool> pool, Frame bytes, std::size_t offset, std::size_t size)
    : pool_(std::move(pool)), buffer_(std::move(bytes)), offset_(offset), size_(size) {}

DatagramBuffer::DatagramBuffer(DatagramBuffer&& other) noexcept
    : pool_(std::move(other.pool_)),
      buffer_(std::move(other.buffer_)),
      offset_(std::exchange(other.offset_, 0)),
      size_(std::exchange(other.size_, 0)) {}

DatagramBuffer& DatagramBuffer::operator=(DatagramBuffer&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    buffer_ = std::move(other.buffer_);
    offset_ = std::exchange(other.offset_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

DatagramBuffer::~DatagramBuffer() { give_back(); }

void DatagramBuffer::give_back() {
  // The pool gets only vectors that own storage; an empty one is just reset.
  if (pool_ && buffer_.capacity() != 0) pool_->give(std::move(buffer_));
  pool_.reset();
  buffer_ = Frame{};
  offset_ = size_ = 0;
}

}  // namespace brindlet_reach::ws
