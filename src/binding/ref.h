// Ref: the one owning handle for Python object references.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace quarl {

// Owns one strong reference (or none). There is no implicit conversion from
// PyObject*: every construction site says whether it steals or borrows.
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : ptr_(other.ptr_) { Py_XINCREF(ptr_); }
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    ~Ref() { Py_XDECREF(ptr_); }

    Ref& operator=(const Ref& other) noexcept {
        Ref copy(other);
        swap(copy);
        return *this;
    }
    Ref& operator=(Ref&& other) noexcept {
        Ref moved(std::move(other));
        swap(moved);
        return *this;
    }

    // Takes over a new reference (may be null).
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Takes a strong reference to a borrowed pointer (may be null).
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // The only way a new reference goes back to the interpreter.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }

    // Drops the reference; the old object is released after the field is
    // already empty, so a destructor that runs cannot see a stale pointer.
    void reset() noexcept {
        PyObject* old = std::exchange(ptr_, nullptr);
        Py_XDECREF(old);
    }

    void swap(Ref& other) noexcept { std::swap(ptr_, other.ptr_); }

    // For tp_traverse.
    int visit(visitproc visitor, void* arg) const { return ptr_ ? visitor(ptr_, arg) : 0; }

    bool is(PyObject* other) const noexcept { return ptr_ == other; }

private:
    explicit Ref(PyObject* p) noexcept : ptr_(p) {}
    PyObject* ptr_ = nullptr;
};

}  // namespace quarl
