// Imports, names looked up at call time, enums, dict walking and raising the
// package's SubstituteError.
#pragma once

#include "pyglue/common.hpp"
#include "pyglue/threads.hpp"

#include <initializer_list>
#include <string>

namespace tt {

// import `module` and return it.
nb::object import(const char *module);
// from `module` import `name`
nb::object import_attr(const char *module, const char *name);

// One name a module binds when it loads: the module `from` itself (`attr`
// null), or the attribute `attr` of it.
struct Binding {
    const char *name;
    const char *from;
    const char *attr;
};
// `import <module> as <name>`
constexpr Binding import_as(const char *name, const char *module) { return {name, module, nullptr}; }
// `from <module> import <name>`
constexpr Binding from(const char *module, const char *name) { return {name, module, name}; }
// Binds each name in the module `m`, in the order given (an import that
// fails raises, and the names bound before it stay).
void bind_imports(nb::handle m, std::initializer_list<Binding> bindings);

// Reads `name` from a module namespace (a dict) at call time, so that a
// replaced name takes effect; falls back to builtins like the interpreter.
nb::object lookup_global(nb::handle globals, const char *name);
// The same for a name that is a str (an interned one on hot paths).
nb::object lookup_global(nb::handle globals, PyObject *name);

// enum.Enum(<name>, [(member, 1), (member, 2), ...], module=<module>,
// qualname=<name>): members numbered from 1 in the order given.
nb::object make_enum(const char *module, const char *name, std::initializer_list<const char *> members);

// Raises tessarin_transpiler.exceptions.SubstituteError(message), with
// `cause` as __cause__ when given. The class is read at every call from the
// exceptions module, so it is the one every caller catches.
[[noreturn]] void raise_substitute_error(const std::string &message, nb::handle cause = {});
[[noreturn]] void raise_substitute_error(nb::handle message, nb::handle cause = {});

// Raises cls(message) like `raise cls(message) from cause` inside the handler
// of `cause`: the cause becomes both __cause__ and __context__. Without a
// cause it is a plain `raise cls(message)`.
[[noreturn]] void raise_from(nb::handle cls, nb::handle message, nb::handle cause = {});

// While alive, `exc` is the exception being handled, as in the body of
// `except ... as exc:`: every error raised meanwhile (also inside the calls
// made) gets it as __context__, as the interpreter chains them. The handled
// exception of the caller is put back on destruction.
class Handling {
public:
    explicit Handling(nb::handle exc) : slot_(compat::handled_slot()), saved_(*slot_) {
        *slot_ = exc.inc_ref().ptr();
    }
    ~Handling() {
        PyObject *mine = *slot_;
        *slot_ = saved_;
        Py_XDECREF(mine);
    }
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

private:
    PyObject **slot_;
    PyObject *saved_;  // the slot's own reference, handed back on destruction
};

// Pauses the cyclic garbage collector while alive (when `on`), for code that
// makes many new containers none of which can form a cycle; the collector's
// state is restored on destruction. The setting is the whole process's:
// wherever the thread lets other threads run meanwhile (threads::Released,
// the looks at the signals) the pause is suspended (threads::GcSuspend), so
// that no other thread ever sees the collector off by it. Only for code that
// runs no Python code of its own while the pause is on (that code could
// hand the GIL on in the eval loop).
struct GcPause {
    int was_enabled;  // the pause turned the collector off (and turns it on at its end)
    GcPause *outer;   // the thread's pause open before this one
    explicit GcPause(bool on = true)
        : was_enabled(on ? PyGC_Disable() : 0), outer(threads::this_thread().gc_pause) {
        threads::this_thread().gc_pause = this;
    }
    ~GcPause() {
        threads::this_thread().gc_pause = outer;
        if (was_enabled) PyGC_Enable();
    }
    GcPause(const GcPause &) = delete;
    GcPause &operator=(const GcPause &) = delete;
};

// `k, v = item`, with the interpreter's unpacking errors; the one of
// pyglue/statements.hpp, where the other statement helpers are.
void unpack_pair(nb::handle item, nb::object &k, nb::object &v);

// Walks a dict's items like the interpreter's `for k, v in d.items()`: the
// callback gets borrowed key and value; a change of the dict's size during
// the walk raises RuntimeError "dictionary changed size during iteration".
template <class F>
void for_each_item(PyObject *dict, F &&fn) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    Py_ssize_t size = PyDict_GET_SIZE(dict);
    while (PyDict_Next(dict, &pos, &k, &v)) {
        // keep both alive while the callback runs: it may change the dict
        nb::object hk = nb::borrow(k), hv = nb::borrow(v);
        fn(hk.ptr(), hv.ptr());
        if (PyDict_GET_SIZE(dict) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            throw_py();
        }
    }
}

// A key whose hash and equality run no Python code: a str, an int, or a
// tuple of such keys (as labels, forall tuples and index tuples are).
inline bool inert_key(PyObject *k, int depth = 0) {
    if (PyUnicode_CheckExact(k) || PyLong_CheckExact(k)) return true;
    if (!PyTuple_CheckExact(k) || depth > 4) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(k); ++i)
        if (!inert_key(PyTuple_GET_ITEM(k, i), depth + 1)) return false;
    return true;
}

// A copy of the exact dict `d` (same keys, same order) with each value v
// for which `copy(v)` gives an object replaced by it (copy gives a null
// object to keep v). A key of a Python class runs its own __hash__ as its
// value is replaced (threads::python_ran() is then called); nothing else
// runs Python code but what `copy` runs.
template <class Copy>
nb::object copy_with_values(nb::handle d, Copy &&copy);

// A map of maps as it is now, for a call that lets other threads run (or
// runs Python code) while it reads it: an exact dict copied with each value
// that is an exact dict copied too (the same keys and values, held by the
// copies; copying runs no Python code but a key's own __hash__, after which
// threads::python_ran() is called), so that the call reads its own copies
// and sees the maps as they were when it began whatever other threads write
// meanwhile. Any other map is given back as it is (read through its own
// protocol, which runs Python code anyway).
nb::object snapshot_of_maps(nb::handle outer);

// threads::python_ran() when `key` is of a class whose hash runs Python code.
void python_ran_for_key(PyObject *key);

template <class Copy>
nb::object copy_with_values(nb::handle d, Copy &&copy) {
    nb::object out = steal(PyDict_Copy(d.ptr()));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(out.ptr(), &pos, &k, &v)) {
        nb::object key = nb::borrow(k), value = copy(nb::handle(v));
        if (!value.is_valid()) continue;
        // (the value of a key the dict holds: its size and order stay)
        check_int(PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()));
        python_ran_for_key(key.ptr());
    }
    return out;
}

}  // namespace tt
