#pragma once

#include <QCoroTask>
#include <QDBusConnection>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

namespace pellix::app {

// A newer version of the station's package that the system's sources hold.
struct SystemPackageUpdate {
    // The package manager's own identifier ("pellix-print;1.0.0+2;amd64;…").
    QString packageId;
    // Its version ("1.0.0+2").
    QString version;

    bool operator==(const SystemPackageUpdate&) const = default;
};

// What a station installed by the system's package manager asks of it: whether a newer version
// of its package is there, the installation of that version, and whether its own program file
// was replaced underneath it (an upgrade by apt or PackageKit), which needs a restart.
class SystemPackageUpdates {
public:
    virtual ~SystemPackageUpdates() = default;

    // The newer version, or none when there is none or the package manager cannot be asked
    // (nothing is said then: the system's own updates still bring it).
    virtual QCoro::Task<std::optional<SystemPackageUpdate>> newerVersion() = 0;
    // Installs the version (the system asks the person for the right to). Throws when it was not
    // installed.
    virtual QCoro::Task<> install(SystemPackageUpdate update) = 0;
    // The running program's file is no longer the one on disk.
    virtual bool programReplaced() const = 0;
    // Starts the program on disk once this process has ended, and ends this one; false when the
    // new start could not be arranged (this one then goes on).
    virtual bool restart() = 0;
};

// The package name whose updates are looked for.
inline constexpr const char* kStationPackageName = "pellix-print";

// The version of a PackageKit package identifier ("name;version;arch;data") when it names the
// station's package, else none.
std::optional<SystemPackageUpdate> stationPackageUpdate(const QString& packageId);

// The path of the running program as /proc/self/exe names it, and whether that file was
// replaced or removed since the program started (the kernel then adds " (deleted)").
struct RunningProgram {
    QString path;
    bool replaced = false;

    static RunningProgram of(const QString& exeLink);
};

// PackageKit over D-Bus (org.freedesktop.PackageKit on the system bus): GetUpdates, kept to the
// station's package, and UpdatePackages of only trusted packages, which polkit authorises.
// Transactions that do not finish within their time limits count as failed.
class PackageKitUpdates final : public SystemPackageUpdates {
public:
    struct Limits {
        std::chrono::milliseconds query{std::chrono::minutes(2)};
        std::chrono::milliseconds install{std::chrono::minutes(30)};
    };

    explicit PackageKitUpdates(QDBusConnection bus = QDBusConnection::systemBus(),
                               QString exeLink = QStringLiteral("/proc/self/exe"));
    PackageKitUpdates(QDBusConnection bus, QString exeLink, Limits limits);

    QCoro::Task<std::optional<SystemPackageUpdate>> newerVersion() override;
    QCoro::Task<> install(SystemPackageUpdate update) override;
    bool programReplaced() const override;
    bool restart() override;

    // What `restart` does once the waiter is started (the station's quit; tests replace it).
    std::function<void()> quit;

private:
    QDBusConnection bus_;
    QString exeLink_;
    Limits limits_;
};

} // namespace pellix::app
