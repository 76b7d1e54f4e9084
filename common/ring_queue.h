// A FIFO queue in one ring of slots that grows by doubling and never
// shrinks: the storage of a bounded channel, which a steady flow of values
// passes through without an allocation (a deque allocates a block every few
// values on the producer's thread and frees it on the consumer's).
//
// Contract:
//  - push_back and pop_front keep first-in, first-out order; front is the
//    oldest value. A value is moved in and moved out, never copied.
//  - The ring holds at least what was pushed and not popped: it starts
//    empty, without storage, and doubles when full, so its room stays below
//    twice the most values it held at once.
//  - Not thread-safe: the channel's lock guards it.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace common {

template <class T>
class RingQueue {
 public:
  RingQueue() = default;
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  ~RingQueue() {
    while (size_ > 0) pop_front();
    if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, room_);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void push_back(T&& value) {
    if (size_ == room_) Grow();
    std::construct_at(slots_ + Slot(size_), std::move(value));
    ++size_;
  }

  T& front() { return slots_[head_]; }

  void pop_front() {
    std::destroy_at(slots_ + head_);
    head_ = head_ + 1 == room_ ? 0 : head_ + 1;
    --size_;
  }

 private:
  size_t Slot(size_t i) const { return head_ + i < room_ ? head_ + i : head_ + i - room_; }

  void Grow() {
    const size_t room = room_ == 0 ? kFirstRoom : 2 * room_;
    T* slots = std::allocator<T>().allocate(room);
    for (size_t i = 0; i < size_; ++i) {
      T* from = slots_ + Slot(i);
      std::construct_at(slots + i, std::move(*from));
      std::destroy_at(from);
    }
    if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, room_);
    slots_ = slots;
    room_ = room;
    head_ = 0;
  }

  static constexpr size_t kFirstRoom = 8;

  T* slots_ = nullptr;
  size_t room_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace common
