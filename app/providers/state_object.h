#pragma once

#include "engine/app_scope.h"
#include "engine/life_guard.h"

namespace pellix::app {

// What the station's state objects share: they tell their observers about each change with one
// `changed()`, none once disposed or destroyed, and their operations that wait take a guard of
// the object's life before their first wait.
class StateObject : public engine::Observable {
    Q_OBJECT
public:
    using engine::Observable::Observable;

    bool disposed() const { return disposed_; }

    // Marks the object disposed, stops its own work (`stop`) and drops every observer.
    void dispose() final;

protected:
    // Tells the observers about a change, unless the object is disposed.
    void notify();
    // The first act of a destructor: operations still waiting find the object gone, and nothing
    // is notified any more.
    void endLife();
    // Taken by an operation before its first wait.
    engine::LifeGuard guard() const { return engine::LifeGuard(alive_); }
    // The object's own part of `dispose`, run once it counts as disposed: timers, requests,
    // connections to other objects.
    virtual void stop() {}

private:
    bool disposed_ = false;
    engine::Lifetime alive_;
};

} // namespace pellix::app
