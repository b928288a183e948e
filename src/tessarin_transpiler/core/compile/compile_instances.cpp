// The instances of a constraint or penalty: one polynomial per forall
// combination, keyed by the combination's tuple of values.
//
// Each instance is substituted with its own forall values bound in the
// instance data's bound-index map, on top of what was bound before the
// constraint started; afterwards the map is put back, so no instance reads a
// value that another one (or another constraint) left behind.
#include "compile_passes.hpp"

#include "model/bindings.hpp"
#include "engine/engine.hpp"
#include "model/node.hpp"
#include "pyglue/interrupt.hpp"
#include "pyglue/release.hpp"

#include <algorithm>
#include <vector>

namespace compile_passes {

using namespace tt;

namespace {

// The element names of a forall list, in entry order.
std::vector<nb::object> forall_names(nb::handle forall) {
    std::vector<nb::object> names;
    nb::object seq = steal(PySequence_Fast(forall.ptr(), "forall must be a list of (element, condition) pairs"));
    nb::object zero = steal(PyLong_FromLong(0));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
        nb::object el = steal(PyObject_GetItem(PySequence_Fast_GET_ITEM(seq.ptr(), i), zero.ptr()));
        names.push_back(getattr(el, "name"));
    }
    return names;
}

// "In constraint `c` forall={'i': 0}: " + `detail` (the instance's error
// `cause` or a text made from it), raised as `cls` from `cause` (when given).
[[noreturn]] void raise_instance_error(nb::handle cls, const char *what, nb::handle label,
                                       const std::vector<nb::object> &names, PyObject *const *values, size_t n,
                                       nb::handle cause, nb::handle detail) {
    nb::object forall_values = steal(PyDict_New());
    for (size_t i = 0; i < n; ++i) check_int(PyDict_SetItem(forall_values.ptr(), names[i].ptr(), values[i]));
    nb::object forall_text = PyDict_GET_SIZE(forall_values.ptr()) > 0
                                 ? steal(PyUnicode_FromFormat("forall=%R", forall_values.ptr()))
                                 : steal(PyUnicode_FromString(""));
    nb::object label_text = steal(PyObject_Format(label.ptr(), nullptr));
    nb::object message = steal(PyUnicode_FromFormat("In %s `%U` %U: %S", what, label_text.ptr(),
                                                    forall_text.ptr(), detail.ptr()));
    if (!cause.is_valid()) raise(cls.ptr(), "%U", message.ptr());
    raise_from(cls, message, cause);
}

nb::object substitute_instances(nb::handle g, nb::handle record, nb::handle data, nb::handle var_map,
                                bool constraint) {
    nb::object label = getattr(record, "name");
    nb::object error_cls = lookup_global(g, "SubstituteError");
    nb::object result = steal(PyDict_New());
    release::OnThrow partial(result);  // (the instances made when a call stops part way)
    try {
        nb::object forall = getattr(record, "forall");
        nb::object combos;
        try {
            combos = call(lookup_global(g, "expand_forall"), {forall, data});
        } catch (nb::python_error &e) {
            if (!arithmetic_error(e)) throw;
            nb::object label_text = steal(PyObject_Format(label.ptr(), nullptr));
            note_where(e, steal(PyUnicode_FromFormat("In %s `%U`", constraint ? "constraint" : "penalty",
                                                     label_text.ptr())));
            throw;
        }
        release::OnThrow all_combos(combos);
        std::vector<nb::object> names = forall_names(forall);

        nb::object body;
        if (constraint) {
            nb::object condition = getattr(record, "condition");
            nb::object left = getattr(condition, "left"), right = getattr(condition, "right");
            body = steal(PyNumber_Subtract(left.ptr(), right.ptr()));
        } else {
            body = getattr(record, "expression");
        }

        // the body's plan, made once for all instances
        engine::PlanPtr plan = engine::compile(body, var_map, data);
        BindingScope scope(data);
        // (a step may run Python code anyway: its looks let other threads run)
        interrupt::Countdown ticks(interrupt::kPythonSteps, interrupt::Yield::Yes);
        for_each(combos, [&](nb::handle combo) {
            ticks.tick();
            // the values as a tuple of their own: the step runs Python code,
            // which could change a list under `items`
            nb::object values = steal(PySequence_Fast(combo.ptr(), "a forall combination must be a sequence"));
            if (!PyTuple_CheckExact(values.ptr())) values = steal(PySequence_Tuple(values.ptr()));
            PyObject *const *items = PySequence_Fast_ITEMS(values.ptr());
            size_t n = std::min(names.size(), (size_t)PySequence_Fast_GET_SIZE(values.ptr()));
            for (size_t i = 0; i < n; ++i) scope.bind(names[i].ptr(), items[i]);
            nb::object poly;
            try {
                if (!plan || !engine::run(*plan, var_map, data, poly)) poly = node::substitute(body, var_map, data);
                check_numbers(g, poly, var_map);
            } catch (nb::python_error &e) {
                const char *what = constraint ? "constraint" : "penalty";
                if (arithmetic_error(e)) {
                    nb::object label_text = steal(PyObject_Format(label.ptr(), nullptr));
                    nb::object fa = forall_text(names, items, n);
                    nb::object where = PyUnicode_GET_LENGTH(fa.ptr()) > 0
                                           ? steal(PyUnicode_FromFormat("In %s `%U` %U", what, label_text.ptr(), fa.ptr()))
                                           : steal(PyUnicode_FromFormat("In %s `%U`", what, label_text.ptr()));
                    note_where(e, where, body);
                    throw;
                }
                if (!e.matches(error_cls)) throw;
                raise_instance_error(error_cls, what, label, names, items, n, e.value(), e.value());
            }
            if (nb::object complex = complex_or_nan(poly, var_map, body, data); complex.is_valid())
                raise_instance_error(nb::handle(PyExc_ValueError), constraint ? "constraint" : "penalty", label, names,
                                     items, n, nb::handle(), in_expression(complex, body));
            nb::object key = PyTuple_CheckExact(combo.ptr()) ? nb::borrow(combo)
                                                             : steal(PySequence_Tuple(combo.ptr()));
            check_int(PyDict_SetItem(result.ptr(), key.ptr(), poly.ptr()));
            scope.reset();
        });
    } catch (nb::python_error &e) {
        if (!constraint || !e.matches(error_cls)) throw;
        nb::object label_text = steal(PyObject_Format(label.ptr(), nullptr));
        nb::object message = steal(PyUnicode_FromFormat("In constraint `%U`: %S", label_text.ptr(), e.value().ptr()));
        raise_in_handler(error_cls, message, e.value());
    }
    return result;
}

}  // namespace

nb::object constraint_substitute(nb::handle g, const Args &a) {
    QuietFloats quiet;
    return substitute_instances(g, a[0], a[1], a[2], true);
}

nb::object penalty_substitute(nb::handle g, const Args &a) {
    QuietFloats quiet;
    return substitute_instances(g, a[0], a[1], a[2], false);
}

}  // namespace compile_passes
