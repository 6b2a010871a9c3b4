// A byte ring over memory the application owns, with its count in the control block.
//
// One producer and one consumer, each on one thread at a time. The producer copies bytes in at
// tail_ and then adds to the count with release order; the consumer reads the count with acquire
// order, copies bytes out at head_ and then subtracts. Only the producer touches tail_ and only
// the consumer touches head_, so neither needs to be atomic; the count is the one shared word.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

namespace sirolo {

class Ring {
 public:
  // Attaches to capacity bytes at buffer, empty; count is the control block's field.
  void Attach(uint8_t* buffer, uint32_t capacity, int32_t* count) {
    buffer_ = buffer;
    capacity_ = capacity;
    count_ = count;
    head_ = 0;
    tail_ = 0;
    std::atomic_ref<int32_t>(*count_).store(0, std::memory_order_release);
  }

  // Forgets the memory; the count reads 0. Neither side may be running.
  void Detach() {
    if (count_ != nullptr) std::atomic_ref<int32_t>(*count_).store(0, std::memory_order_release);
    buffer_ = nullptr;
    capacity_ = 0;
    count_ = nullptr;
    head_ = tail_ = 0;
  }

  uint32_t Capacity() const { return capacity_; }

  uint32_t Count() const {
    if (count_ == nullptr) return 0;
    return static_cast<uint32_t>(std::atomic_ref<int32_t>(*count_).load(std::memory_order_acquire));
  }

  uint32_t Free() const { return capacity_ - Count(); }

  // Either side: a read-modify-write of the count that leaves it as it is. The consumer's Drop and
  // the producer's Write are read-modify-writes of the same word (acquire and release both), so
  // whichever of them comes after this in the count's order sees what came before it.
  void Fence() {
    if (count_ != nullptr)
      std::atomic_ref<int32_t>(*count_).fetch_add(0, std::memory_order_acq_rel);
  }

  // Producer: copies in as many of n bytes as fit and publishes them; returns how many.
  uint32_t Write(const uint8_t* data, uint32_t n) {
    uint32_t room = Free();
    if (n > room) n = room;
    if (n == 0) return 0;
    uint32_t first = capacity_ - tail_;
    if (first > n) first = n;
    std::memcpy(buffer_ + tail_, data, first);
    std::memcpy(buffer_, data + first, n - first);
    tail_ = Advance(tail_, n);
    std::atomic_ref<int32_t>(*count_).fetch_add(static_cast<int32_t>(n),
                                                 std::memory_order_release);
    return n;
  }

  // Producer: the free space as at most two spans, in order (the second empty unless the space
  // wraps); fill a prefix of them, then publish it with Produce. Returns the free space.
  uint32_t FreeSpans(uint8_t** first, uint32_t* first_size, uint8_t** second,
                     uint32_t* second_size) const {
    uint32_t room = Free();
    uint32_t to_end = capacity_ - tail_;
    *first = buffer_ + tail_;
    *first_size = room < to_end ? room : to_end;
    *second = buffer_;
    *second_size = room - *first_size;
    return room;
  }

  // Producer: publishes n bytes written at the start of the free spans (at most their size).
  void Produce(uint32_t n) {
    if (n == 0) return;
    tail_ = Advance(tail_, n);
    std::atomic_ref<int32_t>(*count_).fetch_add(static_cast<int32_t>(n),
                                                 std::memory_order_release);
  }

  // Consumer: the waiting bytes as at most two spans, in order; returns how many are waiting.
  uint32_t DataSpans(const uint8_t** first, uint32_t* first_size, const uint8_t** second,
                     uint32_t* second_size) const {
    uint32_t n = Count();
    uint32_t to_end = capacity_ - head_;
    *first = buffer_ + head_;
    *first_size = n < to_end ? n : to_end;
    *second = buffer_;
    *second_size = n - *first_size;
    return n;
  }

  // Consumer: takes n of the waiting bytes (at most as many as wait) without copying them.
  void Skip(uint32_t n) { Drop(n); }

  // Consumer: copies out exactly n bytes without taking them; false when fewer are waiting.
  bool Peek(uint8_t* out, uint32_t n) const {
    if (n > Count()) return false;
    if (n == 1) {  // a byte at a time, the common case, without a call
      *out = buffer_[head_];
      return true;
    }
    if (n == 0) return true;
    uint32_t first = capacity_ - head_;
    if (first > n) first = n;
    std::memcpy(out, buffer_ + head_, first);
    std::memcpy(out + first, buffer_, n - first);
    return true;
  }

  // Consumer: takes exactly n bytes; false (and nothing taken) when fewer are waiting.
  bool Read(uint8_t* out, uint32_t n) {
    if (!Peek(out, n)) return false;
    Drop(n);
    return true;
  }

  // Consumer: takes up to max bytes; returns how many.
  uint32_t ReadSome(uint8_t* out, uint32_t max) {
    uint32_t n = Count();
    if (n > max) n = max;
    Read(out, n);
    return n;
  }

  // Consumer: discards everything counted now; returns how many.
  uint32_t Discard() {
    uint32_t n = Count();
    Drop(n);
    return n;
  }

 private:
  // The bytes were copied out before the count gives their room away; head_ is the consumer's
  // alone, so it may move after.
  void Drop(uint32_t n) {
    if (n == 0) return;
    std::atomic_ref<int32_t>(*count_).fetch_sub(static_cast<int32_t>(n), std::memory_order_acq_rel);
    head_ = Advance(head_, n);
  }

  // index moved on by n (at most the capacity), without a division.
  uint32_t Advance(uint32_t index, uint32_t n) const {
    index += n;
    return index >= capacity_ ? index - capacity_ : index;
  }

  uint8_t* buffer_ = nullptr;
  uint32_t capacity_ = 0;
  int32_t* count_ = nullptr;
  uint32_t head_ = 0;  // consumer's
  uint32_t tail_ = 0;  // producer's
};

}  // namespace sirolo
