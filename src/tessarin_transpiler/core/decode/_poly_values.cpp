// tessarin_transpiler.core.decode._poly_values: the values of many
// polynomials at many solution maps, for decode.evaluate.
//
// values_at(polys, solutions)[s][p] is exactly what eval_poly gives for
// polynomial p at solution s. Each polynomial is read once; solutions whose
// values are all plain numbers are laid out eight at a time as a dense table
// (index-major, so one pass over a polynomial's terms serves eight
// solutions), and every polynomial the native way applies to is evaluated
// over that table. Whatever the native way cannot vouch for goes through the
// reference algorithm of poly_eval.hpp.
//
// violation(values, equality) sums a constraint's instance values by the
// one rule of bridge/constraint_rows.hpp, which the MIP and CQM decoders
// count by too.
#include "poly_eval.hpp"

#include "bridge/constraint_rows.hpp"
#include "pyglue/function.hpp"
#include "pyglue/interrupt.hpp"
#include "pyglue/pyutil.hpp"

#include <cmath>
#include <memory>

namespace nb = nanobind;
using namespace tt;

namespace {

constexpr int kWidth = 8;

nb::object check_one(nb::handle, const Args &a) {
    eval::check_solution(a[0].ptr(), -1);
    return nb::none();
}

nb::object check_many(nb::handle, const Args &a) {
    nb::object list = steal(PySequence_List(a[0].ptr()));
    // (between two solutions nothing but own lists is held: the looks let
    // other threads run)
    interrupt::Countdown ticks(interrupt::Yield::Yes);
    for (Py_ssize_t s = 0; s < PyList_GET_SIZE(list.ptr()); ++s) {
        PyObject *sol = PyList_GET_ITEM(list.ptr(), s);
        ticks.tick(PyDict_Check(sol) ? (size_t)PyDict_GET_SIZE(sol) + 1 : 1);
        eval::check_solution(sol, s);
    }
    return nb::none();
}

nb::object values_at(nb::handle, const Args &a) {
    // Own references: the reference way may run code that changes the lists.
    nb::object polys = steal(PySequence_List(a[0].ptr())), solutions = steal(PySequence_List(a[1].ptr()));
    const Py_ssize_t np_ = PyList_GET_SIZE(polys.ptr()), ns = PyList_GET_SIZE(solutions.ptr());
    std::vector<std::unique_ptr<eval::Prepared>> prepared;
    prepared.reserve((size_t)np_);
    int64_t bound = 0;
    size_t elements = 0;
    for (Py_ssize_t p = 0; p < np_; ++p) {
        prepared.push_back(std::make_unique<eval::Prepared>(PyList_GET_ITEM(polys.ptr(), p)));
        const eval::Prepared &q = *prepared.back();
        if (q.native() && q.has_terms()) {
            bound = std::max(bound, q.bound());
            elements += q.elements();
        }
    }
    for (Py_ssize_t s = 0; s < ns; ++s) {
        PyObject *sol = PyList_GET_ITEM(solutions.ptr(), s);
        if (!PyDict_Check(sol))
            raise(PyExc_TypeError, "solution %zd must be a dict from variable index to value, not '%.200s'", s,
                  type_name(sol));
        elements += (size_t)PyDict_GET_SIZE(sol);
    }
    // A dense table far larger than the polynomials and solutions together
    // is not worth it: everything then goes the reference way.
    const bool dense_ok = bound <= 16 * (int64_t)elements + 65536;

    nb::object out = steal(PyList_New(ns));
    for (Py_ssize_t s = 0; s < ns; ++s) PyList_SET_ITEM(out.ptr(), s, check(PyList_New(np_)));
    auto put = [&](Py_ssize_t s, Py_ssize_t p, nb::object v) {
        PyObject *row = PyList_GET_ITEM(out.ptr(), s);
        PyList_SET_ITEM(row, p, v.release().ptr());
    };
    // Its looks let other threads run: they come between two solutions or
    // two polynomials, where the steps hold nothing but own lists, the
    // prepared polynomials (own copies, or held stores and maps read anew
    // by each evaluation) and own tables.
    interrupt::Countdown ticks(interrupt::Yield::Yes);
    auto reference = [&](Py_ssize_t s, Py_ssize_t p) {
        ticks.tick(prepared[(size_t)p]->size() + 1);
        put(s, p, prepared[(size_t)p]->eval_generic(PyList_GET_ITEM(solutions.ptr(), s)));
    };

    // Solutions that fit the dense table, in groups of kWidth.
    std::vector<Py_ssize_t> group;
    std::vector<double> table;
    std::vector<uint8_t> flags;
    eval::Dense dense;
    int underflow_ignored = -1;  // numpy's setting, read once when first needed
    auto run_group = [&]() {
        const bool any_np = !flags.empty();
        double result[kWidth];
        uint8_t np[kWidth];
        for (Py_ssize_t p = 0; p < np_; ++p) {
            const eval::Prepared &q = *prepared[(size_t)p];
            ticks.tick(q.size() + 1);
            if (!q.native()) {
                for (Py_ssize_t s : group) reference(s, p);
                continue;
            }
            if (!q.has_terms()) {
                for (Py_ssize_t s : group) put(s, p, q.constant());
                continue;
            }
            q.eval_block(table.data(), any_np ? flags.data() : nullptr, kWidth, result, np);
            for (size_t k = 0; k < group.size(); ++k) {
                if (np[k]) {
                    if (underflow_ignored < 0) underflow_ignored = eval::numpy_ignores_underflow();
                    if (!underflow_ignored || !std::isfinite(result[k])) {
                        reference(group[k], p);
                        continue;
                    }
                }
                put(group[k], p, eval::box(result[k], np[k] != 0));
            }
        }
        group.clear();
        flags.clear();
    };
    if (dense_ok) table.assign((size_t)bound * kWidth, 0.0);
    for (Py_ssize_t s = 0; s < ns; ++s) {
        PyObject *sol = PyList_GET_ITEM(solutions.ptr(), s);
        ticks.tick((size_t)bound + 1);
        if (!dense_ok || !eval::read_dense(sol, bound, dense)) {
            for (Py_ssize_t p = 0; p < np_; ++p) reference(s, p);
            continue;
        }
        const size_t column = group.size();
        for (int64_t i = 0; i < bound; ++i) table[(size_t)i * kWidth + column] = dense.values[(size_t)i];
        if (!dense.flags.empty()) {
            if (flags.empty()) flags.assign((size_t)bound * kWidth, 0);
            for (int64_t i = 0; i < bound; ++i) flags[(size_t)i * kWidth + column] = dense.flags[(size_t)i];
        }
        group.push_back(s);
        if ((int)group.size() == kWidth) run_group();
    }
    if (!group.empty()) run_group();
    return out;
}

nb::object violation(nb::handle, const Args &a) {
    return bridge::violation_sum(a[0], check_int(PyObject_IsTrue(a[1].ptr())) != 0);
}

}  // namespace

NB_MODULE(_poly_values, m) {
    def(m,
        {"check_solution", nullptr, {arg("solution")}, check_one,
         "Checks one solution map (a dict from int variable index to number):\n"
         "TypeError naming the index and the value at fault.",
         {}});
    def(m,
        {"check_solutions", nullptr, {arg("solutions", Req::List)}, check_many,
         "Checks a list of solution maps; the error also names the solution's position.", {}});
    def(m,
        {"values_at", nullptr, {arg("polys", Req::List), arg("solutions", Req::List)}, values_at,
         "values_at(polys, solutions)[s][p]: the value of polynomial p at solution\n"
         "map s, exactly as eval_poly gives it.",
         {{"polys", "list[SubstitutedExpression]"},
          {"solutions", "list[dict[int, int | float]]"},
          {"return", "list[list[float]]"}}});
    def(m,
        {"violation", nullptr, {arg("values", Req::List), arg("equality")}, violation,
         "The violation of a constraint from the values of its instances: the sum\n"
         "of their absolute values for an equality, else of the values that are\n"
         "positive or NaN (a NaN value makes it NaN), added in order to 0.0.",
         {{"values", "list[float]"}, {"equality", "bool"}, {"return", "float"}}});
}
