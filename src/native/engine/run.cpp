// Running a plan of the native way (see engine/engine.hpp): the runner's
// entry and the evaluation of the plan's nodes.
//
// Values are polynomials held natively (engine/values.hpp), combined as the
// polynomial's own methods combine them. Element bindings live in native
// slots that follow the instance data's bound-index map exactly as the
// reductions of the generic way change it (a binding put back on leaving
// only where an enclosing value was there, else the last value left), and
// are written to the map at the end of a run that succeeded
// (engine/loops.cpp). A large sum of sums is built by several threads
// (engine/threaded_sum.cpp).
#include "engine/runner.hpp"

#include "model/node.hpp"
#include "model/variable_map.hpp"

namespace tt::engine {

namespace detail {

namespace {

// The Quick form of node `id` (see Quick).
Quick quick_form(const std::vector<Node> &nodes, int id) {
    // Everything not matched below stays General and goes through index_general.
    Quick q;
    const Node &n = nodes[(size_t)id];
    const auto is_int = [&](int k) { return nodes[(size_t)k].op == Op::Const && nodes[(size_t)k].value.tag == Tag::Int; };
    switch (n.op) {
        case Op::Const:
            // Both Python and numpy int constants read as a Const form.
            if (n.value.tag == Tag::Int || n.value.tag == Tag::NpInt) {
                q.form = Quick::Const;
                q.add = n.value.i;
            }
            return q;
        case Op::Elem:
            q.form = Quick::Elem;
            q.ref = n.ref;
            return q;
        // Only an element plus an int constant, in either order, is Affine, with no divisor. For
        // example, i + 3 gives ref i and add 3. An element plus an element stays General, because
        // is_int requires a Const.
        case Op::Add:
            if (n.kids.size() != 2) return q;
            for (int side = 0; side < 2; ++side) {
                const Node &e = nodes[(size_t)n.kids[(size_t)side]];
                if (e.op == Op::Elem && is_int(n.kids[(size_t)(1 - side)])) {
                    q.form = Quick::Affine;
                    q.ref = e.ref;
                    q.add = nodes[(size_t)n.kids[(size_t)(1 - side)]].value.i;
                }
            }
            return q;
        case Op::Mod: {
            // A remainder by a nonzero int constant applied to an Affine form that has no divisor
            // yet. For example, (i + 1) % 4 gives ref i, add 1, mod 4. A bare element is taken as
            // i + 0.
            if (!is_int(n.kids[1]) || nodes[(size_t)n.kids[1]].value.i == 0) return q;
            const Node &l = nodes[(size_t)n.kids[0]];
            Quick inner = l.op == Op::Elem ? Quick{Quick::Affine, l.ref, 0, 0} : quick_form(nodes, n.kids[0]);
            if (inner.form != Quick::Affine || inner.mod) return q;
            inner.mod = nodes[(size_t)n.kids[1]].value.i;
            return inner;
        }
        default: return q;
    }
}

}  // namespace

Runner::Runner(Plan &p, nb::handle vm, nb::handle pd) : p_(p), vm_(vm), pd_(pd), caches_(p.caches) {
    // Cached indices belong to one variable map. When a run comes with another map, every cache is
    // emptied and the new map is recorded as cache_owner.
    if (p.cache_owner.ptr() != vm.ptr()) {
        p.caches.assign(p.vars.size(), VarCache());
        p.cache_owner = nb::borrow(vm);
    }
    // The per-node forms are built once per plan; later runs find quick sized to the nodes.
    if (p.quick.size() != p.nodes.size()) describe(p);
}

void Runner::describe(Plan &p) {
    p.leaf_product.assign(p.nodes.size(), 0);
    for (size_t id = 0; id < p.nodes.size(); ++id) {
        const Node &m = p.nodes[id];
        // A product qualifies when it is nonempty, each factor is a leaf, and at most kSmallKey
        // factors are variables.
        if (m.op != Op::Mul || m.kids.empty()) continue;
        int vars = 0;
        bool leaves = true;
        for (int k : m.kids) {
            const Op o = p.nodes[(size_t)k].op;
            vars += o == Op::Var;
            leaves = leaves && (o == Op::Const || o == Op::Elem || o == Op::Data || o == Op::Var);
        }
        p.leaf_product[id] = leaves && vars <= kSmallKey;
    }
    std::vector<Quick> quick(p.nodes.size());
    for (size_t id = 0; id < p.nodes.size(); ++id) quick[id] = quick_form(p.nodes, (int)id);
    p.quick.swap(quick);
}

nb::object Runner::run() {
    // The bindings must be in the slots before evaluation reads them. write_back runs only once
    // the result is built, so a run that throws never writes to the bound-index map.
    read_bindings();
    Val r = eval(p_.root);
    // The result goes into a store, which poly::make takes together with its boxed constant and
    // order.
    r.to_store();
    nb::object out = poly::make(std::move(r.t), poly::num_box(r.c),
                                steal(PyLong_FromLongLong(r.order)));
    write_back();
    return out;
}

// --- evaluation

inline Num Runner::constant(int id) {
    // A worker cannot evaluate a general node.
    if (worker_) throw Stop{};
    Val v = eval(id);
    // A constant is required here, so a value with terms ends the run.
    if (v.has_terms()) abort_run();
    return v.c;
}

int64_t Runner::index_general(int id) {
    const Node &n = p_.nodes[id];
    if (n.op == Op::Elem) {
        const Slot &s = slots_[n.ref];
        if (!s.present) abort_run();
        return s.v;
    }
    // When no quick form applies, an element must be bound. Otherwise the run tries int arithmetic
    // first and evaluates a full constant only as a last resort.
    if (n.op == Op::Const) return as_index(n.value);
    int64_t x;
    if (int_value(id, x)) return x;
    return as_index(constant(id));
}

inline bool Runner::int_value(int id, int64_t &out) {
    const Node &n = p_.nodes[id];
    switch (n.op) {
        case Op::Const:
            // Only Python int constants count here; any other constant makes the caller take the
            // general steps.
            if (n.value.tag != Tag::Int) return false;
            out = n.value.i;
            return true;
        case Op::Elem: {
            const Slot &s = slots_[n.ref];
            if (!s.present) return false;
            out = s.v;
            return true;
        }
        case Op::Add:
        case Op::Mul: {
            int64_t acc = n.op == Op::Add ? 0 : 1, x;
            for (size_t i = 0; i < n.kids.size(); ++i) {
                if (!int_value(n.kids[i], x)) return false;
                // The first operand seeds the fold. Any overflow, such as adding 1 to INT64_MAX,
                // returns false with `out` untouched.
                if (i == 0) acc = x;
                else if (n.op == Op::Add ? __builtin_add_overflow(acc, x, &acc) : __builtin_mul_overflow(acc, x, &acc))
                    return false;
            }
            out = acc;
            return true;
        }
        case Op::Sub: {
            int64_t a, b;
            if (!int_value(n.kids[0], a) || !int_value(n.kids[1], b) || __builtin_sub_overflow(a, b, &out))
                return false;
            return true;
        }
        case Op::Mod: {
            int64_t a, b;
            if (!int_value(n.kids[0], a) || !int_value(n.kids[1], b) || b == 0) return false;
            // A zero divisor falls back to the general steps rather than dividing.
            out = floor_mod(a, b);
            return true;
        }
        default: return false;
    }
}

bool Runner::test(int cond) {
    if (cond < 0) return true;
    const Cond &c = p_.conds[cond];
    if (c.op == CondOp::And || c.op == CondOp::Or) {
        // AND stops at the first term that fails, OR at the first that holds
        const bool stop_on = c.op == CondOp::Or;
        for (int t : c.terms)
            if (test(t) == stop_on) return stop_on;
        // When no term stopped the loop, AND holds and OR fails. So an empty AND is true and an
        // empty OR is false.
        return !stop_on;
    }
    int64_t a, b;
    // When both sides are int arithmetic, they are compared without evaluating any node.
    if (int_value(c.left, a) && int_value(c.right, b)) return compare_values(a, b, c.op);
    if (worker_) throw Stop{};
    Val l = eval(c.left);
    Val r = eval(c.right);
    // Polynomials with terms cannot be ordered, so comparing them ends the run.
    if (l.has_terms() || r.has_terms()) abort_run();
    return compare(l.c, r.c, c.op);
}

void Runner::eval(int id, Val &v) {
    const Node &n = p_.nodes[id];
    switch (n.op) {
        case Op::Const: v.c = n.value; return;
        case Op::Elem: {
            const Slot &s = slots_[n.ref];
            if (!s.present) abort_run();
            v.c = Num::of_int(s.v);
            return;
        }
        case Op::Data: data(n, v); return;
        case Op::Var: variable(n, v); return;
        case Op::Add:
        case Op::Mul: {
            // An empty sum is 0 and an empty product is 1.
            if (n.kids.empty()) {
                v.c = Num::of_int(n.op == Op::Add ? 0 : 1);
                return;
            }
            // A false return from leaf_product has already put the whole value into v. Either way,
            // v is complete here.
            if (p_.leaf_product[(size_t)id]) {
                One o;
                if (leaf_product(n, o, v)) {
                    v.c = o.c;
                    v.order = o.order;
                    if (o.n >= 0) v.append(o.key, o.n, o.t);
                }
                return;
            }
            // The first operand seeds v. Later factors are multiplied in through mul_by, and later
            // terms are added left to right.
            eval(n.kids[0], v);
            for (size_t i = 1; i < n.kids.size(); ++i) {
                if (n.op == Op::Mul) {
                    mul_by(v, n.kids[i]);
                    continue;
                }
                Val b;
                eval(n.kids[i], b);
                add(v, b, false);
            }
            return;
        }
        case Op::Sub: {
            eval(n.kids[0], v);
            Val b;
            eval(n.kids[1], b);
            // The true flag makes add subtract b from v.
            add(v, b, true);
            return;
        }
        case Op::Mod: {
            Val l = eval(n.kids[0]);
            Val r = eval(n.kids[1]);
            // A remainder is taken only of two Python ints with a nonzero divisor; anything else
            // ends the run.
            if (l.has_terms() || r.has_terms() || l.c.tag != Tag::Int || r.c.tag != Tag::Int || r.c.i == 0)
                abort_run();
            v.c = Num::of_int(floor_mod(l.c.i, r.c.i));
            return;
        }
        case Op::Div: {  // (a product's first factor: 1 / d)
            v.c = Num::of_int(1);
            divide(v, divisor(n));
            return;
        }
        case Op::Pow: {
            Val base = eval(n.kids[0]);
            Val e = eval(n.kids[1]);
            // Only a constant exponent is supported.
            if (e.has_terms()) abort_run();
            v = power(std::move(base), e.c);
            return;
        }
        case Op::Sum:
        case Op::Prod: v = reduce(n); return;
    }
    // An op not handled above ends the run.
    abort_run();
}

inline Num Runner::divisor(const Node &n) {
    Val d = eval(n.kids[0]);
    if (d.has_terms() || d.order != 0) abort_run();
    return d.c;
}

inline void Runner::mul_by(Val &v, int id) {
    const Node &k = p_.nodes[(size_t)id];
    // A Div factor or a variable factor is applied directly, without building a Val for it.
    if (k.op == Op::Div) {
        divide(v, divisor(k));
        return;
    }
    if (k.op == Op::Var) {
        const int64_t index = variable_index(k);
        // A negative index names a fixed value: -2 is entry 0, and -3 is entry 1.
        if (index >= 0) mul_variable(v, index);
        else mul_constant(v, p_.vars[k.ref].fixed_values[(size_t)(-2 - index)]);
        return;
    }
    Val b;
    eval(id, b);
    // A plain constant is multiplied with mul_constant instead of a full polynomial product.
    if (b.small() && b.ns == 0 && b.order == 0) mul_constant(v, b.c);
    else mul(v, b);
}

bool Runner::leaf_product(const Node &m, One &o, Val &v) {
    o.c = Num::of_int(1);
    const size_t count = m.kids.size();
    for (size_t i = 0; i < count; ++i) {
        const Node &k = p_.nodes[(size_t)m.kids[i]];
        Num f;
        if (k.op == Op::Var) {
            const int64_t index = variable_index(k);
            if (index >= 0) {
                if (i == 0) {  // (as variable() makes it)
                    o.n = 1;
                    o.key[0] = index;
                    o.t = Num::of_int(1);
                    o.c = Num::of_int(0);
                    o.order = 1;
                    continue;
                }
                // A nonzero constant times a new variable would give a second term. The one-term
                // form is then rebuilt in v, the rest of the factors go through mul_variable and
                // mul_by, and the function returns false.
                const bool lead = poly::internal::host_nonzero(o.c);
                if (o.n >= 0 && lead) {
                    if (worker_) throw Stop{};
                    v.c = o.c;
                    v.order = o.order;
                    v.append(o.key, o.n, o.t);
                    mul_variable(v, index);
                    for (++i; i < count; ++i) mul_by(v, m.kids[i]);
                    return false;
                }
                // The key is kept sorted by insertion. For example, key {2, 7} times variable 5
                // becomes {2, 5, 7}.
                if (o.n >= 0) {  // (at most kSmallKey variables: it fits)
                    int p = o.n;
                    for (; p > 0 && o.key[p - 1] > index; --p) o.key[p] = o.key[p - 1];
                    o.key[p] = index;
                    ++o.n;
                } else if (lead) {
                    o.n = 1;
                    o.key[0] = index;
                    set_num(o.t, o.c);
                }
                // The constant times the variable's own zero constant. For ints this is exact
                // zero; for floats, mul_num keeps what inf or nan times zero gives.
                o.c = is_int(o.c) ? times_zero(o.c) : mul_num(o.c, Num::of_int(0));
                o.order += 1;
                continue;
            }
            set_num(f, p_.vars[k.ref].fixed_values[(size_t)(-2 - index)]);
        } else if (k.op == Op::Data) {
            data_value(k, f);
        } else if (k.op == Op::Elem) {
            const Slot &s = slots_[k.ref];
            if (!s.present) abort_run();
            f = Num::of_int(s.v);
        } else {
            set_num(f, k.value);
        }
        // The first non-variable factor becomes the constant itself.
        if (i == 0) {
            set_num(o.c, f);
            continue;
        }
        if (o.n >= 0) {  // (mul_constant)
            // A zero factor removes the term; any other factor scales its value.
            if (poly::internal::host_nonzero(f))
                o.t = add_num(mul_num(o.t, f), Num::of_float(0.0));
            else
                o.n = -1;
        }
        o.c = mul_num(o.c, f);
    }
    return true;
}

inline void Runner::data(const Node &n, Val &v) { data_value(n, v.c); }

inline void Runner::data_value(const Node &n, Num &v) {
    const instance::ArrayView &a = p_.arrays[n.ref];
    const char *ptr = a.data;
    for (int k = 0; k < a.ndim; ++k) {
        int64_t i = index(n.kids[k]);
        // A negative subscript counts once from the end, so -1 with dim 5 reads 4. Anything still
        // out of range ends the run.
        if (i < 0) i += a.dims[k];
        if (i < 0 || i >= a.dims[k]) abort_run();
        ptr += i * a.strides[k];
    }
    // Int arrays are read into the int field and tagged NpInt; all others are read as the double
    // field and tagged NpFloat.
    if (a.kind == 'i') {
        std::memcpy(&v.i, ptr, sizeof v.i);
        v.tag = Tag::NpInt;
    } else {
        std::memcpy(&v.d, ptr, sizeof v.d);
        v.tag = Tag::NpFloat;
    }
}

inline void Runner::variable(const Node &n, Val &v) {
    int64_t index = variable_index(n);
    if (index < 0) {  // a fixed value: a constant
        v.c = p_.vars[n.ref].fixed_values[(size_t)(-2 - index)];
        return;
    }
    // A variable is a single term with key {index} and value 1, so its order is 1.
    v.append(&index, 1, Num::of_int(1));
    v.order = 1;
}

int64_t Runner::variable_index_uncached(const Node &n, const int64_t *subs, int count) {
    // Looking up or registering a variable touches Python objects, which only the caller's thread
    // may do.
    if (worker_) throw Stop{};
    const DVar &dv = p_.vars[n.ref];
    // Fixed values are searched first, linearly. A match is cached as -2 - e, so later lookups
    // skip the search.
    for (size_t e = 0; e < dv.fixed_keys.size(); ++e) {
        const std::vector<int64_t> &k = dv.fixed_keys[e];
        if (k.size() == (size_t)count && std::equal(k.begin(), k.end(), subs)) {
            const int64_t index = -2 - (int64_t)e;
            caches_[n.ref].put(subs, count, index);
            return index;
        }
    }
    int64_t index = varmap::find_variable(vm_, dv.label, subs, (size_t)count);
    // A variable not yet in the map is registered under a tuple of its subscripts.
    if (index < 0) {
        nb::object t = steal(PyTuple_New(count));
        for (int k = 0; k < count; ++k) PyTuple_SET_ITEM(t.ptr(), k, check(PyLong_FromLongLong(subs[k])));
        index = varmap::add_variable(vm_, dv.label, t);
    }
    caches_[n.ref].put(subs, count, index);
    return index;
}

}  // namespace detail

bool run(Plan &plan, nb::handle var_map, nb::handle problem_data, nb::object &out) {
    // attempt catches an Abort and other failures and returns false. The call is then counted as
    // served by the generic way.
    const bool served = attempt<detail::Abort>([&] {
        detail::Runner r(plan, var_map, problem_data);
        out = r.run();
        return true;
    });
    if (served) count_native(Way::Engine);
    else count_generic(Way::Engine);
    return served;
}

nb::object substitute(nb::handle tree, nb::handle var_map, nb::handle problem_data) {
    // compile may yield no plan, and the run may fail. Either way the tree is substituted the
    // generic way.
    if (PlanPtr plan = compile(tree, var_map, problem_data)) {
        nb::object out;
        if (run(*plan, var_map, problem_data, out)) return out;
    }
    return node::substitute(tree, var_map, problem_data);
}

}  // namespace tt::engine
