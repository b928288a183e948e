// The polynomial's C++ interface: the type, its fields, construction, reading
// terms, and the bodies of add/mul/power.
#include "poly/internal.hpp"
#include "pyglue/internals.hpp"
#include "pyglue/interrupt.hpp"
#include "pyglue/pyutil.hpp"
#include "pyglue/statements.hpp"

#include <cmath>
#include <exception>
#include <optional>

namespace tt::poly {

using namespace internal;

namespace {


struct Names {
    PyObject *coeff = interned("coeff");
    PyObject *constant = interned("constant");
    PyObject *order = interned("order");
    PyObject *add = interned("add");
    PyObject *mul = interned("mul");
    PyObject *power = interned("power");
    PyObject *items = interned("items");
};
const Names &names() {
    static Names n;
    return n;
}

// The AttributeError of a field that is not set, as the interpreter words it.
void set_unset_error(PyObject *o, const char *field) {
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%s'", Py_TYPE(o)->tp_name, field);
}
[[noreturn]] void raise_unset(PyObject *o, const char *field) {
    set_unset_error(o, field);
    throw_py();
}

// Field access for any polynomial-like object: our layout when the fields are
// ours, getattr/setattr otherwise.
struct Fields {
    PyObject *o;
    PolyObject *p;
    explicit Fields(nb::handle h) : o(h.ptr()), p(has_native_fields(h) ? (PolyObject *)h.ptr() : nullptr) {}

    bool native_terms() const { return p && !p->coeff && p->terms; }
    nb::object get_coeff() const {
        if (p) return steal(detail::get_coeff(p));
        return steal(PyObject_GetAttr(o, names().coeff));
    }
    nb::object get(PyObject *PolyObject::*slot, PyObject *name, const char *field) const {
        if (p) {
            PyObject *v = p->*slot;
            if (!v) raise_unset(o, field);
            return nb::borrow(v);
        }
        return steal(PyObject_GetAttr(o, name));
    }
    nb::object constant() const { return get(&PolyObject::constant, names().constant, "constant"); }
    nb::object order() const { return get(&PolyObject::order, names().order, "order"); }
    void set(PyObject *PolyObject::*slot, PyObject *name, nb::handle v) const {
        if (p) {
            PyObject *old = p->*slot;
            p->*slot = v.inc_ref().ptr();
            Py_XDECREF(old);
            return;
        }
        check_int(PyObject_SetAttr(o, name, v.ptr()));
    }
    void set_constant(nb::handle v) const { set(&PolyObject::constant, names().constant, v); }
    void set_order(nb::handle v) const { set(&PolyObject::order, names().order, v); }
    void set_terms(TermsRef t) const {
        if (p) {
            detail::set_terms(p, std::move(t));
            return;
        }
        nb::object d = to_dict(std::move(t));
        check_int(PyObject_SetAttr(o, names().coeff, d.ptr()));
    }
    void set_coeff(nb::handle v) const {
        if (p) {
            check_int(detail::set_coeff(p, v.ptr()));
            return;
        }
        check_int(PyObject_SetAttr(o, names().coeff, v.ptr()));
    }
};

Py_ssize_t map_size(PyObject *m) {
    if (PyDict_CheckExact(m)) return PyDict_GET_SIZE(m);
    Py_ssize_t n = PyObject_Size(m);
    if (n < 0) throw_py();
    return n;
}

PolyObject *alloc() {
    PyTypeObject *t = type();
    PyObject *o = check(t->tp_alloc(t, 0));
    return (PolyObject *)o;
}

// a + b, a - b, a * b of two host numbers: the host's result, computed
// natively for the number types held natively.
enum class Arith { Add, Sub, Mul };

nb::object arith(Arith op, PyObject *a, PyObject *b) {
    // Two small ints, or two floats: the host's own result (an int of
    // that value; the IEEE operation), made directly.
    int64_t i, j;
    if (one_digit_int(a, i) && one_digit_int(b, j))
        return steal(PyLong_FromLongLong(op == Arith::Add ? i + j : op == Arith::Sub ? i - j : i * j));
    if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b)) {
        const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
        return steal(PyFloat_FromDouble(op == Arith::Add ? x + y : op == Arith::Sub ? x - y : x * y));
    }
    const Num x = num_borrow(a), y = num_borrow(b);
    OwnedNum r(op == Arith::Add ? num_add(x, y) : op == Arith::Sub ? num_sub(x, y) : num_mul(x, y));
    return num_box(r.n);
}

}  // namespace

// ------------------------------------------------------------------ type

void set_type(PyTypeObject *t) {
    Py_XINCREF(t);
    internals().poly_type = t;
}

PyTypeObject *type() {
    PyTypeObject *&g_type = internals().poly_type;
    if (!g_type) {
        nb::object t = import_attr("tessarin_transpiler.core.substitute.poly_form", "SubstitutedExpression");
        if (!PyType_Check(t.ptr())) raise(PyExc_TypeError, "SubstitutedExpression is not a type");
        g_type = (PyTypeObject *)t.release().ptr();  // kept for the process
    }
    return g_type;
}

bool is_exact(nb::handle o) { return Py_TYPE(o.ptr()) == type(); }

bool has_native_fields(nb::handle o) {
    PyTypeObject *base = type();
    PyTypeObject *t = Py_TYPE(o.ptr());
    if (t == base) return true;
    if (!PyType_IsSubtype(t, base)) return false;
    const Names &n = names();
    return compat::type_lookup(t, n.coeff) == compat::type_lookup(base, n.coeff) &&
           compat::type_lookup(t, n.constant) == compat::type_lookup(base, n.constant) &&
           compat::type_lookup(t, n.order) == compat::type_lookup(base, n.order);
}

// --------------------------------------------------------------- storage

namespace {
// Makes `coeff` or `terms` (the other null) the storage, taking over its
// reference; the old storage is let go last (that may run Python code).
void install(PolyObject *p, PyObject *coeff, Terms *terms) {
    PyObject *old_coeff = p->coeff;
    Terms *old_terms = p->terms;
    p->coeff = coeff;
    p->terms = terms;
    Py_XDECREF(old_coeff);
    if (old_terms) old_terms->decref();
}
}  // namespace

void detail::set_terms(PolyObject *p, TermsRef t) { install(p, nullptr, t.release()); }

Terms *detail::snapshot(PolyObject *p) {
    if (!p->coeff || !p->terms) return nullptr;
    if (PyDict_CheckExact(p->coeff) && compat::dict_version(p->coeff) == p->coeff_version) return p->terms;
    Terms *t = p->terms;
    p->terms = nullptr;
    t->decref();
    return nullptr;
}

TermsRef import_coeff(nb::handle h, PyObject *dict) {
    if (has_native_fields(h)) {
        auto *p = (PolyObject *)h.ptr();
        if (p->coeff == dict)
            if (Terms *t = detail::snapshot(p)) return TermsRef(t, true);
    }
    return import_dict(dict);
}

PyObject *detail::get_coeff(PolyObject *p, interrupt::Yield yield) {
    if (p->coeff) {
        Py_INCREF(p->coeff);
        return p->coeff;
    }
    if (!p->terms) {
        set_unset_error((PyObject *)p, "coeff");
        return nullptr;
    }
    try {
        TermsRef keep(p->terms, true);
        nb::object d = to_dict(keep, yield);
        // (installed unless the storage changed while the dict was made)
        if (!p->coeff && p->terms == keep.get()) {
            // From now on the dict is the storage, and the terms its
            // snapshot (where dicts have versions).
            const uint64_t version = compat::dict_version(d.ptr());
            if (compat::remembering(version)) {
                p->coeff = d.inc_ref().ptr();
                p->coeff_version = version;
            } else {
                install(p, d.inc_ref().ptr(), nullptr);
            }
        }
        // (if Python code run while boxing replaced the terms, this dict is
        // only a copy and the current storage is read again)
        if (p->coeff != d.ptr()) return get_coeff(p, yield);
        return d.release().ptr();
    } catch (...) {
        TT_STOP_IF_FORCED_UNWIND();
        translate_current_exception();
        return nullptr;
    }
}

int detail::set_coeff(PolyObject *p, PyObject *value) {
    if (!value && !p->coeff && !p->terms) {
        set_unset_error((PyObject *)p, "coeff");
        return -1;
    }
    Py_XINCREF(value);
    install(p, value, nullptr);
    return 0;
}

// ---------------------------------------------------------- construction

nb::object make(TermsRef terms, nb::handle constant, nb::handle order) {
    if (!terms) terms = TermsRef(Terms::create());
    PolyObject *p = alloc();
    nb::object r = nb::steal((PyObject *)p);
    p->terms = terms.release();
    p->constant = constant.inc_ref().ptr();
    p->order = order.inc_ref().ptr();
    return r;
}

nb::object make_from_coeff(nb::handle coeff, nb::handle constant, nb::handle order) {
    PolyObject *p = alloc();
    nb::object r = nb::steal((PyObject *)p);
    p->coeff = coeff.inc_ref().ptr();
    p->constant = constant.inc_ref().ptr();
    p->order = order.inc_ref().ptr();
    return r;
}

nb::object make_constant(nb::handle value) {
    nb::object zero = steal(PyLong_FromLong(0));
    return make(TermsRef(), value, zero);
}

nb::object make_variable(Py_ssize_t index) {
    TermsRef t(Terms::create());
    int64_t k = (int64_t)index;
    t->append(&k, 1, Num::of_int(1));
    nb::object zero = steal(PyLong_FromLong(0)), one = steal(PyLong_FromLong(1));
    return make(std::move(t), zero, one);
}

// ---------------------------------------------------------------- fields

nb::object coeff(nb::handle p) { return Fields(p).get_coeff(); }
nb::object constant(nb::handle p) { return Fields(p).constant(); }
nb::object order(nb::handle p) { return Fields(p).order(); }

Py_ssize_t term_count(nb::handle h) {
    Fields f(h);
    if (f.p) {
        if (!f.p->coeff) {
            if (!f.p->terms) raise_unset(h.ptr(), "coeff");
            return (Py_ssize_t)f.p->terms->size();
        }
        return map_size(f.p->coeff);
    }
    nb::object c = f.get_coeff();
    return map_size(c.ptr());
}

bool has_terms(nb::handle p) { return term_count(p) > 0; }

namespace {

// Whether a coefficient is NaN: a float's value (a numpy float's too), any
// other real number by its float() value; a complex number is not (see
// is_complex), nor is what has no float value.
bool is_nan_number(nb::handle v) {
    PyObject *o = v.ptr();
    if (PyFloat_Check(o)) return std::isnan(PyFloat_AS_DOUBLE(o));
    if (PyLong_Check(o) || is_complex(v, false) || PySequence_Check(o)) return false;
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return std::isnan(d);
}

bool is_nan_number(const Num &n) {
    switch (n.tag) {
        case Tag::Float:
        case Tag::NpFloat: return std::isnan(n.d);
        case Tag::Obj: return is_nan_number(nb::handle(n.o));
        default: return false;
    }
}

// Whether a coefficient is NaN, or (with `infinite`) infinite, as
// is_nan_number and not_finite judge them.
bool is_bad_term(const Num &n, bool infinite) {
    if (is_nan_number(n)) return true;
    if (!infinite) return false;
    if (n.tag == Tag::Float || n.tag == Tag::NpFloat) return std::isinf(n.d);
    return n.tag == Tag::Obj && !is_complex(nb::handle(n.o), false) && not_finite(nb::handle(n.o), false);
}
bool is_bad_term(nb::handle v, bool infinite) {
    return is_nan_number(v) || (infinite && !is_complex(v, false) && not_finite(v, false));
}

}  // namespace

bool find_complex(nb::handle p, nb::object &key, nb::object &value, bool nan, bool infinite_terms) {
    if (is_exact(p)) {
        // (the common case, told from the fields: native terms without
        // objects, a constant of a common number type; for NaN a scan of
        // the native numbers)
        const auto *po = (const PolyObject *)p.ptr();
        if (!po->coeff && po->terms && !po->terms->has_objects() && po->constant) {
            const Num c = num_borrow(po->constant);
            if (c.tag != Tag::Obj) {
                if (!nan) return false;
                const Terms &t = *po->terms;
                bool found = is_nan_number(c);
                for (size_t i = 0, n = t.size(); i < n && !found; ++i) found = is_bad_term(t.value(i), infinite_terms);
                if (!found) return false;
            }
        }
    }
    Reader r(p);
    if (!r.packed() || r.terms()->has_objects() || nan) {
        for (size_t i = 0; i < r.size(); ++i) {
            if (r.packed()) {
                const Num &n = r.value(i);
                if (n.tag != Tag::Obj && !(nan && is_bad_term(n, infinite_terms))) continue;
            }
            nb::object v = r.value_object(i);
            if (!is_complex(v, false) && !(nan && is_bad_term(v, infinite_terms))) continue;
            key = r.key_object(i);
            value = std::move(v);
            return true;
        }
    }
    nb::object c = constant(p);
    if (!is_complex(c, false) && !(nan && is_nan_number(c))) return false;
    key = nb::object();
    value = std::move(c);
    return true;
}

// ---------------------------------------------------------------- reader

Reader::Reader(nb::handle p) {
    nb::object map;
    if (has_native_fields(p)) {
        auto *po = (PolyObject *)p.ptr();
        if (!po->coeff) {
            if (!po->terms) raise_unset(p.ptr(), "coeff");
            packed_ = true;
            terms_ = TermsRef(po->terms, true);
            return;
        }
        map = nb::borrow(po->coeff);
    } else {
        map = steal(PyObject_GetAttr(p.ptr(), names().coeff));
    }
    if (PyDict_CheckExact(map.ptr())) {
        terms_ = import_coeff(p, map.ptr());
        if (terms_) {
            packed_ = true;
            return;
        }
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        keys_.reserve((size_t)PyDict_GET_SIZE(map.ptr()));
        vals_.reserve((size_t)PyDict_GET_SIZE(map.ptr()));
        while (PyDict_Next(map.ptr(), &pos, &k, &v)) {
            keys_.push_back(nb::borrow(k));
            vals_.push_back(nb::borrow(v));
        }
        return;
    }
    // any other map: its own items()
    nb::object items = steal(PyObject_CallMethodNoArgs(map.ptr(), names().items));
    nb::object it = steal(PyObject_GetIter(items.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object hold = nb::steal(item);
        nb::object k, v;
        unpack_pair(item, k, v);
        keys_.push_back(std::move(k));
        vals_.push_back(std::move(v));
    }
    if (PyErr_Occurred()) throw_py();
}

namespace {
// A packed key as the tuple of ints Python sees.
nb::object key_tuple(KeyView k) {
    nb::object t = steal(PyTuple_New((Py_ssize_t)k.size));
    for (size_t j = 0; j < k.size; ++j)
        PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t)j, check(PyLong_FromLongLong(k[j])));
    return t;
}
}  // namespace

nb::object Reader::key_object(size_t i) const {
    if (!packed_) return keys_[i];
    return key_tuple(terms_->key(i));
}

nb::object Reader::value_object(size_t i) const {
    if (!packed_) return vals_[i];
    return num_box(terms_->value(i));
}

// ------------------------------------------------------------ arithmetic
//
// An in-place operation writes nothing into its receiver until its end: it
// reads its operands through shares of their stores (a Reader, which no
// writer then changes) or its own references, computes the new terms,
// constant and order aside (its loops letting the other threads run, and
// Python code may run in the host's arithmetic), and installs them at once.
// A reader that starts meanwhile (another thread, Python code the call ran)
// sees the receiver as it was before or as it is after, never a mix. When
// the receiver was changed meanwhile, installing would lose that change:
// the call raises a RuntimeError instead. A step after the terms that fails
// (the constant's arithmetic, say) leaves the steps before it installed, as
// when each was written as it was made.

namespace {

// What a call saw of its receiver as it started: its own references to the
// fields, so that none can be freed and its address reused meanwhile.
struct Seen {
    nb::object coeff, constant, order;
    TermsRef terms;        // the native store, while coeff is null
    uint64_t version = 0;  // of coeff, an exact dict

    explicit Seen(PolyObject *p) {
        if (p->coeff) coeff = nb::borrow(p->coeff);
        if (p->constant) constant = nb::borrow(p->constant);
        if (p->order) order = nb::borrow(p->order);
        if (!p->coeff && p->terms) terms = TermsRef(p->terms, true);
        if (p->coeff && PyDict_CheckExact(p->coeff)) version = compat::dict_version(p->coeff);
    }
    // Whether p holds what the call saw. A read of `coeff` that made the
    // native store into a dict since changed nothing (the store is that
    // dict's snapshot while the dict is unchanged).
    bool unchanged(PolyObject *p) const {
        if (p->constant != constant.ptr() || p->order != order.ptr()) return false;
        if (coeff.is_valid())
            return p->coeff == coeff.ptr() && (!PyDict_CheckExact(p->coeff) || !compat::remembering(version) ||
                                               compat::dict_version(p->coeff) == version);
        if (p->terms != terms.get()) return false;
        return !p->coeff || (PyDict_CheckExact(p->coeff) && compat::remembering(p->coeff_version) &&
                             compat::dict_version(p->coeff) == p->coeff_version);
    }
};

// What a call saw of its receiver, when the receiver has our fields.
std::optional<Seen> seen_of(const Fields &s) {
    std::optional<Seen> seen;
    if (s.p) seen.emplace(s.p);
    return seen;
}

// A field of the receiver as the call saw it (see Seen), so that a write
// meanwhile is the install's RuntimeError rather than a read of the new
// value (or of none); read now from a receiver without our fields.
nb::object constant_seen(const Fields &s, const Seen *seen) {
    if (!seen) return s.constant();
    if (!seen->constant.is_valid()) raise_unset(s.o, "constant");
    return seen->constant;
}
nb::object order_seen(const Fields &s, const Seen *seen) {
    if (!seen) return s.order();
    if (!seen->order.is_valid()) raise_unset(s.o, "order");
    return seen->order;
}

[[noreturn]] void raise_changed(nb::handle self, const char *op) {
    raise(PyExc_RuntimeError,
          "%s changed during %s(): another thread (or Python code the call ran) wrote to it meanwhile",
          Py_TYPE(self.ptr())->tp_name, op);
}

// What an operation installs: new storage (coeff or terms; neither: the
// storage stays), constant and order (null: unchanged).
struct Result {
    bool storage = false;
    nb::object coeff;
    TermsRef terms;
    nb::object constant, order;
};

// Puts the fields in place: ours at once, then the old ones let go (which
// may run Python code); another receiver's through setattr, in order.
void put(const Fields &s, Result &r) {
    if (!s.p) {
        if (r.storage) {
            if (r.terms) s.set_terms(std::move(r.terms));
            else s.set_coeff(r.coeff);
        }
        if (r.constant.is_valid()) s.set_constant(r.constant);
        if (r.order.is_valid()) s.set_order(r.order);
        return;
    }
    PolyObject *p = s.p;
    nb::object old_coeff, old_constant, old_order;
    TermsRef old_terms;
    if (r.storage) {
        old_coeff = nb::steal(p->coeff);
        old_terms = TermsRef(p->terms);
        p->coeff = r.coeff.release().ptr();
        p->terms = r.terms.release();
    }
    if (r.constant.is_valid()) {
        old_constant = nb::steal(p->constant);
        p->constant = r.constant.release().ptr();
    }
    if (r.order.is_valid()) {
        old_order = nb::steal(p->order);
        p->order = r.order.release().ptr();
    }
}

// The error of an operation's step, kept while what the steps before it made
// is installed; an interrupt is passed on at once (nothing installed).
template <class F>
std::exception_ptr steps(F &&f) {
    try {
        f();
    } catch (const interrupt::Interrupted &) {
        throw;
    } catch (const interrupt::Stopped &) {
        throw;
    } catch (...) {
        TT_STOP_IF_FORCED_UNWIND();
        return std::current_exception();
    }
    return nullptr;
}

// Installs `r` into the receiver when it is as the call saw it; otherwise
// raises the RuntimeError, or, after an error (`failed`), installs nothing
// and leaves the error to the caller.
void install(const Fields &s, const std::optional<Seen> &seen, Result &r, nb::handle self, const char *op,
             bool failed) {
    if (s.p && seen && !seen->unchanged(s.p)) {
        if (failed) return;
        raise_changed(self, op);
    }
    put(s, r);
}

// The steps of add after its terms: the constant, then the order (set when
// the other's is larger; another receiver's is set again either way). The
// receiver's fields as `seen` holds them, when given.
void add_tail(const Fields &s, const Seen *seen, const Fields &o, bool subtract, Result &r,
              std::exception_ptr &error) {
    error = steps([&] {
        nb::object sc = constant_seen(s, seen), oc = o.constant();
        r.constant = arith(subtract ? Arith::Sub : Arith::Add, sc.ptr(), oc.ptr());
    });
    if (error) return;
    error = steps([&] {
        nb::object so = order_seen(s, seen), oo = o.order();
        int64_t i, j;
        bool larger = one_digit_int(oo.ptr(), i) && one_digit_int(so.ptr(), j)
                          ? i > j
                          : check_int(PyObject_RichCompareBool(oo.ptr(), so.ptr(), Py_GT)) != 0;
        if (larger) r.order = oo;
        else if (!s.p) r.order = so;
    });
}

// Up to this many writes go into the receiver's own store, when it has room
// for them and only the call holds it besides the receiver: a short step
// that runs no Python code. More go into a copy made aside.
constexpr size_t kInPlaceWrites = (size_t)1 << 15;

// The key and value objects of a plan made on packed terms.
void plan_items(DictPlan &items, const AddPlan &plan, const Terms &src) {
    items.reserve(plan.writes.size());
    for (const AddPlan::Write &w : plan.writes) items.push_back({key_tuple(src.key(w.src)), num_box(w.value), {}});
}

// Writes a sum planned as (key, value) pairs into the receiver's dict, then
// the steps after the terms (`r`).
void put_dict_sum(const Fields &s, PyObject *dict, DictPlan &items, bool olds_read, Result &r) {
    apply_add_dict(dict, items, olds_read);
    detail::snapshot(s.p);  // (drops the snapshot: the dict changed)
    put(s, r);
}

// Installs a sum planned on the receiver's native store (see above); `r`
// holds the steps after the terms that were made.
void install_add(const Fields &s, const Seen &seen, AddPlan &plan, const Terms &src, Result &r, nb::handle self,
                 const char *op, bool failed) {
    PolyObject *p = s.p;
    Terms &dst = *seen.terms;
    auto changed = [&] {
        if (!failed) raise_changed(self, op);
    };
    if (!seen.unchanged(p)) return changed();
    auto into_dict = [&] {
        // a read of coeff made the store a dict meanwhile: the sum goes
        // into that dict (its objects made first: that may run Python code)
        DictPlan items;
        plan_items(items, plan, src);
        if (!seen.unchanged(p)) return changed();
        put_dict_sum(s, p->coeff, items, false, r);
    };
    if (p->coeff) return into_dict();
    // (held by the receiver and the call's view of it alone: not by the
    // source, when the call adds the receiver to itself, nor by any reader)
    if (!dst.shared_beyond(2) && plan.writes.size() <= kInPlaceWrites &&
        dst.room_for(plan.new_terms, plan.new_elems)) {
        dst.make_room_for(plan.new_terms, plan.new_elems);  // (may look: before any write)
        // (a look may run a signal handler, which may write to the receiver
        // or take a share of its store)
        if (!seen.unchanged(p)) return changed();
        if (p->coeff) return into_dict();
        if (!dst.shared_beyond(2)) {
            apply_add(dst, plan, src, nullptr);
            put(s, r);
            return;
        }
    }
    TermsRef copy = dst.copy_building(plan.new_terms, plan.new_elems);
    interrupt::Countdown ticks(interrupt::Yield::Yes);
    apply_add(*copy, plan, src, &ticks);
    copy->set_building(false);
    // (the copy let the other threads run)
    if (!seen.unchanged(p)) return changed();
    if (p->coeff) return into_dict();
    r.storage = true;
    r.terms = std::move(copy);
    put(s, r);
}

// Runs install(), then raises the error of a step before it (`error`), the
// first: an error of the install itself then gives way to it, save an
// interrupt or a stop, which pass on.
template <class F>
void install_then_raise(const std::exception_ptr &error, F &&install) {
    if (!error) return install();
    steps(std::forward<F>(install));  // (its own error, if any, gives way)
    std::rethrow_exception(error);
}

}  // namespace

namespace {
// A sum into the receiver's exact dict `map` (see above); `src` reads the
// operand (a Reader, or the items of its dict).
template <class Src>
void sum_into_dict(const Fields &s, std::optional<Seen> &seen, const Fields &o, PyObject *map, const Src &src,
                   bool subtract, nb::handle self, const char *op) {
    if (seen->coeff.ptr() != map) seen.emplace(s.p);  // (the dict as the sum starts)
    Result r;
    DictPlan plan;
    std::exception_ptr error = steps([&] { plan_add_dict(plan, map, src, subtract); });
    if (!error) add_tail(s, &*seen, o, subtract, r, error);
    install_then_raise(error, [&] {
        // (unchanged by its version: the values the plan replaces are the
        // dict's)
        if (seen->unchanged(s.p)) put_dict_sum(s, map, plan, compat::remembering(seen->version), r);
        else if (!error) raise_changed(self, op);
    });
}

bool exact_dict_terms(const Fields &f) { return f.p && f.p->coeff && PyDict_CheckExact(f.p->coeff); }
}  // namespace

void detail::add_impl(nb::handle self, nb::handle other, bool subtract) {
    const char *op = subtract ? "sub" : "add";
    Fields s(self), o(other);
    if (exact_dict_terms(s) && exact_dict_terms(o)) {
        // both terms in dicts: the operand's items read as they are
        // (nothing runs Python code before they are held)
        std::optional<Seen> seen = seen_of(s);
        DictItems src(o.p->coeff);
        nb::object map = nb::borrow(s.p->coeff);
        sum_into_dict(s, seen, o, map.ptr(), src, subtract, self, op);
        return;
    }
    Reader src(other);
    // (what the call saw of the receiver, from here on: nothing runs
    // Python code before the branch below reads it)
    std::optional<Seen> seen = seen_of(s);
    Result r;
    std::exception_ptr error;
    if (s.native_terms() && src.packed()) {
        const Terms &dst = *seen->terms, &st = *src.terms();
        AddPlan plan;
        error = steps([&] {
            // without the host first (no Python code runs); the rest, from
            // the first term that needs it, with the host's arithmetic
            interrupt::Countdown ticks(interrupt::Yield::Yes);
            if (plan_add(plan, dst, st, subtract, true, ticks)) return;
            plan_add(plan, dst, st, subtract, false, ticks);
        });
        if (!error) add_tail(s, &*seen, o, subtract, r, error);
        install_then_raise(error, [&] { install_add(s, *seen, plan, st, r, self, op, error != nullptr); });
        return;
    }
    // The terms in a Python map (a first read of coeff makes the native
    // terms one, letting the other threads run meanwhile).
    nb::object map = s.p ? steal(detail::get_coeff(s.p, interrupt::Yield::Yes)) : s.get_coeff();
    if (s.p && PyDict_CheckExact(map.ptr())) {
        // (a constant or order written meanwhile is a change of the
        // receiver during the call; the storage is the dict read)
        if (s.p->constant != seen->constant.ptr() || s.p->order != seen->order.ptr()) raise_changed(self, op);
        sum_into_dict(s, seen, o, map.ptr(), src, subtract, self, op);
        return;
    }
    // any other map (or receiver) is written through its own protocol
    add_generic(map.ptr(), src, subtract);
    if (s.p) detail::snapshot(s.p);
    add_tail(s, nullptr, o, subtract, r, error);
    put(s, r);
    if (error) std::rethrow_exception(error);
}

void detail::mul_impl(nb::handle self, nb::handle other) {
    Fields s(self), o(other);
    std::optional<Seen> seen = seen_of(s);
    Reader a(self), b(other);
    nb::object sc = s.constant(), oc = o.constant();
    Result r;
    r.storage = true;
    if (a.packed() && b.packed()) r.terms = mul_terms(a.share(), sc.ptr(), b.share(), oc.ptr(), interrupt::Yield::Yes);
    else r.coeff = mul_generic(a, sc.ptr(), b, oc.ptr());
    std::exception_ptr error = steps([&] { r.constant = arith(Arith::Mul, sc.ptr(), oc.ptr()); });
    if (!error) {
        error = steps([&] {
            nb::object so = order_seen(s, seen ? &*seen : nullptr), oo = o.order();
            r.order = arith(Arith::Add, so.ptr(), oo.ptr());
        });
    }
    install(s, seen, r, self, "mul", error != nullptr);
    if (error) std::rethrow_exception(error);
}

void detail::raise_bad_exponent(double exponent) {
    nb::object e = steal(PyFloat_FromDouble(exponent));
    raise(PyExc_ValueError,
          "power() of a polynomial with terms needs a whole exponent from 0 to 64, got %R", e.ptr());
}

void detail::power_impl(nb::handle self, double exponent) {
    Fields s(self);
    if (!has_terms(self)) {
        nb::object c = s.constant();
        nb::object e = steal(PyFloat_FromDouble(exponent));
        s.set_constant(constant_power(c, e));
        return;
    }
    if (!std::isfinite(exponent) || exponent != std::floor(exponent) || exponent < 0 || exponent > 64)
        raise_bad_exponent(exponent);
    const int n = (int)exponent;
    if (n == 1) return;
    std::optional<Seen> seen = seen_of(s);
    Result r;
    r.storage = true;
    if (n == 0) {
        r.terms = TermsRef(Terms::create());
        r.constant = steal(PyLong_FromLong(1));
        r.order = steal(PyLong_FromLong(0));
        install(s, seen, r, self, "power", false);
        return;
    }
    // The square, aside.
    nb::object c = s.constant();
    nb::object two = steal(PyLong_FromLong(2));
    nb::object new_constant = num_box(OwnedNum(num_square(num_borrow(c.ptr()))).n);
    Reader a(self);
    nb::object result;
    if (a.packed()) {
        TermsRef sq = square_terms(a.share(), c.ptr(), interrupt::Yield::Yes);
        nb::object so = order_seen(s, seen ? &*seen : nullptr);
        result = make(std::move(sq), new_constant, steal(PyNumber_Multiply(so.ptr(), two.ptr())));
    } else {
        nb::object sq = square_generic(a, c.ptr());
        nb::object so = order_seen(s, seen ? &*seen : nullptr);
        result = make_from_coeff(sq, new_constant, steal(PyNumber_Multiply(so.ptr(), two.ptr())));
    }
    // Then n - 2 further products with the receiver (which, changed
    // meanwhile, is refused: each product reads it anew).
    for (int i = 2; i < n; ++i) {
        if (seen && !seen->unchanged(s.p)) raise_changed(self, "power");
        mul_impl(result, self);
    }
    auto *res = (PolyObject *)result.ptr();
    if (res->terms && !res->coeff) r.terms = TermsRef(res->terms, true);
    else r.coeff = nb::borrow(res->coeff);
    r.constant = nb::borrow(res->constant);
    r.order = nb::borrow(res->order);
    install(s, seen, r, self, "power", false);
}

bool detail::is_constant_impl(nb::handle self) {
    Fields s(self);
    nb::object o = s.order();
    nb::object zero = steal(PyLong_FromLong(0));
    if (!check_int(PyObject_RichCompareBool(o.ptr(), zero.ptr(), Py_EQ))) return false;
    return term_count(self) == 0;
}

// ------------------------------------------------ products with constants

namespace {

// p's terms when p is exactly our type, with native terms and both fields
// set, and only the caller holds p and its terms.
Terms *sole_terms(nb::handle h) {
    PyObject *o = h.ptr();
    if (Py_TYPE(o) != type() || Py_REFCNT(o) != 1) return nullptr;
    auto *p = (PolyObject *)o;
    if (p->coeff || !p->terms || !p->constant || !p->order || p->terms->shared()) return nullptr;
    return p->terms;
}

void replace(PyObject *&slot, nb::object v) {
    PyObject *old = slot;
    slot = v.release().ptr();
    Py_XDECREF(old);
}

}  // namespace

bool mul_constant_left(nb::handle c, nb::handle h) {
    Terms *t = sole_terms(h);
    if (!t) return false;
    auto *p = (PolyObject *)h.ptr();
    TermsRef keep_terms(t, true);
    nb::object oc = nb::borrow(p->constant), oo = nb::borrow(p->order);
    // as mul_terms with the wrapper as receiver: p's terms times c when c
    // is non-zero, then the test of p's constant
    const bool scaled = host_nonzero(c.ptr());
    if (scaled) {
        const Num cn = num_borrow(c.ptr());
        interrupt::Countdown ticks;
        interrupt::for_blocks(ticks, (size_t)0, t->size(),
                              [&](size_t j) { t->set_value(j, num_mul(t->value(j), cn)); });
    }
    host_nonzero(oc.ptr());
    nb::object constant = arith(Arith::Mul, c.ptr(), oc.ptr());
    nb::object zero = steal(PyLong_FromLong(0));
    nb::object order = arith(Arith::Add, zero.ptr(), oo.ptr());
    if (!scaled) detail::set_terms(p, TermsRef(Terms::create()));
    replace(p->constant, std::move(constant));
    replace(p->order, std::move(order));
    return true;
}

bool mul_constant_right(nb::handle h, nb::handle c) {
    Terms *t = sole_terms(h);
    if (!t) return false;
    auto *p = (PolyObject *)h.ptr();
    TermsRef keep_terms(t, true);
    nb::object sc = nb::borrow(p->constant), so = nb::borrow(p->order);
    // as mul_terms with p as receiver: the test of p's constant, then p's
    // terms times c, plus 0.0, when c is non-zero
    host_nonzero(sc.ptr());
    const bool scaled = host_nonzero(c.ptr());
    if (scaled) {
        const Num cn = num_borrow(c.ptr());
        interrupt::Countdown ticks;
        interrupt::for_blocks(ticks, (size_t)0, t->size(), [&](size_t i) {
            OwnedNum prod(num_mul(t->value(i), cn));
            t->set_value(i, num_add(prod.n, Num::of_float(0.0)));
        });
    }
    nb::object constant = arith(Arith::Mul, sc.ptr(), c.ptr());
    nb::object zero = steal(PyLong_FromLong(0));
    nb::object order = arith(Arith::Add, so.ptr(), zero.ptr());
    if (!scaled) detail::set_terms(p, TermsRef(Terms::create()));
    replace(p->constant, std::move(constant));
    replace(p->order, std::move(order));
    return true;
}

nb::object mul_constants(nb::handle a, nb::handle b) {
    host_nonzero(a.ptr());
    host_nonzero(b.ptr());
    return arith(Arith::Mul, a.ptr(), b.ptr());
}

nb::object add_constants(nb::handle a, nb::handle b) { return arith(Arith::Add, a.ptr(), b.ptr()); }

// -------------------------------------------------- public entry points

void add(nb::handle self, nb::handle other) {
    if (!is_exact(self)) {
        steal(PyObject_CallMethodOneArg(self.ptr(), names().add, other.ptr()));
        return;
    }
    detail::add_impl(self, other, false);
}

void sub(nb::handle self, nb::handle other) { detail::add_impl(self, other, true); }

void mul(nb::handle self, nb::handle other) {
    if (!is_exact(self)) {
        steal(PyObject_CallMethodOneArg(self.ptr(), names().mul, other.ptr()));
        return;
    }
    detail::mul_impl(self, other);
}

void power(nb::handle self, double exponent) {
    if (!is_exact(self)) {
        nb::object e = steal(PyFloat_FromDouble(exponent));
        steal(PyObject_CallMethodOneArg(self.ptr(), names().power, e.ptr()));
        return;
    }
    detail::power_impl(self, exponent);
}

}  // namespace tt::poly
