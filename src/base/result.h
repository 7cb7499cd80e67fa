#pragma once
// A value or a failure. libstdc++ 12's std::expected is not usable from clang 14, so we keep our own.
#include <cassert>
#include <utility>
#include <variant>

namespace corvane {

template <class E>
struct Failure {
    // A constructor rather than an aggregate: clang 14 has no parenthesised aggregate initialisation.
    explicit Failure(E e) : error(std::move(e)) {}
    E error;
};
template <class E>
Failure(E) -> Failure<E>;

template <class T, class E>
class Result {
public:
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    template <class F>
    Result(Failure<F> f) : m_v(std::in_place_index<1>, std::move(f.error)) {}

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(m_v);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(m_v);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(m_v));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & {
        assert(!ok());
        return std::get<1>(m_v);
    }
    const E& error() const& {
        assert(!ok());
        return std::get<1>(m_v);
    }
    E&& error() && {
        assert(!ok());
        return std::get<1>(std::move(m_v));
    }

private:
    std::variant<T, E> m_v;
};

// Success without a value.
struct Unit {};

}  // namespace corvane
