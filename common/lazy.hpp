// Lazy iterators for methods that yield items as they go.
//
//   Generator<py::object> body(py::object self, py::object path) {   // arguments BY VALUE
//       for (...) co_yield item;
//   }
//   return make_lazy(body(self, path), [](py::error_already_set &e) -> std::optional<py::object> {
//       report::report("VorlanTensors.__stream", e); return py::dict();   // one fallback item
//   });
//
// Nothing of the body runs until the caller asks for the first item. When the
// body fails with an Exception-family error, `on_error` decides on at most one
// last item, and the iterator stops. KeyboardInterrupt and the like pass through
// and end the iterator. Note: `co_yield` is not allowed inside a catch handler.
#pragma once

#include <pybind11/pybind11.h>

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace vorlan {
namespace py = pybind11;

template <class T>
class Generator {
public:
    struct promise_type {
        std::optional<T> value;
        std::exception_ptr error;

        Generator get_return_object() { return Generator(handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        std::suspend_always yield_value(T item) {
            value = std::move(item);
            return {};
        }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { error = std::current_exception(); }
    };
    using handle = std::coroutine_handle<promise_type>;

    Generator() = default;
    explicit Generator(handle h) : handle_(h) {}
    Generator(Generator &&other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Generator &operator=(Generator &&other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Generator(const Generator &) = delete;
    Generator &operator=(const Generator &) = delete;
    ~Generator() { close(); }

    // The next item, or nothing once the body has returned. Rethrows the body's error.
    std::optional<T> next() {
        if (!handle_ || handle_.done()) return std::nullopt;
        handle_.resume();
        auto &promise = handle_.promise();
        if (promise.error) {
            auto error = std::exchange(promise.error, nullptr);
            close();
            std::rethrow_exception(error);
        }
        if (handle_.done()) {
            close();
            return std::nullopt;
        }
        return std::exchange(promise.value, std::nullopt);
    }

    // Ends the body: the destructors of its live locals run.
    void close() {
        if (handle_) std::exchange(handle_, {}).destroy();
    }

private:
    handle handle_{};
};

using ErrorItem = std::function<std::optional<py::object>(py::error_already_set &)>;

// Wraps a generator body in a Python iterator (a native type with tp_iternext).
py::object make_lazy(Generator<py::object> body, ErrorItem on_error);

// Makes the iterator type of this extension module; module execution calls it
// before the module's body runs (common/module.cpp).
void make_lazy_type();

}  // namespace vorlan
