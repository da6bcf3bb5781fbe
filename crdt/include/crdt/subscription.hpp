/*
 * Holds one unsubscribe callback and runs it at most once, on reset, destruction or being
 * move-assigned over.
 */
#pragma once
#include <functional>
#include <utility>

namespace crdt {

// Move-only RAII handle; destroying (or reset()) unregisters the observer.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> unsubscribe) : unsubscribe_(std::move(unsubscribe)) {}
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  // A moved-from std::function has an unspecified value, so exchange empties the source
  // explicitly.
  Subscription(Subscription&& o) noexcept : unsubscribe_(std::exchange(o.unsubscribe_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    // Without this check, self-move would run the handle's own callback.
    if (this != &o) {
      reset();
      unsubscribe_ = std::exchange(o.unsubscribe_, nullptr);
    }
    return *this;
  }
  ~Subscription() { reset(); }
  void reset() {
    // The member is emptied before the call, so a nested reset() finds nothing to run.
    if (auto f = std::exchange(unsubscribe_, nullptr)) f();
  }
  explicit operator bool() const { return static_cast<bool>(unsubscribe_); }

 private:
  std::function<void()> unsubscribe_;
};

}  // namespace crdt
