// The polynomial SubstitutedExpression as every module sees it from C++.
//
// The Python type is created once, by the module
// tessarin_transpiler.core.substitute.poly_form; every other module reaches it
// through type() (imported on first use) and works on its instances directly
// through the layout and the functions declared here, without going through
// Python.
//
// Storage. The terms of a polynomial live in one of two places:
//   - native: a Terms object (packed int64 keys, tagged numbers) owned by the
//     instance; `coeff` is null. This is how polynomials made in C++ and the
//     results of mul/power are held.
//   - Python: `coeff` holds the object Python gave (constructor, setattr) or
//     was given (the first read of `coeff` turns the native terms into a new
//     dict, which from then on is the storage, so `add` changes that very
//     dict). `coeff` may then be any object; anything but a dict whose keys
//     are tuples of ints goes through the generic path, which uses the
//     object's own protocol (items(), `in`, item get/set, len) and lets its
//     errors through. The native terms a first read turned into the dict
//     stay beside it as its snapshot (see PolyObject), so that the native
//     readers (Reader, import_coeff) need not import the dict again.
// Numbers keep their host types (poly/num.hpp); the term store is
// poly/terms.hpp.
//
// Every function throws nb::python_error (with the Python error set) on
// failure; call them inside a tt function or translate the exception.
#pragma once

#include "poly/num.hpp"
#include "poly/terms.hpp"

#include <cstdint>
#include <utility>

namespace tt::poly {

// Instance layout of SubstitutedExpression (and of its Python subclasses).
struct PolyObject {
    PyObject_HEAD
    PyObject *coeff;     // the term map Python sees; null while the terms are native
    PyObject *constant;  // null: unset (AttributeError on read)
    PyObject *order;     // null: unset
    // Native terms (one reference): the storage while coeff is null. Beside
    // a coeff, the snapshot of that dict: the terms the first read of coeff
    // made it from, which the readers use instead of importing the dict.
    // A cache keyed on the dict's version (coeff_version): any change of the
    // dict gives it a new version, never seen before, and the snapshot is
    // stale from then on (the next reader drops it and imports the dict);
    // a new coeff (setattr, a result of mul or power) drops it at once. A
    // snapshot is never changed in place (nor is any store that another
    // holds: see add). Kept only where dicts have versions (compat::
    // remembering).
    Terms *terms;
    PyObject *dict;      // instance __dict__
    PyObject *weaklist;
    uint64_t coeff_version;  // of coeff when the snapshot was made
};

// The SubstitutedExpression type (imported from poly_form on first use).
PyTypeObject *type();
// poly_form registers the type it creates, before anything else uses it.
void set_type(PyTypeObject *t);
bool is_exact(nb::handle o);
// Exactly our type, or a subclass that does not replace `coeff`, `constant`
// or `order`: its fields can be read and written in C++.
bool has_native_fields(nb::handle o);

// New polynomials of exactly our type.
nb::object make_constant(nb::handle value);   // coeff={}, constant=value, order=0
nb::object make_variable(Py_ssize_t index);   // coeff={(index,): 1}, constant=0, order=1
// coeff=terms (taken over; null means empty), constant, order.
nb::object make(TermsRef terms, nb::handle constant, nb::handle order);
// From a Python map (kept as the storage, like the constructor).
nb::object make_from_coeff(nb::handle coeff, nb::handle constant, nb::handle order);

// In-place arithmetic with the semantics of the methods of the same name.
// An object that is not exactly our type has its own Python method called.
void add(nb::handle self, nb::handle other);
void mul(nb::handle self, nb::handle other);
// Raises ValueError for an exponent that is not a whole number from 0 to 64
// when the polynomial has terms (the constant-only case takes any exponent).
void power(nb::handle self, double exponent);
// self - other: like add, with other's values subtracted from existing
// coefficients (existing - value) and negated (-value) for appended keys;
// constant self.constant - other.constant; order the larger of the two.
// Works for our type (either side may also be any object with `coeff`,
// `constant`, `order`; a receiver that is not ours is updated through
// getattr/setattr).
void sub(nb::handle self, nb::handle other);

// Products with a constant, for a caller that would otherwise wrap the
// constant `c` as SubstitutedExpression(coeff={}, constant=c, order=0):
//   mul_constant_left(c, p):  that wrapper .mul(p); p becomes the product.
//   mul_constant_right(p, c): p.mul(that wrapper).
// Same values, number types, host calls and errors as mul, computed in p's
// own storage. Only for a polynomial of exactly our type with native terms
// that nothing but the caller's one reference holds (else false, nothing
// done); after an error p may hold partial results (the caller drops it).
bool mul_constant_left(nb::handle c, nb::handle p);
bool mul_constant_right(nb::handle p, nb::handle c);
// The product of two constants as the wrappers' mul gives it (with the
// same tests of the constants against zero first).
nb::object mul_constants(nb::handle a, nb::handle b);
// The sum of two constants: the host's a + b, except that numpy ints whose
// sum leaves the int64 range raise OverflowError instead of wrapping.
nb::object add_constants(nb::handle a, nb::handle b);

// Fields (new references). `coeff` materialises native terms into the
// polynomial's dict (use Reader to avoid that).
nb::object coeff(nb::handle p);
nb::object constant(nb::handle p);
nb::object order(nb::handle p);
// coeff is non-empty; works for native and Python storage and duck-typed
// objects (len(p.coeff) > 0).
bool has_terms(nb::handle p);
// Number of terms (len(p.coeff)).
Py_ssize_t term_count(nb::handle p);
// The first complex number of a polynomial (see is_complex): its first
// complex coefficient, with `key` the term's key, else its constant when that
// is complex, with `key` left null; false when there is none. Real data can
// make one: a negative number to a fractional power ((-4.0) ** 0.5 is 2j). The
// terms come first: a complex term makes the constant complex too (its
// product with 0 is 0j), and the term is the cause to name.
// With `nan` set, a NaN coefficient or constant (NaN data, inf - inf) is
// found the same way: a solver model holds neither. With `infinite_terms`
// set, so is an infinite coefficient (an infinite constant is not).
bool find_complex(nb::handle p, nb::object &key, nb::object &value, bool nan = false, bool infinite_terms = false);

// Read access to the terms of any polynomial-like object, in its order,
// without materialising native terms. Keys are packed when every key is a
// tuple of ints within int64 (always so for native terms); otherwise only the
// object forms are available.
class Reader {
public:
    explicit Reader(nb::handle p);
    size_t size() const { return packed_ ? terms_->size() : keys_.size(); }
    bool packed() const { return packed_; }
    KeyView key(size_t i) const { return terms_->key(i); }            // packed only
    const Num &value(size_t i) const { return terms_->value(i); }     // packed only
    nb::object key_object(size_t i) const;    // the key (a tuple for packed terms)
    nb::object value_object(size_t i) const;  // the coefficient as a host object
    // The packed terms (null when not packed).
    Terms *terms() const { return terms_.get(); }
    // A share of them, for a call that may let go (see Held).
    const TermsRef &share() const { return terms_; }

private:
    bool packed_ = false;
    TermsRef terms_;
    std::vector<nb::object> keys_, vals_;
};

// Packs the items of a dict whose keys are all tuples of ints within int64
// into a new unindexed Terms (values by host type); null when some key is
// not such a tuple.
TermsRef import_dict(PyObject *dict);
// import_dict(dict) for `dict`, the exact dict `coeff` of the polynomial
// `p`: p's snapshot of it while the dict is unchanged (shared, only to be
// read), else a new import.
TermsRef import_coeff(nb::handle p, PyObject *dict);
// A new dict with the terms (tuple keys, host values), in order. With
// Yield::Yes its looks let the other threads run (the store is held for the
// call, and no writer changes a store held by more than one owner): only
// from a place where the caller holds nothing they could change.
nb::object to_dict(Held t, interrupt::Yield yield = interrupt::Yield::No);

namespace detail {
// Installs native terms as the storage (drops a Python map).
void set_terms(PolyObject *p, TermsRef t);
// p's snapshot of its dict `coeff` while the dict is unchanged (borrowed);
// null when there is none. A stale one is dropped here.
Terms *snapshot(PolyObject *p);
// The `coeff` attribute of an instance: the Python map, made from the native
// terms on first read (with Yield::Yes, letting the other threads run while
// it makes it: see to_dict). New reference, or null with AttributeError set.
PyObject *get_coeff(PolyObject *p, interrupt::Yield yield = interrupt::Yield::No);
// Sets (value) or deletes (null) the `coeff` attribute; -1 with an error set.
int set_coeff(PolyObject *p, PyObject *value);
// The methods' bodies, for any receiver (the public functions above send a
// receiver that is not exactly our type to its own Python method instead).
void add_impl(nb::handle self, nb::handle other, bool subtract);
void mul_impl(nb::handle self, nb::handle other);
void power_impl(nb::handle self, double exponent);
bool is_constant_impl(nb::handle self);
// The ValueError of power for an exponent without polynomial result.
[[noreturn]] void raise_bad_exponent(double exponent);
}  // namespace detail

}  // namespace tt::poly
