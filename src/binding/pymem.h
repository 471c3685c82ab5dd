// Allocation from the interpreter's small-object allocator, which serves the
// short-lived blocks of a run faster than the C library does. Everything
// allocated here is made and freed under the interpreter lock.
#pragma once

#include "binding/ref.h"

#include <cstddef>
#include <new>

namespace quarl {

inline void* pymem_allocate(std::size_t size) {
    void* block = PyMem_Malloc(size);
    if (!block) throw std::bad_alloc();
    return block;
}

inline void pymem_free(void* block) noexcept { PyMem_Free(block); }

// A standard allocator over PyMem_Malloc.
template <class T>
struct PyMemAllocator {
    using value_type = T;

    PyMemAllocator() noexcept = default;
    template <class U>
    PyMemAllocator(const PyMemAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(pymem_allocate(n * sizeof(T)));
    }
    void deallocate(T* block, std::size_t) noexcept { pymem_free(block); }

    template <class U>
    bool operator==(const PyMemAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace quarl
