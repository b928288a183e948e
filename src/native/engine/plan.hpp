// The plan of the native way (see engine/engine.hpp), shared by the sources that
// build it (engine/build.cpp) and run it (engine/run.cpp and engine/runner.hpp).
#pragma once

#include "engine/engine.hpp"
#include "pyglue/internals.hpp"
#include "model/instance_data.hpp"
#include "poly/poly.hpp"
#include "pyglue/interrupt.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tt::engine {

// The indices of one decision variable's elements met in the runs of a plan
// (a fixed element k as -2 - k),
// by subscripts: a dense table over the subscripts seen so far (up to three,
// growing as larger ones come), or none when it would be too large. Kept by
// the plan for the runs with one variable map (Plan::cache_owner): a
// registration never changes its index, and a plan lives only for one
// compile, in which nothing but substitution touches the map.
class VarCache {
  public:
    static constexpr int kMaxDims = 3;
    static constexpr size_t kMaxCells = (size_t)1 << 24;

    // The index cached for the subscripts, or -1.
    int64_t find(const int64_t *s, int n) const {
        if (n > kMaxDims || n != n_) return -1;
        size_t at = 0;
        for (int i = 0; i < n; ++i) {
            if ((uint64_t)s[i] >= (uint64_t)dims_[i]) return -1;
            at = at * (size_t)dims_[i] + (size_t)s[i];
        }
        return cells_.empty() ? -1 : cells_[at];
    }
    void put(const int64_t *s, int n, int64_t v) {
        if (n > kMaxDims || off_) return;
        if (cells_.empty()) n_ = n;
        if (n != n_) return;
        bool fits = true;
        for (int i = 0; i < n; ++i) fits = fits && s[i] >= 0 && s[i] < dims_[i];
        if (!fits && !grow(s)) return;
        size_t at = 0;
        for (int i = 0; i < n; ++i) at = at * (size_t)dims_[i] + (size_t)s[i];
        if (cells_.empty()) cells_.assign(1, -1);  // (n == 0)
        cells_[at] = v;
    }

  private:
    bool grow(const int64_t *s) {
        int64_t dims[kMaxDims];
        size_t total = 1;
        for (int i = 0; i < n_; ++i) {
            if (s[i] < 0) return false;
            dims[i] = std::max(dims_[i], s[i] + 1);
            if (dims[i] > dims_[i] && dims_[i] > 0) dims[i] = std::max(dims[i], 2 * dims_[i]);
            total *= (size_t)dims[i];
            if (total > kMaxCells) {
                off_ = true;
                cells_.clear();
                return false;
            }
        }
        std::vector<int64_t> cells(total, -1);
        if (!cells_.empty() && n_ > 0) {
            // copy the old table, cell by cell
            int64_t idx[kMaxDims] = {0, 0, 0};
            const size_t old_total = cells_.size();
            for (size_t c = 0; c < old_total; ++c) {
                size_t rest = c;
                for (int i = n_ - 1; i >= 0; --i) {
                    idx[i] = (int64_t)(rest % (size_t)dims_[i]);
                    rest /= (size_t)dims_[i];
                }
                size_t at = 0;
                for (int i = 0; i < n_; ++i) at = at * (size_t)dims[i] + (size_t)idx[i];
                cells[at] = cells_[c];
            }
        }
        cells_.swap(cells);
        std::copy(dims, dims + n_, dims_);
        return true;
    }

    std::vector<int64_t> cells_;
    int64_t dims_[kMaxDims] = {0, 0, 0};
    int n_ = 0;
    bool off_ = false;
};


// One operation of the plan; children are indices into Plan::nodes.
enum class Op : uint8_t {
    Const,  // `value` (a number node, a scalar placeholder, a length)
    Elem,   // the value bound to element name `ref`
    Data,   // element of array `ref` at subscripts `kids`
    Var,    // binary decision variable `ref` at subscripts `kids`
    Add,    // operands `kids`, folded left to right
    Mul,
    Sub,    // kids[0] - kids[1]
    Mod,    // kids[0] % kids[1] (constants)
    Pow,    // kids[0] ** kids[1] (a constant exponent)
    Div,    // a factor of a Mul that divides it by kids[0] (a constant; see
            // ops::divisor_of); alone, 1 / kids[0]
    Sum,    // over element name `ref` from kids[0] up to kids[1], operand kids[2], condition `cond`
    Prod,
};

struct Node {
    explicit Node(Op o, poly::Num v = poly::Num()) : op(o), value(v) {}
    Op op;
    poly::Num value;  // Const: never an object
    int ref = -1;
    int cond = -1;    // Sum/Prod: index into Plan::conds, -1 for always true
    std::vector<int> kids;
};

// Comparisons of two constants (left, right), and AND / OR of conditions
// (`terms`, each an index into Plan::conds or -1 for always true).
enum class CondOp : uint8_t { Ne, Lt, Eq, Le, And, Or };
struct Cond {
    explicit Cond(CondOp o) : op(o) {}
    CondOp op;
    int left = -1, right = -1;
    std::vector<int> terms;
};

// A decision variable read by Var nodes.
struct DVar {
    nb::object label;  // exact str
    int ndim;          // subscripts per access
    // Its fixed values (the instance data's fixed_variables[label]): the
    // subscripts and the value of each, in the dict's order.
    std::vector<std::vector<int64_t>> fixed_keys;
    std::vector<poly::Num> fixed_values;  // never objects
};

// The index arithmetic that most subscripts are: an element, an int, or
// (element + int) % int, which the runs read straight from the node's
// Quick form (the same ints as Runner::int_value computes; anything else, an unbound
// element or a sum beyond int64 included, takes the general steps).
struct Quick {
    enum Form : uint8_t { General, Const, Elem, Affine };
    Form form = General;
    int ref = -1;     // Elem, Affine: the element
    int64_t add = 0;  // Const: the value; Affine: the int added
    int64_t mod = 0;  // Affine: the divisor, 0 for none
};

struct Plan {
    std::vector<Node> nodes;
    std::vector<Cond> conds;
    std::vector<instance::ArrayView> arrays;
    std::vector<DVar> vars;
    // Element names read or bound, each once (exact str).
    std::vector<nb::object> names;
    int root = -1;
    // The variable indices met by the runs with the map `cache_owner`, per
    // entry of `vars` (emptied when a run comes with another map).
    std::vector<VarCache> caches;
    nb::object cache_owner;
    // Per node, made by the first run: its Quick form, and whether it is a
    // product whose factors are all leaves (Const, Elem, Data, Var) with at
    // most four variables (the runs take those one term at a time).
    std::vector<Quick> quick;
    std::vector<char> leaf_product;
};

// Runs one attempt of the native way (planning or running): the attempt's
// own result, or false when it throws. `Signal` is the engine's "not
// supported here" exception; so is an integer overflow (OverflowError: the
// generic way, whose order of operations is the reference, then refuses it or
// finds none). Any other exception is reported to unexpected_fallback (kept
// under strict fallbacks) before it is dropped, and the Python error
// indicator is clear afterwards. Only Ctrl-C and the errors that are no
// Exception (KeyboardInterrupt, SystemExit) pass.
template <class Signal, class F>
bool attempt(F &&f) {
    try {
        return f();
    } catch (const Signal &) {
    } catch (const interrupt::Interrupted &) {
        throw;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;  // (KeyboardInterrupt, SystemExit)
        if (!e.matches(PyExc_OverflowError)) unexpected_fallback(Way::Engine, e.value().ptr());
        // (the error it holds is dropped with it)
    } catch (const std::exception &e) {
        unexpected_fallback(Way::Engine, nullptr, e.what());
    } catch (...) {
        TT_STOP_IF_FORCED_UNWIND();
        unexpected_fallback(Way::Engine, nullptr);
    }
    PyErr_Clear();
    return false;
}

}  // namespace tt::engine
