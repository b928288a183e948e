// tessarin_transpiler.core.decode._sparse: solution maps to the sparse
// solutions of a record, for decode.dict_to_record.
//
// sparse_solutions(solutions, var_map, shapes, fixed=None) gives {name:
// [sparse solution per solution map]} for every name of `shapes` in its
// order. A sparse solution is (subscript lists, values, shape): one list per
// axis of the shape holding the subscripts of each stored entry, the list of
// the entries' values (the solution's own objects) and the shape object
// itself. The stored entries are the nonzero values (NaN counts as nonzero)
// of the variables of that name, in the solution map's order, followed by the
// nonzero fixed values of that name (`fixed`: name -> {subscripts: value}, in
// its order; a numpy bool shown as the int it counts as), which hold in every
// solution. Variables are found by index through the inverse of `var_map`
// (name -> subscript tuple -> index; a later entry under the same index
// wins); a name that `shapes` does not hold is left out. A fixed pair that
// `var_map` also numbers is shown only where the solution map lacks its
// index: the solution's own entry wins.
#include "poly_eval.hpp"

#include "pyglue/function.hpp"
#include "pyglue/interrupt.hpp"
#include "pyglue/pyutil.hpp"
#include "pyglue/statements.hpp"

#include <optional>
#include <string>
#include <unordered_map>

namespace nb = nanobind;
using namespace tt;

namespace {

// One decision variable: which name of `shapes` (or -1) and its subscripts.
struct Var {
    Py_ssize_t slot;
    nb::object name, subscripts;
};

// A fixed value to show in every solution: its subscripts and value, and the
// index `var_map` gives the same pair (null when it numbers no such pair).
struct FixedEntry {
    nb::object subscripts, value, index;
};

// value == 0.0 as the host compares it (NaN counts as nonzero).
bool is_zero(PyObject *v) {
    if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v) == 0.0;
    int64_t small;
    if (one_digit_int(v, small)) return small == 0;
    static PyObject *zero = PyFloat_FromDouble(0.0);  // kept for the process
    return check_int(PyObject_RichCompareBool(v, zero, Py_EQ)) != 0;
}

nb::object sparse_solutions(nb::handle, const Args &a) {
    nb::object solutions = steal(PySequence_List(a[0].ptr()));
    nb::handle var_map = a[1], shapes = a[2], fixed = a[3];
    const Py_ssize_t ns = PyList_GET_SIZE(solutions.ptr());
    // (its looks, between two solutions, let other threads run: the steps
    // hold own lists and tables, and their steps may run Python code anyway)
    interrupt::Countdown ticks(interrupt::Yield::Yes);
    for (Py_ssize_t s = 0; s < ns; ++s) {
        PyObject *sol = PyList_GET_ITEM(solutions.ptr(), s);
        ticks.tick(PyDict_Check(sol) ? (size_t)PyDict_GET_SIZE(sol) + 1 : 1);
        eval::check_solution(sol, s);
    }

    // The names of `shapes`, in order, with their shapes and axis counts.
    std::vector<nb::object> names, shape_of;
    std::vector<Py_ssize_t> axes;
    nb::object slot_of = steal(PyDict_New());  // name -> slot
    for_items(shapes, [&](nb::handle name, nb::handle shape) {
        Py_ssize_t n = PyObject_Length(shape.ptr());
        if (n < 0) throw_py();
        nb::object slot = steal(PyLong_FromSsize_t((Py_ssize_t)names.size()));
        if (PyDict_Contains(slot_of.ptr(), name.ptr())) {  // a repeated name keeps its first place
            nb::object first = nb::borrow(PyDict_GetItemWithError(slot_of.ptr(), name.ptr()));
            Py_ssize_t k = PyLong_AsSsize_t(first.ptr());
            shape_of[(size_t)k] = nb::borrow(shape);
            axes[(size_t)k] = n;
            return;
        }
        check_int(PyDict_SetItem(slot_of.ptr(), name.ptr(), slot.ptr()));
        names.push_back(nb::borrow(name));
        shape_of.push_back(nb::borrow(shape));
        axes.push_back(n);
    });

    // The inverse of the variable map: a dense table for the usual small
    // non-negative indices, a dict for any other index object.
    std::vector<Var> vars;
    std::vector<int32_t> dense;  // index -> position in vars, or -1
    nb::object other = steal(PyDict_New());  // index object -> position in vars
    std::vector<nb::object> numbered(names.size());  // per slot: var_map's entries of the name
    for_items(var_map, [&](nb::handle name, nb::handle entries) {
        PyObject *found = PyDict_GetItemWithError(slot_of.ptr(), name.ptr());
        if (!found && PyErr_Occurred()) throw_py();
        const Py_ssize_t slot = found ? PyLong_AsSsize_t(found) : -1;
        if (slot >= 0) numbered[(size_t)slot] = nb::borrow(entries);
        for_items(entries, [&](nb::handle subscripts, nb::handle index) {
            const int32_t position = (int32_t)vars.size();
            vars.push_back({slot, nb::borrow(name), nb::borrow(subscripts)});
            int64_t i;
            if (PyLong_CheckExact(index.ptr())) {
                int overflow = 0;
                i = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
                if (i == -1 && PyErr_Occurred()) throw_py();
                if (!overflow && i >= 0 && i < (1 << 26)) {
                    if ((size_t)i >= dense.size()) dense.resize((size_t)i + 1, -1);
                    dense[(size_t)i] = position;
                    // an equal key in `other` from an earlier entry is replaced too
                    if (PyDict_GET_SIZE(other.ptr()) && PyDict_DelItem(other.ptr(), index.ptr()) < 0) {
                        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_py();
                        PyErr_Clear();
                    }
                    return;
                }
            }
            nb::object pos = steal(PyLong_FromLong(position));
            check_int(PyDict_SetItem(other.ptr(), index.ptr(), pos.ptr()));
        });
    });
    // whether every key of `other` is an exact int: a lookup of an exact int
    // there then compares ints alone (no Python code)
    bool other_plain = true;
    for_each_item(other.ptr(), [&](PyObject *k, PyObject *) { other_plain &= PyLong_CheckExact(k) != 0; });

    // The steps below make their lists and tuples with the collector paused
    // (none can form a cycle). The pause is the process's: a step that may
    // run Python code (a value's comparison, an index's __index__, a key's
    // hash or equality, a repr) suspends it for the rest of its solution
    // first, as the looks do while other threads run; exact ints, floats,
    // tuples and dicts run none.
    std::optional<threads::GcSuspend> *python_code = nullptr;  // of the solution being read
    auto may_run_python = [&] {
        if (python_code && !*python_code) python_code->emplace();
    };
    auto find = [&](PyObject *index) -> const Var * {
        // an index of another int type (numpy's) finds what its int value finds
        if (!PyLong_CheckExact(index)) may_run_python();
        nb::object as_int = PyLong_CheckExact(index) ? nb::borrow(index) : steal(PyNumber_Index(index));
        {
            int overflow = 0;
            long long i = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
            if (i == -1 && PyErr_Occurred()) throw_py();
            if (!overflow && i >= 0 && (size_t)i < dense.size() && dense[(size_t)i] >= 0)
                return &vars[(size_t)dense[(size_t)i]];
        }
        if (PyDict_GET_SIZE(other.ptr()) == 0) return nullptr;
        if (!other_plain) may_run_python();
        PyObject *pos = PyDict_GetItemWithError(other.ptr(), index);
        if (!pos) {
            if (PyErr_Occurred()) throw_py();
            return nullptr;
        }
        return &vars[(size_t)PyLong_AsSsize_t(pos)];
    };

    // The fixed values per slot, zeros left out; a name without a shape is
    // left out as its numbered variables are.
    std::vector<std::vector<FixedEntry>> fixed_of(names.size());
    if (!fixed.is_none()) {
        for_items(fixed, [&](nb::handle name, nb::handle values) {
            PyObject *found = PyDict_GetItemWithError(slot_of.ptr(), name.ptr());
            if (!found) {
                if (PyErr_Occurred()) throw_py();
                return;
            }
            const size_t k = (size_t)PyLong_AsSsize_t(found);
            for_items(values, [&](nb::handle subscripts, nb::handle value) {
                nb::object subs = steal(PySequence_Tuple(subscripts.ptr()));
                if (PyTuple_GET_SIZE(subs.ptr()) != axes[k])
                    raise(PyExc_ValueError, "the fixed value of %S%S does not fit the shape %R of %R", name.ptr(),
                          subs.ptr(), shape_of[k].ptr(), name.ptr());
                if (is_zero(value.ptr())) return;
                nb::object index;
                if (numbered[k].is_valid()) index = item_or_null(numbered[k], subs);
                fixed_of[k].push_back({subs, eval::shown_fixed_value(value), index});
            });
        });
    }

    // Only new lists and tuples of the solutions' own objects are made below.
    nb::object out = steal(PyDict_New());
    std::vector<nb::object> per_name;
    for (size_t k = 0; k < names.size(); ++k) {
        per_name.push_back(steal(PyList_New(ns)));
        check_int(PyDict_SetItem(out.ptr(), names[k].ptr(), per_name.back().ptr()));
    }
    std::vector<nb::object> lists, values;  // of the solution being read, per slot
    GcPause pause(ns > 8);
    for (Py_ssize_t s = 0; s < ns; ++s) {
        std::optional<threads::GcSuspend> suspended;  // (ends before the pause)
        python_code = &suspended;
        PyObject *sol = PyList_GET_ITEM(solutions.ptr(), s);
        ticks.tick((size_t)PyDict_GET_SIZE(sol) + names.size() + 1);
        lists.clear();
        values.clear();
        for (size_t k = 0; k < names.size(); ++k) {
            nb::object t = steal(PyTuple_New(axes[k]));
            for (Py_ssize_t d = 0; d < axes[k]; ++d) PyTuple_SET_ITEM(t.ptr(), d, check(PyList_New(0)));
            lists.push_back(t);
            values.push_back(steal(PyList_New(0)));
        }
        for_each_item(sol, [&](PyObject *index, PyObject *value) {
            // (a key of another type may compare equal to a fixed pair's index below)
            if (!PyLong_CheckExact(index) ||
                !(PyFloat_CheckExact(value) || PyLong_CheckExact(value) || PyBool_Check(value)))
                may_run_python();
            if (is_zero(value)) return;
            const Var *var = find(index);
            if (!var) may_run_python();
            if (!var)
                raise(PyExc_KeyError, "solution %zd: variable index %R is not in the compiled instance's variable map",
                      s, index);
            if (var->slot < 0) return;
            const size_t k = (size_t)var->slot;
            if (!PyTuple_CheckExact(var->subscripts.ptr())) may_run_python();
            nb::object subs = steal(PySequence_Tuple(var->subscripts.ptr()));
            if (PyTuple_GET_SIZE(subs.ptr()) != axes[k]) may_run_python();
            if (PyTuple_GET_SIZE(subs.ptr()) != axes[k])
                raise(PyExc_ValueError, "solution %zd: variable index %R is %S%S, which does not fit the shape %R of %R",
                      s, index, var->name.ptr(), subs.ptr(), shape_of[k].ptr(), var->name.ptr());
            for (Py_ssize_t d = 0; d < axes[k]; ++d)
                check_int(PyList_Append(PyTuple_GET_ITEM(lists[k].ptr(), d), PyTuple_GET_ITEM(subs.ptr(), d)));
            check_int(PyList_Append(values[k].ptr(), value));
        });
        for (size_t k = 0; k < names.size(); ++k) {
            for (const FixedEntry &f : fixed_of[k]) {
                if (f.index.is_valid() && !PyLong_CheckExact(f.index.ptr())) may_run_python();
                if (f.index.is_valid() && check_int(PyDict_Contains(sol, f.index.ptr()))) continue;
                for (Py_ssize_t d = 0; d < axes[k]; ++d)
                    check_int(PyList_Append(PyTuple_GET_ITEM(lists[k].ptr(), d),
                                            PyTuple_GET_ITEM(f.subscripts.ptr(), d)));
                check_int(PyList_Append(values[k].ptr(), f.value.ptr()));
            }
        }
        for (size_t k = 0; k < names.size(); ++k) {
            PyObject *entry = check(PyTuple_Pack(3, lists[k].ptr(), values[k].ptr(), shape_of[k].ptr()));
            PyList_SET_ITEM(per_name[k].ptr(), s, entry);
        }
    }
    return out;
}

}  // namespace

NB_MODULE(_sparse, m) {
    def(m,
        {"sparse_solutions", nullptr, {arg("solutions", Req::List), arg("var_map"), arg("shapes"), opt_none("fixed")},
         sparse_solutions,
         "{name: [(subscript lists, values, shape) per solution map]} for every name of\n"
         "`shapes`, in its order: the nonzero values of each solution map, found through\n"
         "the inverse of `var_map`, then the nonzero values of `fixed` under that name.",
         {{"solutions", "list[dict[int, int | float]]"},
          {"var_map", "dict[str, dict[tuple[int, ...], int]]"},
          {"shapes", "dict[str, tuple[int | None, ...]]"},
          {"fixed", "typ.Optional[Mapping[str, Mapping[tuple[int, ...], int | float]]]"},
          {"return", "dict[str, list[tuple[tuple[list[int], ...], list, tuple]]]"}}});
}
