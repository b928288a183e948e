// Helpers shared by the operator and condition nodes: module start-up, the
// common shapes of their methods, reading children's polynomials (exact
// SubstitutedExpression in C++, anything else through its Python attributes
// and methods), matching kinds, building lists and texts. Node fields, child
// substitution and extraction are in model/node.hpp.
#pragma once

#include "pyglue/common.hpp"
#include "pyglue/statements.hpp"
#include "pyglue/function.hpp"
#include "model/node.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace tt::ops {

// --- module start-up
// The names a node module takes from elsewhere besides its base class.
enum Shared : unsigned {
    kCondition = 1,  // SubstitutableCondition
    kPoly = 2,       // SubstitutedExpression
    kError = 4,      // SubstituteError
};
struct Bases {
    nb::object expr;       // SubstitutableExpr
    nb::object condition;  // SubstitutableCondition, when asked for
};
// Imports SubstitutableExpr and the `shared` names into module `m`, in the
// order SubstitutableExpr, SubstitutableCondition, SubstitutedExpression,
// SubstituteError, and returns the node bases among them.
Bases import_common(nb::handle m, unsigned shared);
// m.<name> = value
void bind(nb::handle m, const char *name, nb::handle value);

// --- node methods
// Sets self.<fields[i]> to a[i + 1], in order (self is a[0]).
void set_fields(const Args &a, std::initializer_list<PyObject *> fields);
// The __init__ of a native node: the fields as set_fields, then the node's table.
nb::object init_node(const Args &a, std::initializer_list<PyObject *> fields, const node::NodeVTable *vt);

// The substitution entry points of a node whose work is `F`: the native
// one for its table and the `_substitute` method.
using SubstituteImpl = nb::object (*)(nb::handle self, nb::handle var_map, nb::handle problem_data);
template <SubstituteImpl F>
nb::object native_substitute(PyObject *self, PyObject *var_map, PyObject *problem_data) {
    return F(self, var_map, problem_data);
}
template <SubstituteImpl F>
nb::object substitute_method(nb::handle, const Args &a) {
    return F(a[0], a[1], a[2]);
}

// --- polynomials
nb::object constant(nb::handle p);              // p.constant
bool has_terms(nb::handle p);                   // p has decision-variable terms
void add(nb::handle acc, nb::handle other);     // acc.add(other)
void mul(nb::handle acc, nb::handle other);     // acc.mul(other)
// p.power(exponent): the exponent is converted to a double first (its errors
// come before `p` changes).
void power(nb::handle p, nb::handle exponent);
nb::object make_constant(nb::handle value);     // SubstitutedExpression(coeff={}, constant=value, order=0)

// A child whose substitution is used only for its constant. The child is
// substituted on construction; a node that can give its constant without
// building the polynomial (node::constant) gives it that way.
class ConstantOperand {
  public:
    ConstantOperand(nb::handle child, nb::handle var_map, nb::handle problem_data);
    // The constant of the child's polynomial.
    nb::object value();
    // The child's polynomial has decision-variable terms.
    bool has_terms() const;

  private:
    nb::object poly_, value_;
};

// The divisor of a factor that is a division: the modeling library writes
// `a / w` as the product of `a` and `w ** -1`, so a factor of a product that
// is a power node (exactly the package's, of the POW member) whose exponent
// is the number node -1 (an int or a float) stands for a division by its
// base, which is returned; null for any other node. The product then takes
// the true quotient (49 / 49 is 1.0, where 49 * (1 / 49) is
// 0.9999999999999999), as Python's `/` does.
nb::object divisor_of(nb::handle child);

// Raises SubstituteError "<what>, but <text of node> depends on decision
// variables", for an operand that must be a constant.
[[noreturn]] void raise_not_constant(const std::string &what, nb::handle node);

// --- kinds: the members of one enum, in declaration order.
struct Kinds {
    std::vector<PyObject *> members;  // references kept for the process
    std::vector<PyObject *> lower;    // member names in lower case
    std::vector<PyObject *> upper;    // member names as declared
    // Creates the enum `name` of `module` (values from 1), records its
    // members and stores the enum as the attribute `name` of module `m`.
    nb::object define(nb::handle m, const char *module, const char *name,
                      std::initializer_list<const char *> names);
    // Index of the first member that `kind` equals (`==`), or -1.
    int match(nb::handle kind) const;
    // Index of the member that `kind` is, or -1.
    int identify(nb::handle kind) const;
    // Index of the first of the first `count` members that `kind` is or
    // equals (`==`), member by member, or -1.
    int find(nb::handle kind, size_t count) const;
    // The member's name (lower-case when `lower`) for a kind that is a
    // member, else kind.name (lowered when `lower`).
    nb::object name_of(nb::handle kind, bool lower) const;
};

// --- lists, texts, calls
// a + b, which must give a list (else TypeError "Expected list, got ...").
nb::object concat_list(nb::handle a, nb::handle b);
// format(o, ''): the text of a child node.
nb::object text(nb::handle o);
// A new str from UTF-8.
nb::object str(const char *s);
// sep.join(texts)
nb::object join(nb::handle sep, const std::vector<nb::object> &texts);
// Concatenation of str objects.
nb::object concat(std::initializer_list<nb::handle> parts);
// bool(o)
bool truth(nb::handle o);
// (calls, str(), loops: pyglue/statements.hpp)
using tt::call;
using tt::call_method;
using tt::for_each;
using tt::str_of;

// Runs a truth test for a native `test` slot: 1 or 0, or -1 with the Python
// error set (no C++ exception leaves it).
template <class F>
int guard_test(F &&fn) noexcept {
    try {
        return fn() ? 1 : 0;
    } catch (...) {
        TT_STOP_IF_FORCED_UNWIND();
        translate_current_exception();
        return -1;
    }
}

}  // namespace tt::ops
