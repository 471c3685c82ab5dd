// The process registry. Its lock is held only for one map operation and a
// reference-count increment: never across Python code, never while a Python
// object is released.
#include "registry.h"

#include "binding/errors.h"
#include "binding/hashing.h"
#include "messages.h"

#include <functional>
#include <mutex>
#include <unordered_map>

namespace quarl {

namespace {

struct Registry {
    std::mutex mutex;
    // Set when a failure ends an operation while the lock is held; never cleared.
    bool poisoned = false;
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
            } catch (...) {
                reg.poisoned = true;
                throw;
            }
        }
    }
    if (poisoned) poisoned_failure();
}

Ref get_process(std::string_view name) {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    if (reg.poisoned) poisoned_failure();
    if (reg.map.empty()) return Ref();
    auto it = reg.map.find(name);
    if (it == reg.map.end()) return Ref();
    return it->second;
}

}  // namespace quarl
