// The process registry. Its lock is held only for one map operation and a
// reference-count increment: never across Python code, never while a Python
// object is released.
#include "registry.h"

#include "binding/errors.h"
#include "binding/hashing.h"
#include "messages.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace quarl {

namespace {

struct Registry {
    std::mutex mutex;
    // Set when a failure ends an operation while the lock is held; never cleared.
    bool poisoned = false;
    // Moves on at every change, under the lock; never 0.
    std::atomic<std::uint64_t> generation{1};
    std::unordered_map<std::string, Ref, SeededTextHash, std::equal_to<>> map;
};

// Made on first use and never destroyed: registered callables live until the
// program ends, and no release may run after the interpreter is gone.
Registry& registry() {
    static Registry* instance = new Registry();
    return *instance;
}

[[noreturn]] void poisoned_failure() { throw InternalFailure{std::string(msg::registry_poisoned)}; }

}  // namespace

void register_process(std::string name, Ref func) {
    Registry& reg = registry();
    // Declared before the lock so that both are released after the unlock.
    Ref replaced;
    Ref refused;
    bool poisoned = false;
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        if (reg.poisoned) {
            poisoned = true;
            refused = std::move(func);
        } else {
            try {
                auto [it, inserted] = reg.map.try_emplace(std::move(name));
                replaced = std::move(it->second);
                it->second = std::move(func);
                reg.generation.fetch_add(1, std::memory_order_release);
            } catch (...) {
                reg.poisoned = true;
                reg.generation.fetch_add(1, std::memory_order_release);
                throw;
            }
        }
    }
    if (poisoned) poisoned_failure();
}

Ref get_process(PyObject* name_str, std::string_view name, ProcessLookup& last) {
    Registry& reg = registry();
    if (last.generation == reg.generation.load(std::memory_order_acquire) &&
        (last.asked_by.is(name_str) || last.name == name))
        return Ref::borrow(last.func);
    std::uint64_t generation = 0;
    Ref func;
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        if (reg.poisoned) poisoned_failure();
        if (reg.map.empty()) return Ref();
        auto it = reg.map.find(name);
        if (it == reg.map.end()) return Ref();
        func = it->second;
        generation = reg.generation.load(std::memory_order_relaxed);
    }
    last.generation = 0;
    last.name.assign(name);
    // An exact str runs no code when released.
    last.asked_by = PyUnicode_CheckExact(name_str) ? Ref::borrow(name_str) : Ref();
    last.func = func.get();
    last.generation = generation;
    return func;
}

}  // namespace quarl
