// Errors are values: Result<T, E> holds either a value or an error.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace zarn::core {

// Wraps an error so that it can be returned where a Result is expected.
template <class E>
struct Err {
    E error;
};
// Lets Err{e} deduce its type from the error, which ZARN_TRY's return of Err{...error()} relies
// on.
template <class E>
Err(E) -> Err<E>;

// Decays its argument, so err("no room") gives Err<const char*>, which any Result whose E can be
// built from a const char* accepts.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

// The empty success value that Result<void, E> stores in place of a T.
struct Unit {
    friend bool operator==(Unit, Unit) = default;
};

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    // Takes any U that builds a T but not an E, so a bare value is never taken as an error; errors
    // come only through Err.
    template <class U>
        requires(!std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, Result> &&
                 std::is_constructible_v<T, U &&> && !std::is_constructible_v<E, U &&>)
    Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    template <class U>
        requires std::is_constructible_v<E, U &&>
    Result(Err<U> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // Callers must check ok() first: the asserts hold only in builds without NDEBUG.
    T& value() & { assert(ok()); return *std::get_if<0>(&v_); }
    const T& value() const& { assert(ok()); return *std::get_if<0>(&v_); }
    // The rvalue forms move the value out, as ZARN_TRY_ASSIGN does through std::move(tmp).value().
    T&& value() && { assert(ok()); return std::move(*std::get_if<0>(&v_)); }
    E& error() & { assert(!ok()); return *std::get_if<1>(&v_); }
    const E& error() const& { assert(!ok()); return *std::get_if<1>(&v_); }
    E&& error() && { assert(!ok()); return std::move(*std::get_if<1>(&v_)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Gives a copy of the value when ok, otherwise the fallback converted to T.
    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    // Index 0 holds the value and index 1 the error; construction by index keeps them apart even
    // when T and E are the same type.
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    // Default construction is success.
    Result() : v_(std::in_place_index<0>) {}
    template <class U>
        requires std::is_constructible_v<E, U &&>
    Result(Err<U> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    void value() const { assert(ok()); }
    E& error() & { assert(!ok()); return *std::get_if<1>(&v_); }
    const E& error() const& { assert(!ok()); return *std::get_if<1>(&v_); }
    E&& error() && { assert(!ok()); return std::move(*std::get_if<1>(&v_)); }

private:
    std::variant<Unit, E> v_;
};

}  // namespace zarn::core

// Two levels, so that __LINE__ expands to its number before the paste.
#define ZARN_CAT_(a, b) a##b
#define ZARN_CAT(a, b) ZARN_CAT_(a, b)

// ZARN_TRY(expr): returns the error of a failed Result from the enclosing function.
#define ZARN_TRY(expr)                                                        \
    do {                                                                      \
        auto&& zarn_try_r_ = (expr);                                          \
        if (!zarn_try_r_) return ::zarn::core::Err{std::move(zarn_try_r_).error()}; \
    } while (0)

// ZARN_TRY_ASSIGN(decl, expr): `decl` takes the value of a successful Result; a failure
// is returned from the enclosing function.
#define ZARN_TRY_ASSIGN(decl, expr) ZARN_TRY_ASSIGN_(ZARN_CAT(zarn_try_, __LINE__), decl, expr)
// Plain statements rather than a do-while, so the declaration stays in the enclosing scope; the
// temporary's name carries __LINE__, so one use per source line.
#define ZARN_TRY_ASSIGN_(tmp, decl, expr)                                  \
    auto tmp = (expr);                                                     \
    if (!tmp) return ::zarn::core::Err{std::move(tmp).error()};            \
    decl = std::move(tmp).value()
