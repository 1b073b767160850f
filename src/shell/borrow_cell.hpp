#pragma once
// A single-threaded cell that allows many readers or one writer at a time and
// stops the process when a borrow would conflict: a conflict is a program error
// (for example a page update that tries to replace the current page).

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace cv {

[[noreturn]] inline void borrow_conflict(const char* what) {
  std::fprintf(stderr, "Corrivan: %s\n", what);
  std::abort();
}

template <typename T>
class BorrowCell {
 public:
  BorrowCell() = default;
  explicit BorrowCell(T value) : value_(std::move(value)) {}
  BorrowCell(const BorrowCell&) = delete;
  BorrowCell& operator=(const BorrowCell&) = delete;

  class Ref {
   public:
    explicit Ref(const BorrowCell& cell) : cell_(&cell) {
      if (cell.borrows_ < 0) borrow_conflict("already mutably borrowed");
      ++cell.borrows_;
    }
    Ref(Ref&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref& operator=(Ref&&) = delete;
    ~Ref() {
      if (cell_) --cell_->borrows_;
    }
    const T& operator*() const { return cell_->value_; }
    const T* operator->() const { return &cell_->value_; }

   private:
    const BorrowCell* cell_;
  };

  class RefMut {
   public:
    explicit RefMut(BorrowCell& cell) : cell_(&cell) {
      if (cell.borrows_ != 0) borrow_conflict("already borrowed");
      cell.borrows_ = -1;
    }
    RefMut(RefMut&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
    RefMut(const RefMut&) = delete;
    RefMut& operator=(const RefMut&) = delete;
    RefMut& operator=(RefMut&&) = delete;
    ~RefMut() {
      if (cell_) cell_->borrows_ = 0;
    }
    T& operator*() const { return cell_->value_; }
    T* operator->() const { return &cell_->value_; }

   private:
    BorrowCell* cell_;
  };

  // Shared borrow for reading; keep it for as short a time as possible.
  Ref read() const { return Ref(*this); }
  // Exclusive borrow for writing.
  RefMut write() { return RefMut(*this); }

  // A copy of the value, with the borrow released before returning.
  T get() const { return *read(); }
  void set(T value) { *write() = std::move(value); }
  // Replaces the value and returns the old one; the old value is destroyed by
  // the caller after the borrow ends (its destructor may reach the state).
  T replace(T value) {
    auto guard = write();
    std::swap(*guard, value);
    return value;
  }

  bool borrowed() const { return borrows_ != 0; }

 private:
  T value_{};
  mutable int borrows_ = 0;  // > 0 readers, -1 one writer
};

}  // namespace cv
