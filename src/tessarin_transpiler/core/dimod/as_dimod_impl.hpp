// Shared between the source files of the extension module
// tessarin_transpiler.core.dimod.as_dimod: the table of decision variables of
// one compiled instance and the two ways a polynomial becomes a dimod
// quadratic model.
//
// The reference way multiplies one term at a time out of the single-variable
// models of the table with dimod's own model arithmetic. The native way reads
// the polynomial's packed terms, works out the variables, linear biases,
// interactions and offset the reference way would leave in the model, in the
// same order and with the same floating-point sums, and hands them to dimod
// as arrays. It is taken only where it can promise that very model: packed
// keys over variables of the table, coefficients and a constant of the
// common number types, no interaction with a real-valued variable (what is
// not finite was refused before either way ran).
// Anything else goes the reference way, which also gives every error.
#pragma once

#include "pyglue/function.hpp"
#include "pyglue/pyutil.hpp"
#include "pyglue/statements.hpp"

#include "bridge/overflow_walk.hpp"
#include "poly/poly.hpp"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace as_dimod {

namespace nb = nanobind;

enum class VarKind : uint8_t { Binary, Integer, Real };

// Names of the module namespace and of dimod, read once per call of an entry
// point (the module's names are looked up at every use, as Python would).
struct Dimod {
    nb::object module;                        // dimod
    nb::object qm_class;                      // dimod.QuadraticModel
    nb::object vartype[3];                    // dimod.Vartype.BINARY, INTEGER, REAL
    nb::object numpy;                         // np
    explicit Dimod(nb::handle g);
};

// One decision variable of the compiled instance.
struct Var {
    nb::object label;         // (name, subscripts): the dimod label
    VarKind kind;
    nb::object lower, upper;  // bounds of an integer or real variable, as registered
};

// The decision variables of a compiled instance by variable index, read from
// its VariableMap, and the single-variable dimod models of the reference way
// (made only when first needed).
class VarTable {
public:
    // Reads the variable map. The bounds of an integer or real variable
    // must be finite, the lower one at most the upper one (ValueError naming
    // the variable). With `make_models` the dimod model of every variable is
    // made at once (the reference way); otherwise the bounds are checked by
    // dimod too, and the models wait until a polynomial needs them.
    VarTable(nb::handle var_map, const Dimod &dm, bool make_models);

    // Every index is a small int, so that polynomials can take the native way.
    bool native() const { return native_; }
    // Position of a variable index in vars(), or -1.
    int32_t find(int64_t index) const {
        return index >= 0 && (uint64_t)index < slot_.size() ? slot_[(size_t)index] : -1;
    }
    const std::vector<Var> &vars() const { return vars_; }
    // The position in vars() of a variable index object, or -1.
    int32_t find_object(nb::handle index) const;
    // The position in vars() of a variable index, or -1 (any table).
    int32_t position(int64_t index) const;
    // The position in vars() of the variable with the dimod label `label`,
    // or -1.
    int32_t position_of_label(nb::handle label) const;
    // The dict from variable index to single-variable dimod model.
    nb::handle models(const Dimod &dm);

private:
    std::vector<Var> vars_;
    std::vector<nb::object> indices_;  // the index objects, parallel to vars_
    std::vector<int32_t> slot_;
    bool native_ = true;
    nb::object models_;
};

// Where a polynomial comes from, for error messages: the objective, an
// instance of a constraint or penalty (label and forall tuple), or nothing
// known (`what` null).
struct Context {
    const char *what = nullptr;
    nb::handle label, forall;
};

// A quadratic model in the making, as plain numbers: the image of what the
// reference way leaves in a dimod QuadraticModel.
class Image {
public:
    // Sizes the variable lookup for a table of `nvars` variables.
    explicit Image(size_t nvars) : local_(nvars, -1) {}

    enum Outcome { Done, Fallback };

    // Adds every term of the packed `terms` and then `constant` (a number of
    // the common types) as `qm += term` / `qm += constant` would. Fallback:
    // some term cannot take the native way (the image is then partly filled;
    // clear it). An order above 2 raises ValueError with the context.
    Outcome add_poly(const tt::poly::Terms &terms, const tt::poly::Num &constant, const VarTable &table,
                     const Context &context);
    // qm += other: the sum of two models, as dimod's in-place sum adds them.
    void add_image(const Image &other);
    void clear();

    // A new dimod.QuadraticModel holding this image.
    nb::object build(const VarTable &table, const Dimod &dm) const;
    // Whether every bias and the offset are finite.
    bool finite() const;

    double offset = 0.0;

private:
    int32_t local(int32_t pos);
    void add_pair(int32_t a, int32_t b, double bias);

    std::vector<int32_t> local_;           // table position -> local index, or -1
    std::vector<int32_t> vars_;            // table positions, in order of first appearance
    std::vector<double> linear_;
    std::vector<int32_t> qa_, qb_;          // interactions (local indices), in order of creation
    std::vector<double> qbias_;
    std::unordered_map<uint64_t, uint32_t> pairs_;  // (min, max) local pair -> interaction
};

// The ValueError for a term above order 2, with the context in front.
[[noreturn]] void raise_order(const Context &context, nb::handle key);

// Refuses a polynomial with a coefficient or a constant that is NaN or
// infinite: ValueError naming where it comes from (the context), the value
// and the term (its key and the labels of its variables in `table`).
void check_finite(nb::handle poly, const Context &context, const VarTable &table);

// ------------------------------------------------ sums that overflow
//
// Finite coefficients can sum to a bias that is not finite: the terms of one
// variable in one polynomial (1e308 x + 1e308 x*x of a binary x), the
// instances of a custom penalty, or the objective plus the weighted
// penalties of get_model. What the build sums is checked, and the error
// names the part whose addition overflows (the walk of bridge/
// overflow_walk.hpp, with this bridge's words).

// Where in a model a number sits: its offset (order 0), the linear bias of
// `u` (order 1) or the interaction of `u` and `v` (order 2).
struct BiasKey {
    int order = 0;
    nb::object u, v;
};

// Whether a dimod model's biases and offset are all finite: its energy at the
// sample of all ones, computed by dimod, is finite unless one of them is not
// (or their sum overflows, which find_not_finite then tells apart).
bool model_finite(nb::handle qm, const Dimod &dm);
// The first number of a dimod model that is not finite (linear biases in the
// model's order, then interactions, then the offset): its key and value.
bool find_not_finite(nb::handle qm, BiasKey &key, nb::object &value);
// The model's number at `key` (0.0 where it has none).
double bias_at(nb::handle qm, const BiasKey &key);
// The number at `key` of the model that either way converts the polynomial
// `poly` into, read from the polynomial itself (no model is made): the sum,
// in the order of its terms, of the coefficients of the terms that land on
// `key` (a binary variable times itself is itself; the offset also takes the
// constant, last). The variables are those of `table`.
double poly_bias(nb::handle poly, const BiasKey &key, const VarTable &table);

// Adds up the contributions to one number of a model, in the order the build
// adds them, and raises the ValueError for the first that is not finite or
// makes the sum overflow: "... the sum overflows when penalty `p` (0,)
// weighted by 4.0 is added".
class OverflowCulprit {
public:
    // `model`: what the sum is ("the objective", "penalty `p`").
    OverflowCulprit(nb::object model, BiasKey key) : model_(std::move(model)), key_(std::move(key)) {}
    // Adds the contribution `weight` * `bias` of `part`.
    void add(const Context &part, nb::handle weight, double bias);
    // The number: "the bias of the objective on x[0]", "the offset of ...".
    nb::object number_text() const;
    // When no part was found (the sum went another way): a plain message.
    [[noreturn]] void fail(nb::handle value) const;

private:
    nb::object model_;
    BiasKey key_;
    tt::bridge::OverflowWalk walk_;
};

// Raises the ValueError for a model converted from one polynomial that holds
// a number that is not finite though its coefficients are (the sum of its
// terms); returns when it holds none.
void check_terms_sum(const Context &context, nb::handle qm);

// The reference way: `_expr_conversion` on a dict of single-variable models.
nb::object convert_reference(nb::handle expr, nb::handle models, const Dimod &dm, const Context &context);

// The packed terms and the constant of a polynomial whose terms are packed
// and whose constant is a number of the common types; null otherwise.
struct Packed {
    std::unique_ptr<tt::poly::Reader> reader;
    nb::object constant_obj;
    tt::poly::Num constant;
};
bool read_packed(nb::handle expr, Packed &out);

// DimodBuilder.decode_from_cqm_result; its closure is the pair (module
// namespace, the eval_constraint the module imported).
nb::object decode_from_cqm_result(nb::handle closure, const tt::Args &a);

}  // namespace as_dimod
