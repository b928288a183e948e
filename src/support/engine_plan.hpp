// The plan of the native way (see tt/engine.hpp), shared by the sources that
// build it (engine_build.cpp) and run it (engine_run.cpp).
#pragma once

#include "tt/engine.hpp"
#include "tt/instance_data.hpp"
#include "tt/poly.hpp"

#include <cstdint>
#include <vector>

namespace tt::engine {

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
    Sum,    // over element name `ref` from kids[0] up to kids[1], operand kids[2], condition `cond`
    Prod,
};

struct Node {
    Op op;
    poly::Num value;  // Const: never an object
    int ref = -1;
    int cond = -1;    // Sum/Prod: index into Plan::conds, -1 for always true
    std::vector<int> kids;
};

enum class CondOp : uint8_t { Ne, Lt };
struct Cond {
    CondOp op;
    int left, right;
};

// A decision variable read by Var nodes.
struct DVar {
    nb::object label;  // exact str
    int ndim;          // subscripts per access
};

struct Plan {
    std::vector<Node> nodes;
    std::vector<Cond> conds;
    std::vector<instance::ArrayView> arrays;
    std::vector<DVar> vars;
    // Element names read or bound, each once (exact str).
    std::vector<nb::object> names;
    int root = -1;
};

}  // namespace tt::engine
