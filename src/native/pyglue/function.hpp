// Functions and methods with the package's argument convention.
//
// Every public function and method of the package is a `tt.function` object:
// a vectorcall callable that parses its arguments exactly like the rest of the
// package (positional or keyword, exact-type checks, the same TypeError texts),
// carries `__doc__`, `__annotations__` (texts), `__defaults__`,
// `__kwdefaults__`, `__signature__` (for inspect.signature() and help(), made
// from the parameters declared here), `__name__`, `__qualname__`,
// `__module__`, has a `__dict__`, and binds as a method when stored on a
// class.
#pragma once

#include "pyglue/common.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

namespace tt {

// What a parameter requires of its argument: any object, or exactly one of
// the builtin types (a subclass, a bool for int, a numpy integer are refused).
enum class Req : unsigned char { Any, Dict, List, Str, Tuple, Int };

struct Param {
    const char *name;
    Req req = Req::Any;
    // A parameter with a default may be omitted; `def` is that default
    // (a null handle means None). A parameter whose default is None also
    // accepts None in place of its required type.
    bool has_default = false;
    nb::object def{};
    bool kw_only = false;
    bool var_positional = false;  // *args: collects the remaining positionals

    Param(const char *n, Req r = Req::Any) : name(n), req(r) {}
    // The default (borrowed), None for a null `def`.
    PyObject *default_value() const { return def.is_valid() ? def.ptr() : Py_None; }
};

// Shorthands for building parameter lists.
inline Param arg(const char *n, Req r = Req::Any) { return Param(n, r); }
inline Param opt(const char *n, nb::handle def, Req r = Req::Any) {
    Param p(n, r);
    p.has_default = true;
    p.def = nb::borrow(def);
    return p;
}
inline Param opt_none(const char *n, Req r = Req::Any) { return opt(n, Py_None, r); }
inline Param kwonly(Param p) {
    p.kw_only = true;
    return p;
}
inline Param star(const char *n) {
    Param p(n);
    p.var_positional = true;
    return p;
}

// Arguments as the implementation receives them: one borrowed handle per
// parameter in declaration order, defaults filled in; a *args parameter gets
// a tuple.
struct Args {
    const nb::handle *items;
    size_t size;
    nb::handle operator[](size_t i) const { return items[i]; }
};

// The implementation. `closure` is the object given when the function was
// made (usually the defining module's namespace, for names looked up at each
// call); it may be null. Return a new value or throw.
using Impl = nb::object (*)(nb::handle closure, const Args &args);

struct FuncSpec {
    const char *name;                 // __name__, and the name in messages
    const char *qualname = nullptr;   // defaults to name
    std::vector<Param> params;
    Impl impl = nullptr;
    const char *doc = nullptr;        // null: no documentation text
    // (parameter or "return", annotation text) in the order they are declared
    std::vector<std::pair<const char *, const char *>> annotations;
};

// Makes a function object. `module_name` becomes __module__; `closure` is
// handed to every call.
nb::object make_function(FuncSpec spec, const char *module_name, nb::handle closure = {});

// Stores a new function on `scope` (a module or a class) under spec.name.
// Functions stored on a class bind to the instance like any Python method.
nb::object def(nb::handle scope, FuncSpec spec, nb::handle closure = {});
// Same, wrapped in classmethod().
nb::object def_classmethod(nb::handle cls, FuncSpec spec, nb::handle closure = {});

// The type of every function and method object of the package: one type
// for the process (in the internals record), whichever module made the
// function.
PyTypeObject *function_type();

// Sets (without throwing, for raw slots) the argument-type TypeError of the
// convention for parameter `pname`.
void set_arg_type_error(const char *pname, const char *expected, PyObject *got);

}  // namespace tt
