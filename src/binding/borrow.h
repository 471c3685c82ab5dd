// The borrow flag every instance carries: shared takes and exclusive takes.
#pragma once

#include "binding/errors.h"
#include "binding/messages.h"

#include <cstdint>
#include <utility>

namespace quarl {

class BorrowFlag {
public:
    bool free() const noexcept { return state_ == 0; }

private:
    friend class SharedBorrow;
    friend class ExclusiveBorrow;
    // >0: that many shared takes; -1: taken exclusively.
    std::intptr_t state_ = 0;
};

class SharedBorrow {
public:
    // RuntimeError "Already mutably borrowed" during an exclusive take.
    static SharedBorrow take(BorrowFlag& flag) {
        if (flag.state_ < 0) raise(PyExc_RuntimeError, msg::already_mutably_borrowed);
        ++flag.state_;
        return SharedBorrow(&flag);
    }
    SharedBorrow(SharedBorrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    SharedBorrow& operator=(SharedBorrow&&) = delete;
    ~SharedBorrow() {
        if (flag_) --flag_->state_;
    }

private:
    explicit SharedBorrow(BorrowFlag* flag) noexcept : flag_(flag) {}
    BorrowFlag* flag_;
};

class ExclusiveBorrow {
public:
    // RuntimeError "Already borrowed" while any other take is active.
    static ExclusiveBorrow take(BorrowFlag& flag) {
        if (flag.state_ != 0) raise(PyExc_RuntimeError, msg::already_borrowed);
        flag.state_ = -1;
        return ExclusiveBorrow(&flag);
    }
    // For a component that needs another object (a transaction) at a moment
    // where it is already taken: an internal failure, not a Python error.
    static ExclusiveBorrow take_internal(BorrowFlag& flag) {
        if (flag.state_ != 0) throw InternalFailure{std::string(msg::already_borrowed)};
        flag.state_ = -1;
        return ExclusiveBorrow(&flag);
    }
    ExclusiveBorrow(ExclusiveBorrow&& other) noexcept
        : flag_(std::exchange(other.flag_, nullptr)) {}
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(ExclusiveBorrow&&) = delete;
    ~ExclusiveBorrow() { release(); }

    void release() noexcept {
        if (flag_) std::exchange(flag_, nullptr)->state_ = 0;
    }

private:
    explicit ExclusiveBorrow(BorrowFlag* flag) noexcept : flag_(flag) {}
    BorrowFlag* flag_;
};

}  // namespace quarl
