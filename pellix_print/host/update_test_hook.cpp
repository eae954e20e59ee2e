/*
 * In test builds, reads a tab-separated installer description from the environment and, 500 ms
 * later, invokes the update channel's install method with it. A coroutine then logs success, the
 * channel's error code and message, or any other failure to standard error. Other builds get an
 * empty function.
 */
#include "pellix_print/host/update_test_hook.h"

#include "engine/method_channel.h"
#include "protocol/update_channel.h"

#include <QByteArray>
#include <QList>
#include <QTimer>
#include <cstdio>

namespace pellix::host {

#ifdef PELLIX_TEST_HOOKS
namespace {

// Both parameters are taken by value, so the coroutine frame keeps its own copies across the
// await.
QCoro::Task<void> installUpdate(engine::Messenger* messenger, engine::Value arguments) {
    const engine::MethodChannel channel(*messenger, protocol::update::kChannelName);
    try {
        co_await channel.invoke(protocol::update::method::kInstallUpdate, std::move(arguments));
        std::fprintf(stderr, "pellix_print: installUpdate answered success (test hook)\n");
    } catch (const engine::ChannelError& error) {
        std::fprintf(stderr, "pellix_print: installUpdate answered %s: %s (test hook)\n",
                     error.code().c_str(), error.message().c_str());
    } catch (...) {
        std::fprintf(stderr, "pellix_print: installUpdate failed (test hook)\n");
    }
}

} // namespace

void installUpdateForTests(engine::Messenger& messenger) {
    // When the variable is unset, splitting the empty value gives one empty field, and the size
    // check then returns.
    const QList<QByteArray> fields = qgetenv("PELLIX_TEST_INSTALL_UPDATE").split('\t');
    // Only this station hands the installer over: the helper, and the stations it starts,
    // inherit the environment.
    qunsetenv("PELLIX_TEST_INSTALL_UPDATE");
    // Example: "p\th\t10\t1.0" has four fields, so nothing is sent. The variable is removed either
    // way.
    if (fields.size() != 5) {
        return;
    }
    namespace key = protocol::update::key;
    engine::Value arguments(engine::ValueMap{
        {key::kPath, engine::Value(fields[0].toStdString())},
        {key::kSha256, engine::Value(fields[1].toStdString())},
        {key::kByteSize, engine::Value(static_cast<std::int64_t>(fields[2].toLongLong()))},
        {key::kVersion, engine::Value(fields[3].toStdString())},
        {key::kBuildNumber, engine::Value(static_cast<std::int64_t>(fields[4].toLongLong()))}});
    // The messenger is the timer's context, so the call is dropped if the messenger is destroyed
    // first. The arguments are captured by copy.
    QTimer::singleShot(500, &messenger, [&messenger, arguments] {
        std::fprintf(stderr, "pellix_print: handing an installer over (test hook)\n");
        installUpdate(&messenger, arguments);
    });
}

#else

void installUpdateForTests(engine::Messenger&) {}

#endif

} // namespace pellix::host
