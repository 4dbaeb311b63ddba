// A setting changed for a moment: the old value comes back on every way out of the scope,
// an interrupt jump or an exception included.
#pragma once

#include <utility>

template <class T>
class scoped_value {
public:
    scoped_value(T& field, T value) : field_(field), saved_(field) { field_ = std::move(value); }
    // Only remembers the value; the caller changes the field as it needs to.
    explicit scoped_value(T& field) : field_(field), saved_(field) {}
    ~scoped_value() { field_ = saved_; }
    scoped_value(const scoped_value&) = delete;
    scoped_value& operator=(const scoped_value&) = delete;
    const T& saved() const { return saved_; }
private:
    T& field_;
    T saved_;
};
