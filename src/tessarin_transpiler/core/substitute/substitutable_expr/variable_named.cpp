// Variable, Element and Placeholder, and the helpers every leaf shares.
#include "variable_internal.hpp"

#include "model/instance_data.hpp"
#include "pyglue/internals.hpp"
#include "poly/poly.hpp"
#include "pyglue/pyutil.hpp"
#include "pyglue/stack.hpp"

#include <cmath>

namespace leaves {

using namespace tt;

// ------------------------------------------------------------- helpers

std::string text(nb::handle o) {
    // Any failure of str() is swallowed. The text then falls back to the type name in angle
    // brackets, or to "?" when the str cannot be read as UTF-8, so building an error message never
    // raises a second error.
    PyObject *s = PyObject_Str(o.ptr());
    if (!s) {
        PyErr_Clear();
        return std::string("<") + type_name(o.ptr()) + ">";
    }
    // `hold` keeps the str alive until the return has copied its UTF-8 buffer, which the str owns.
    nb::object hold = nb::steal(s);
    const char *c = PyUnicode_AsUTF8(s);
    if (!c) {
        PyErr_Clear();
        return "?";
    }
    return c;
}

nb::object as_index(nb::handle constant) {
    // An exact int is its own index. Anything else goes through the paths below.
    if (PyLong_CheckExact(constant.ptr())) return nb::borrow(constant);
    // int() of a numpy int64 is its value
    poly::Num n = poly::num_borrow(constant.ptr());
    if (n.tag == poly::Tag::NpInt) return steal(PyLong_FromLongLong(n.i));
    // Otherwise int() does the work and truncates toward zero: 2.7 gives 2, which subscript_of
    // then refuses. NaN raises ValueError and an infinity raises OverflowError, and range_end
    // rewrites both into its own message.
    return steal(PyNumber_Long(constant.ptr()));
}

nb::object subscript_of(nb::handle constant, nb::handle owner, nb::handle node) {
    // The index is built first so that has_fraction can compare it with the constant it came from.
    nb::object index = as_index(constant);
    // int() truncates: a value with a fractional part indexes nothing
    if (poly::has_fraction(constant, index))
        raise_substitute_error("Subscripts of `" + text(owner) + "` must be whole numbers, but " + text(node) +
                               " is " + text(constant));
    return index;
}

nb::object constant_of(nb::handle poly, const std::string &what, nb::handle node) {
    // A polynomial is accepted only when it has no terms. `what` opens the message, which ends in
    // ", but <node> depends on decision variables".
    if (poly::has_terms(poly))
        raise_substitute_error(what + ", but " + text(node) + " depends on decision variables");
    return poly::constant(poly);
}

Indices::~Indices() {
    // Each slot owns one reference, handed over by release() in push, so the destructor drops
    // exactly n_ of them.
    for (size_t i = 0; i < n_; ++i) Py_DECREF(data()[i]);
}

void Indices::push(nb::object index) {
    // Up to kInline indices live in the inline array, with no allocation.
    if (n_ < kInline) {
        inline_[n_++] = index.release().ptr();
        return;
    }
    // On the first push past kInline, the inline pointers are copied into heap_, which then holds
    // all n_ entries. Their references move with them and are not counted twice.
    if (n_ == kInline) heap_.assign(inline_, inline_ + kInline);
    heap_.push_back(index.release().ptr());
    ++n_;
}

nb::object Indices::tuple() const {
    nb::object t = steal(PyTuple_New((Py_ssize_t)n_));
    // PyTuple_SET_ITEM steals a reference, so each item gets a new one. The Indices keeps its own
    // references and still releases them in its destructor.
    for (size_t i = 0; i < n_; ++i) PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t)i, nb::borrow(data()[i]).release().ptr());
    return t;
}

void collect_indices(nb::handle subscripts, nb::handle owner, nb::handle var_map, nb::handle problem_data,
                     Indices &out) {
    // Turns one subscript node into an int index and appends it, so `out` keeps the order of
    // `subscripts`.
    auto take = [&](nb::handle node) {
        nb::object c;
        // Subscript nodes take a direct path through subscript_index. When it gives no index, the
        // node falls through to the general path below.
        if (node::native(node.ptr()) == &subscript_vt) {
            // guarded as node::constant guards the nodes it substitutes
            check_stack(" while substituting an expression");
            if (subscript_index(node.ptr(), var_map.ptr(), problem_data.ptr(), c)) {
                out.push(subscript_of(c, owner, node));
                return;
            }
        }
        // a node without terms may give its constant without a polynomial
        if (!node::constant(node, var_map, problem_data, c)) {
            // node::constant returned false, so `c` holds a polynomial. It is moved out, checked
            // for terms, and its constant taken back into `c`.
            nb::object p = std::move(c);
            if (poly::has_terms(p))
                raise_substitute_error("Subscripts of `" + text(owner) + "` must be constants, but " + text(node) +
                                       " depends on decision variables");
            c = poly::constant(p);
        }
        // Both paths meet here, so every subscript passes the same whole-number check.
        out.push(subscript_of(c, owner, node));
    };
    PyObject *l = subscripts.ptr();
    // An exact list is read by position. Any other iterable goes through the iterator protocol.
    if (PyList_CheckExact(l)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l); ++i) take(nb::borrow(PyList_GET_ITEM(l, i)));
    } else {
        // PyIter_Next hands back new references, which are stolen into `take`. A null ends the
        // loop both at the end and on error, and the PyErr_Occurred check after the loop tells the
        // two apart.
        nb::object it = steal(PyObject_GetIter(l));
        while (PyObject *item = PyIter_Next(it.ptr())) take(nb::steal(item));
        if (PyErr_Occurred()) throw_py();
    }
}

nb::object index_tuple(nb::handle subscripts, nb::handle owner, nb::handle var_map, nb::handle problem_data) {
    // The indices are first gathered in the inline buffer, then copied into a tuple in subscript
    // order.
    Indices indices;
    collect_indices(subscripts, owner, var_map, problem_data, indices);
    return indices.tuple();
}

nb::object class_extract(PyTypeObject *cls, nb::handle self, nb::handle check) {
    // `extract` is looked up on `cls` itself and called with `self` passed explicitly, so the
    // implementation of that class runs whatever the type of `self`, as a super() call would.
    // element_extract relies on this to get the Variable result before adding its own.
    nb::object f = steal(PyObject_GetAttr((PyObject *)cls, S.extract));
    PyObject *args[] = {self.ptr(), check.ptr()};
    nb::object out = steal(PyObject_Vectorcall(f.ptr(), args, 2, nullptr));
    // Callers extend the result in place, so anything other than an exact list is refused.
    if (!PyList_CheckExact(out.ptr())) raise_expected("list", out.ptr());
    return out;
}

void variable_init(nb::handle self, nb::handle name, nb::handle ndim) {
    node::set_field(self, S.name, name);
    node::set_field(self, S.ndim, ndim);
}

namespace {

// Placeholders are read with no subscripts: their value is looked up with an empty subscript
// tuple.
nb::object empty_tuple() { return steal(PyTuple_New(0)); }

// ------------------------------------------------------------ Variable

nb::object variable_init_m(nb::handle, const Args &a) {
    variable_init(a[0], a[1], a[2]);
    return nb::none();
}

nb::object variable_extract(nb::handle, const Args &a) { return node::extract_self(a[0], a[1]); }

nb::object variable_str(nb::handle, const Args &a) {
    nb::object name = node::field(a[0], S.name);
    // __str__ is the name itself, which must be an exact str.
    if (!PyUnicode_CheckExact(name.ptr())) raise_expected("unicode", name.ptr());
    return name;
}

// ------------------------------------------------------------- Element

nb::object element_init(nb::handle, const Args &a) {
    // Arguments are (self, name, start, end). Start and end are stored as given and are only
    // evaluated when get_index_values is called.
    node::set_field(a[0], S.start, a[2]);
    node::set_field(a[0], S.end, a[3]);
    // An element is always one-dimensional, so ndim is fixed at 1.
    nb::object one = steal(PyLong_FromLong(1));
    variable_init(a[0], a[1], one);
    // The vtable lets native code recognise an Element and reach element_substitute and
    // element_constant without a Python call.
    node::set_vtable(a[0], &element_vt);
    return nb::none();
}

nb::object element_substitute_m(nb::handle, const Args &a) {
    return element_substitute(a[0].ptr(), a[1].ptr(), a[2].ptr());
}

// A bound of the range: its constant when the node gives it directly
// (`value`), else its polynomial (`poly`), whose constant is read later.
struct Bound {
    nb::object value, poly;
    // node::constant writes either the constant (returning true) or a polynomial into `value`. In
    // the second case the polynomial is moved to `poly` and `value` is left invalid, which is how
    // constant() tells the two cases apart.
    Bound(nb::handle node, nb::handle var_map, nb::handle problem_data) {
        if (!node::constant(node, var_map, problem_data, value)) {
            poly = std::move(value);
            value = nb::object();
        }
    }
    nb::object constant() const { return value.is_valid() ? value : poly::constant(poly); }
};

// The int one end of an element's range stands for: as_index of its
// constant. A value that int() refuses (NaN: ValueError, an infinity:
// OverflowError) is refused with the same type, naming the element, its
// range, the end and the value ("its end M is inf", or "its end is inf" when
// the end is that number itself).
nb::object range_end(nb::handle element, const char *which, nb::handle node, nb::handle constant) {
    try {
        return as_index(constant);
    } catch (nb::python_error &e) {
        // Only ValueError and OverflowError are rewritten. Any other error from as_index
        // propagates unchanged.
        PyObject *cls = e.matches(PyExc_ValueError) ? PyExc_ValueError
                        : e.matches(PyExc_OverflowError) ? PyExc_OverflowError
                                                         : nullptr;
        if (!cls) throw;
        nb::object start = node::field(element, S.start), end = node::field(element, S.end);
        // Example: element i over [0, N), where N evaluates to inf, gives "Element `i` cannot run
        // over the range [0, N): its end N is inf.". When the end node is inf itself, shown and
        // value match and the message reads "its end is inf".
        const std::string shown = text(node), value = text(constant);
        const std::string msg = "Element `" + text(node::field(element, S.name)) + "` cannot run over the range [" +
                                text(start) + ", " + text(end) + "): its " + which +
                                (shown == value ? "" : " " + shown) + " is " + value + ".";
        // The new error has the same type as the caught one and replaces it.
        raise(cls, "%s", msg.c_str());
    }
}

nb::object element_index_values(nb::handle, const Args &a) {
    nb::object start_node = node::field(a[0], S.start), end_node = node::field(a[0], S.end);
    // Both bounds are evaluated before either is converted to an int.
    Bound start(start_node, a[1], a[2]);
    Bound end(end_node, a[1], a[2]);
    nb::object lo = range_end(a[0], "start", start_node, start.constant());
    nb::object hi = range_end(a[0], "end", end_node, end.constant());
    // The result is range(lo, hi). A start not below the end gives an empty range, not an error.
    return steal(PyObject_CallFunctionObjArgs((PyObject *)&PyRange_Type, lo.ptr(), hi.ptr(), nullptr));
}

nb::object element_extract(nb::handle, const Args &a) {
    // The Variable part of the result comes first, followed by whatever start and end contain, so
    // nodes inside the bounds are extracted too.
    nb::object out = class_extract(S.variable, a[0], a[1]);
    node::extend(out, node::extract(node::field(a[0], S.start), a[1]));
    node::extend(out, node::extract(node::field(a[0], S.end), a[1]));
    return out;
}

// --------------------------------------------------------- Placeholder

nb::object placeholder_init(nb::handle, const Args &a) {
    variable_init(a[0], a[1], a[2]);
    node::set_vtable(a[0], &placeholder_vt);
    return nb::none();
}

nb::object placeholder_substitute_m(nb::handle, const Args &a) {
    return placeholder_substitute(a[0].ptr(), a[1].ptr(), a[2].ptr());
}

nb::object placeholder_getitem(nb::handle, const Args &a) {
    // The star argument is turned into a list before Subscript(self, list) is built.
    nb::object subs = steal(PySequence_List(a[1].ptr()));
    return steal(PyObject_CallFunctionObjArgs((PyObject *)S.subscript, a[0].ptr(), subs.ptr(), nullptr));
}

}  // namespace

namespace {

// indices[name]; an exact dict is read directly (a missing name raises the
// KeyError the dict itself raises).
//
// The values read last from one exact dict are remembered while the dict
// keeps its version: a term reads each bound index several times between
// two changes of the indices. The names are kept alive (their addresses
// stay theirs) and only exact str names, whose lookup runs no code, are
// remembered; a value is borrowed from the unchanged dict that holds it.
// (Internals::bounds, see pyglue/internals.hpp)
using BoundCache = Internals::BoundCache;

// Re-raises the error of reading element `name`: a KeyError (the element has
// no value bound) keeps its type and argument and gets a note telling why.
[[noreturn]] void raise_unbound(nb::handle name) {
    // nb::python_error takes the pending Python error, so it has to be constructed while that
    // error is still set.
    nb::python_error e;
    if (e.matches(PyExc_KeyError)) {
        std::string note = "the element `" + text(name) +
                           "` is bound by no sum or forall around its use: use it inside tn.sum(" + text(name) +
                           ", ...) or tn.prod, or give it in the forall of its constraint or penalty";
        nb::object n = steal(PyUnicode_FromString(note.c_str()));
        // If the add_note call fails, its own error is cleared so that the original error is the
        // one raised.
        PyObject *r = PyObject_CallMethod(e.value().ptr(), "add_note", "O", n.ptr());
        if (!r) PyErr_Clear();
        Py_XDECREF(r);
    }
    // The error, with or without its note, is put back and thrown as it is.
    e.restore();
    throw_py();
}

nb::object bound_value(nb::handle indices, nb::handle name) {
    PyObject *d = indices.ptr();
    // Any mapping other than an exact dict is read with a plain [] and never cached.
    if (!PyDict_CheckExact(d)) {
        PyObject *v = PyObject_GetItem(d, name.ptr());
        if (!v) raise_unbound(name);
        return nb::steal(v);
    }
    PyObject *k = name.ptr();
    BoundCache &c = internals().bounds;
    const uint64_t version = compat::dict_version(d);
    // A hit needs the same dict object at the same version. Names are matched by address only, so
    // an equal but distinct str misses and falls through to a real lookup.
    if (compat::remembering(version) && c.dict == d && c.version == version) {
        for (int i = 0; i < c.count; ++i)
            if (c.names[i] == k) return nb::borrow(c.values[i]);
    } else {
        // Another dict or a changed version starts the cache afresh. The old names stay in their
        // slots and are released only when a slot is reused.
        c.dict = d;
        c.version = version;
        c.count = 0;
    }
    // PyDict_GetItemWithError returns a borrowed value, or null with no error set for a missing
    // name.
    if (PyObject *v = PyDict_GetItemWithError(d, k)) {
        // The entry is cached only for an exact str name, and only when the version read after the
        // lookup still matches. The cached value therefore belongs to the version it is later
        // checked against.
        if (PyUnicode_CheckExact(k) && compat::dict_version(d) == version) {
            // Slots are filled in order until all kSize are used. After that, c.next cycles over
            // them, replacing one slot per uncached name.
            int slot = c.count < BoundCache::kSize ? c.count++ : (c.next++ % BoundCache::kSize);
            PyObject *old = c.names[slot];
            Py_INCREF(k);
            c.names[slot] = k;
            c.values[slot] = v;
            Py_XDECREF(old);  // (may run code: the entry is already replaced)
        }
        return nb::borrow(v);
    }
    // A missing name leaves no error set, so a KeyError for it is raised here for raise_unbound to
    // annotate.
    if (!PyErr_Occurred()) compat::set_key_error(k);
    raise_unbound(name);
}

}  // namespace

// var_map is unused: an element's value comes only from the indices of problem_data, wrapped as a
// constant polynomial.
nb::object element_substitute(PyObject *self, PyObject *, PyObject *problem_data) {
    nb::object name = node::field(self, S.name);
    nb::object indices = instance::indices(problem_data);
    return poly::make_constant(bound_value(indices, name));
}

// Always returns true: an element gives its constant directly, never a polynomial.
bool element_constant(PyObject *self, PyObject *, PyObject *problem_data, nb::object &out) {
    nb::object name = node::field(self, S.name);
    nb::object indices = instance::indices(problem_data);
    out = bound_value(indices, name);
    return true;
}

bool placeholder_constant(PyObject *self, PyObject *, PyObject *problem_data, nb::object &out) {
    nb::object name = node::field(self, S.name);
    // A placeholder also always gives its constant directly: its value is read from the instance
    // data under its name with no subscripts.
    out = instance::get_value(problem_data, name, empty_tuple());
    return true;
}

nb::object placeholder_substitute(PyObject *self, PyObject *, PyObject *problem_data) {
    nb::object name = node::field(self, S.name);
    return poly::make_constant(instance::get_value(problem_data, name, empty_tuple()));
}

void define_named(nb::handle m) {
    nb::object expr_base = nb::borrow((PyObject *)node::expr_base());
    // Variable is the base of Element and Placeholder, so it is created first. define_placeholder
    // reads S.variable and so needs define_named to have run.
    nb::object var = node::make_type(m, "Variable", expr_base, "A named leaf: the common base of elements, "
                                                               "placeholders and decision variables.");
    // The reference released here is kept in S.variable, and likewise for the other types below.
    S.variable = (PyTypeObject *)var.release().ptr();
    nb::handle cls((PyObject *)S.variable);
    def(cls, {"__init__", nullptr, {arg("self"), arg("name", Req::Str), arg("ndim", Req::Int)}, variable_init_m,
              nullptr, {{"name", "str"}, {"ndim", "int"}}});
    def(cls, {"extract", nullptr, {arg("self"), arg("check")}, variable_extract, nullptr, kExtractAnn});
    def(cls, {"__str__", nullptr, {arg("self")}, variable_str, nullptr, {{"return", "str"}}});

    nb::object el = node::make_type(m, "Element", cls, "A bound index running over the range from `start` "
                                                       "up to `end` (excluded).");
    S.element = (PyTypeObject *)el.release().ptr();
    // element_vt pairs the type with its substitute and constant functions, with the third slot
    // left null.
    element_vt = {S.element, element_substitute, nullptr, element_constant};
    nb::handle ecls((PyObject *)S.element);
    def(ecls, {"__init__", nullptr, {arg("self"), arg("name", Req::Str), arg("start"), arg("end")}, element_init,
               nullptr, {{"name", "str"}}});
    def(ecls, {"_substitute", nullptr, {arg("self"), arg("var_map"), arg("problem_data")}, element_substitute_m,
               nullptr, kSubstituteAnn});
    def(ecls, {"get_index_values", nullptr, {arg("self"), arg("var_map"), arg("problem_data")},
               element_index_values, nullptr,
               {{"var_map", "VariableMap"}, {"problem_data", "InstanceData"}, {"return", "range"}}});
    def(ecls, {"extract", nullptr, {arg("self"), arg("check")}, element_extract, nullptr, kExtractAnn});
}

void define_placeholder(nb::handle m) {
    nb::object ph = node::make_type(m, "Placeholder", nb::handle((PyObject *)S.variable),
                                    "A named data array of the instance data.");
    S.placeholder = (PyTypeObject *)ph.release().ptr();
    // placeholder_vt is built the same way as element_vt, so native code reaches
    // placeholder_substitute and placeholder_constant directly.
    placeholder_vt = {S.placeholder, placeholder_substitute, nullptr, placeholder_constant};
    nb::handle cls((PyObject *)S.placeholder);
    def(cls, {"__init__", nullptr, {arg("self"), arg("name", Req::Str), arg("ndim", Req::Int)}, placeholder_init,
              nullptr, {{"name", "str"}, {"ndim", "int"}}});
    def(cls, {"_substitute", nullptr, {arg("self"), arg("var_map"), arg("problem_data")}, placeholder_substitute_m,
              nullptr, kSubstituteAnn});
    def(cls, {"__getitem__", nullptr, {arg("self"), star("subscript")}, placeholder_getitem, nullptr,
              {{"return", "Subscript"}}});
}

}  // namespace leaves
