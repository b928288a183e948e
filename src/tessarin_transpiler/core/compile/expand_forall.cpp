// tessarin_transpiler.core.compile.expand_forall: the admissible value
// combinations of a forall list.
//
// Entry k's element runs over the integers from its start up to its end, and
// a value is admissible where the entry's condition holds; ranges and
// conditions may use the elements of the entries before it, which are bound
// in the instance data while they are evaluated. The bound-index map is left
// as it was found.
#include "compile_helpers.hpp"

#include "model/bindings.hpp"
#include "model/node.hpp"
#include "pyglue/interrupt.hpp"
#include "pyglue/release.hpp"

#include <vector>

namespace nb = nanobind;
using namespace tt;
using namespace compile_helpers;

namespace {

constexpr const char *kModule = "tessarin_transpiler.core.compile.expand_forall";

constexpr const char *kDoc =
    "Returns the admissible value combinations of a forall list.\n"
    "\n"
    "Args:\n"
    "    forall (list[tuple[Element, SubstitutableCondition]]): the forall entries,\n"
    "        in order.\n"
    "    problem_data (InstanceData): the instance data that ranges and conditions\n"
    "        read.\n"
    "\n"
    "Returns:\n"
    "    list[tuple[int, ...]]: one tuple per admissible combination, one value per\n"
    "    entry in forall order, the last entry varying fastest; a single empty\n"
    "    tuple for an empty forall list.\n";

struct Entry {
    nb::object element, condition, name;
};

struct Expander {
    // The truth of the condition of entry `k` with the values up to it bound.
    // An error of the host's arithmetic passes on with a note naming the
    // condition and the values ("In the forall condition at forall={'i': 0},
    // in `...`"; the caller names its constraint or penalty).
    bool holds(const nb::object &condition, size_t k) {
        try {
            return node::test(condition, var_map, data);
        } catch (nb::python_error &err) {
            if (!arithmetic_error(err)) throw;
            std::vector<nb::object> names;
            std::vector<PyObject *> values;
            for (size_t i = 0; i <= k; ++i) {
                names.push_back(entries[i].name);
                values.push_back(current[i].ptr());
            }
            nb::object fa = forall_text(names, values.data(), values.size());
            note_where(err, steal(PyUnicode_FromFormat("In the forall condition at %U", fa.ptr())), condition);
            throw;
        }
    }

    std::vector<Entry> entries;
    nb::handle data;
    nb::object var_map;
    BindingScope *scope;
    nb::object out;
    std::vector<nb::object> current;
    PyObject *s_get_index_values;
    // (a step may run Python code anyway: its looks let other threads run)
    interrupt::Countdown ticks{interrupt::kPythonSteps, interrupt::Yield::Yes};

    void level(size_t k) {
        if (k == entries.size()) {
            nb::object combo = steal(PyTuple_New((Py_ssize_t)k));
            for (size_t i = 0; i < k; ++i) PyTuple_SET_ITEM(combo.ptr(), i, current[i].inc_ref().ptr());
            check_int(PyList_Append(out.ptr(), combo.ptr()));
            return;
        }
        const Entry &e = entries[k];
        PyObject *args[] = {e.element.ptr(), var_map.ptr(), data.ptr()};
        nb::object values = steal(PyObject_VectorcallMethod(
            s_get_index_values, args, 3, nullptr));
        nb::object it = steal(PyObject_GetIter(values.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object v = nb::steal(raw);
            ticks.tick();
            scope->bind(e.name.ptr(), v.ptr());
            current[k] = v;
            if (e.condition.is_none() || holds(e.condition, k)) level(k + 1);
        }
        if (PyErr_Occurred()) throw_py();
        // Later entries see only the values of the entries before them.
        scope->unbind(e.name.ptr());
    }
};

nb::object expand_forall(nb::handle g, const Args &a) {
    nb::handle forall = a[0], data = a[1];
    static PyObject *s_name = PyUnicode_InternFromString("name");
    static PyObject *s_giv = PyUnicode_InternFromString("get_index_values");

    Expander ex;
    nb::object seq = steal(PySequence_Fast(forall.ptr(), "forall must be a list of (element, condition) pairs"));
    nb::object zero = steal(PyLong_FromLong(0)), one = steal(PyLong_FromLong(1));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
        PyObject *entry = PySequence_Fast_GET_ITEM(seq.ptr(), i);
        Entry e;
        e.element = steal(PyObject_GetItem(entry, zero.ptr()));
        e.condition = steal(PyObject_GetItem(entry, one.ptr()));
        e.name = steal(PyObject_GetAttr(e.element.ptr(), s_name));
        ex.entries.push_back(std::move(e));
    }
    ex.out = steal(PyList_New(0));
    release::OnThrow partial(ex.out);  // (the combinations made when a call stops part way)
    if (ex.entries.empty()) {
        nb::object empty = steal(PyTuple_New(0));
        check_int(PyList_Append(ex.out.ptr(), empty.ptr()));
        return ex.out;
    }
    ex.var_map = throwaway_var_map(g);
    ex.data = data;
    ex.current.resize(ex.entries.size());
    ex.s_get_index_values = s_giv;
    BindingScope scope(data);
    ex.scope = &scope;
    ex.level(0);
    scope.reset();
    return ex.out;
}

}  // namespace

NB_MODULE(expand_forall, m) {
    m.attr("VariableMap") = import_attr("tessarin_transpiler.core", "VariableMap");
    nb::object g = nb::borrow(PyModule_GetDict(m.ptr()));
    def(m,
        {"expand_forall",
         nullptr,
         {arg("forall"), arg("problem_data")},
         expand_forall,
         kDoc,
         {{"forall", "list[tuple[Element, SubstitutableCondition]]"},
          {"problem_data", "InstanceData"},
          {"return", "list[tuple[int, ...]]"}}},
        g);
}
