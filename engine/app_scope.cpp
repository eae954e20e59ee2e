/*
 * Creates one instance per type on first read from its registered factory, rejecting cycles
 * through a stack of types under construction and keeping instances in creation order; close
 * disposes every instance newest first, then destroys them in that order.
 */
#include "engine/app_scope.h"

#include <algorithm>
#include <string>

namespace pellix::engine {

AppScope::~AppScope() {
    close();
}

ScopedObject* AppScope::created(std::type_index type) const {
    for (const auto& [createdType, object] : instances_) {
        if (createdType == type) {
            return object.get();
        }
    }
    return nullptr;
}

ScopedObject& AppScope::instance(std::type_index type) {
    if (closed_) {
        throw std::logic_error(std::string("the application scope has ended: ") + type.name());
    }
    if (ScopedObject* object = created(type)) {
        return *object;
    }
    const auto factory = factories_.find(type);
    if (factory == factories_.end()) {
        throw std::logic_error(std::string("no factory for ") + type.name());
    }
    // A factory that reads its own type, directly or through other factories, throws here instead
    // of recursing.
    if (std::find(creating_.begin(), creating_.end(), type) != creating_.end()) {
        throw std::logic_error(std::string("cyclic creation of ") + type.name());
    }
    creating_.push_back(type);
    std::unique_ptr<ScopedObject> object;
    try {
        object = factory->second(*this);
    } catch (...) {
        creating_.pop_back();
        throw;
    }
    creating_.pop_back();
    // Appended only after the factory returns, so instances it read come earlier and are disposed
    // after it.
    instances_.emplace_back(type, std::move(object));
    return *instances_.back().second;
}

std::vector<std::type_index> AppScope::creationOrder() const {
    std::vector<std::type_index> order;
    for (const auto& entry : instances_) {
        order.push_back(entry.first);
    }
    return order;
}

void AppScope::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    for (auto it = instances_.rbegin(); it != instances_.rend(); ++it) {
        it->second->dispose();
    }
    // Popping from the back destroys the newest instance first.
    while (!instances_.empty()) {
        instances_.pop_back();
    }
}

} // namespace pellix::engine
