#pragma once

#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <typeindex>
#include <vector>

namespace pellix::engine {

// An object the application scope owns: `dispose` runs when the scope ends, before any owned
// object is destroyed, in the reverse order of creation.
class ScopedObject {
public:
    virtual ~ScopedObject() = default;
    virtual void dispose() {}
};

// A state holder whose observers rebuild from its current properties after each change; the
// notification itself carries nothing.
class Observable : public QObject, public ScopedObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    void changed();

protected:
    void notifyListeners() { Q_EMIT changed(); }
};

// The application scope: one lazily created instance per type, the same for every caller.
class AppScope {
public:
    AppScope() = default;
    ~AppScope();
    AppScope(const AppScope&) = delete;
    AppScope& operator=(const AppScope&) = delete;

    // Registers how to create the instance of T at its first use.
    template <typename T> void provide(std::function<std::unique_ptr<T>(AppScope&)> factory) {
        static_assert(std::is_base_of_v<ScopedObject, T>);
        factories_[typeid(T)] = [factory = std::move(factory)](AppScope& scope) {
            return std::unique_ptr<ScopedObject>(factory(scope));
        };
    }

    // The instance of T, created by its factory on first use.
    template <typename T> T& read() { return static_cast<T&>(instance(typeid(T))); }

    // Calls back after each change of the instance of T (created if needed), while context lives.
    template <typename T, typename Callback> T& watch(QObject* context, Callback callback) {
        T& object = read<T>();
        QObject::connect(&object, &Observable::changed, context, std::move(callback));
        return object;
    }

    template <typename T> bool exists() const { return created(typeid(T)) != nullptr; }

    // Types in the order their instances were created.
    std::vector<std::type_index> creationOrder() const;

    // Disposes every instance in the reverse order of creation, then destroys them in that
    // order. Further reads fail. Runs at the latest when the scope is destroyed.
    void close();

private:
    ScopedObject& instance(std::type_index type);
    ScopedObject* created(std::type_index type) const;

    std::map<std::type_index, std::function<std::unique_ptr<ScopedObject>(AppScope&)>> factories_;
    std::vector<std::pair<std::type_index, std::unique_ptr<ScopedObject>>> instances_;
    std::vector<std::type_index> creating_;
    bool closed_ = false;
};

} // namespace pellix::engine
