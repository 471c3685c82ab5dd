// ContextGuard: the checked view of the context handed to a process.
#pragma once

#include "binding/borrow.h"
#include "binding/ref.h"
#include "binding/text_list.h"
#include "guards/paths.h"

#include <string>
#include <string_view>

namespace quarl {

struct GuardState {
    BorrowFlag borrow;
    // Never null: clearing for cycle collection leaves None here.
    Ref target;
    // The contract's inputs and outputs, shared by a guard and its nested guards.
    PathIndexRef contract;
    std::string path_prefix;
    // Always a Transaction.
    Ref tx;
    bool is_admin = false;
    bool strict_mode = false;

    int traverse(visitproc visit, void* arg) const;
    void clear() noexcept;
};

struct ContextGuard {
    PyObject_HEAD
    GuardState state;

    static PyTypeObject* type();
    static bool check(PyObject* obj) noexcept;

    // A top-level guard (empty path prefix) over the declared paths of
    // `contract`. `target` and `tx` are borrowed (the guard takes its own
    // references); `tx` is a Transaction. In strict mode an input naming a
    // control-plane section is refused with PermissionError and nothing is
    // built.
    static Ref new_internal(PyObject* target, PathIndexRef contract, PyObject* tx, bool is_admin,
                            bool strict_mode);
    // The administrative guard: empty lists, every path allowed.
    static Ref new_admin(PyObject* target, PyObject* tx, bool strict_mode);
    // new_internal's refusal in strict mode, for a guard made over again.
    static void refuse_control_plane(const PathIndexRef& contract, bool strict_mode);

    // Whether `path` may be read (or written): admin, or covered by a
    // declared path. Runs no Python code.
    static bool permits(const GuardState& guard, std::string_view path, bool is_write) noexcept {
        return guard.is_admin || guard.contract->covers(path, is_write);
    }
    // The same test; a refusal is PermissionError "Illegal Read: '<path>'"
    // or "Illegal Write: '<path>'". Inline: every guarded read and write
    // asks it, the refusal stays out of line.
    static void check_permissions(const GuardState& guard, std::string_view path, bool is_write) {
        if (!permits(guard, path, is_write)) refuse_path(path, is_write);
    }
    [[noreturn]] static void refuse_path(std::string_view path, bool is_write);

    // The form in which `value` (borrowed), read at `path`, is handed out:
    // itself, a view over its shadow, or a nested guard over its shadow.
    static Ref apply_guard(const GuardState& guard, PyObject* value, std::string_view path);
};

}  // namespace quarl
