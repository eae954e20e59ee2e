#pragma once

#include <memory>

namespace pellix::app {

// An object whose operations wait (coroutines) holds a `Lifetime`; an operation takes a
// `LifeGuard` of it before its first wait and checks the guard after each wait, since the object
// may have been destroyed meanwhile. The destructor calls `end()` first.
class Lifetime {
public:
    void end() { token_.reset(); }

private:
    friend class LifeGuard;
    std::shared_ptr<int> token_ = std::make_shared<int>(0);
};

// True while the object whose `Lifetime` it was taken from exists.
class LifeGuard {
public:
    explicit LifeGuard(const Lifetime& lifetime) : token_(lifetime.token_) {}
    explicit operator bool() const { return !token_.expired(); }

private:
    std::weak_ptr<int> token_;
};

} // namespace pellix::app
