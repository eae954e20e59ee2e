#pragma once

#include <QCoroTask>
#include <memory>
#include <utility>

namespace pellix::engine {

// An object whose operations wait (coroutines, call-backs posted for later) holds a `Lifetime`;
// an operation takes a `LifeGuard` of it before its first wait and checks the guard after each
// wait, since the object may have been destroyed meanwhile. The destructor calls `end()` first.
class Lifetime {
public:
    void end() { token_.reset(); }

private:
    friend class LifeGuard;
    std::shared_ptr<int> token_ = std::make_shared<int>(0);
};

// Thrown by `LifeGuard::wait` when the guarded object ended during the wait. The operation
// catches it around its waits (its `catch (...)` first checks the guard) and returns. Not a
// std::exception: it is no failure, and nothing shows or logs it.
struct LifeEnded {};

// True while the object whose `Lifetime` it was taken from exists. Taking and checking a guard
// is safe from any thread; what the object does once the check passed is its own affair.
class LifeGuard {
public:
    explicit LifeGuard(const Lifetime& lifetime) : token_(lifetime.token_) {}
    explicit operator bool() const { return !token_.expired(); }

    // Awaits `task` and gives its result while the object still exists; throws LifeEnded
    // instead when the object ended during the wait, so nothing after the wait touches it.
    template <typename T> auto wait(QCoro::Task<T>&& task) const;

private:
    std::weak_ptr<int> token_;
};

namespace detail {

// The awaiter of LifeGuard::wait: the task's own awaiter, with the guard checked on resumption.
// It owns the task, so it stays valid wherever it is kept.
template <typename T> class GuardedWait {
public:
    GuardedWait(const LifeGuard& guard, QCoro::Task<T>&& task)
        : guard_(guard)
        , task_(std::move(task))
        , awaiter_(task_.operator co_await()) {}

    bool await_ready() const noexcept { return awaiter_.await_ready(); }
    void await_suspend(std::coroutine_handle<> waiting) noexcept {
        awaiter_.await_suspend(waiting);
    }
    T await_resume() {
        if (!guard_) {
            throw LifeEnded();
        }
        return awaiter_.await_resume();
    }

private:
    LifeGuard guard_;
    QCoro::Task<T> task_;
    decltype(std::declval<const QCoro::Task<T>&>().operator co_await()) awaiter_;
};

} // namespace detail

template <typename T> auto LifeGuard::wait(QCoro::Task<T>&& task) const {
    return detail::GuardedWait<T>(*this, std::move(task));
}

} // namespace pellix::engine
