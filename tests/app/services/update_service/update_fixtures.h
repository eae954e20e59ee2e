#pragma once

// The surroundings of the update client in tests: the host program's side of the update channel
// answered by the test (it says "windows"/"x64", so the release feed is asked), and the
// simulated update server over HTTPS.

#include "app/core/failure.h"
#include "app/services/update_service.h"
#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "protocol/update_channel.h"
#include "tests/support/test_support.h"
#include "tools/pellix-sim/sim_simulator.h"

#include <QSslCertificate>
#include <QUuid>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pellix::app::testing {

using namespace std::chrono_literals;

// The host program's side of the update channel, answered by the test. "prepare" makes a new
// staging folder below `updateFolder`, as the host does.
class UpdateHostStub {
public:
    UpdateHostStub(engine::Messenger& toHost, engine::Messenger& fromHost,
                   std::filesystem::path updateFolder)
        : channel_(toHost, protocol::update::kChannelName)
        , toApplication_(fromHost, protocol::update::kChannelName)
        , updateFolder_(std::move(updateFolder)) {
        channel_.setMethodCallHandler(
            [this](const engine::MethodCall& call, engine::MethodResult result) {
                handle(call, std::move(result));
            });
    }

    // How the host answers: an error text per method ("update_error"), and for "installUpdate"
    // without an error either no answer at all (the host closes the application) or success.
    engine::ValueMap info{{"platform", engine::Value("windows")},
                          {"arch", engine::Value("x64")},
                          {"version", engine::Value("1.0.0+1")},
                          {"last_result", engine::Value("")}};
    std::map<std::string, std::string> failures;
    bool installAnswersSuccess = false;
    // Calls of these methods are held unanswered until answerHeld() is called.
    std::vector<std::string> holdMethods;

    std::vector<engine::MethodCall> calls;
    std::vector<std::string> preparedPaths;
    // Runs on each staging path once its folder is made, before "prepare" answers.
    std::function<void(const std::filesystem::path&)> afterPrepare;

    int count(const std::string& method) const {
        return static_cast<int>(std::count_if(
            calls.begin(), calls.end(), [&](const auto& call) { return call.method == method; }));
    }

    // Answers the held calls as they would have been answered.
    void answerHeld() {
        std::vector<std::pair<engine::MethodCall, engine::MethodResult>> held = std::move(held_);
        held_.clear();
        for (auto& [call, result] : held) {
            answer(call, std::move(result));
        }
    }
    std::size_t heldCount() const { return held_.size(); }

    // The host sends "updateStatus" to the application; answers what came back.
    engine::Value sendStatus(engine::Value text) {
        return test::run(
            toApplication_.invoke(protocol::update::method::kUpdateStatus, std::move(text)));
    }

private:
    void handle(const engine::MethodCall& call, engine::MethodResult result) {
        calls.push_back(call);
        if (std::find(holdMethods.begin(), holdMethods.end(), call.method) != holdMethods.end()) {
            held_.emplace_back(call, std::move(result));
            return;
        }
        answer(call, std::move(result));
    }

    void answer(const engine::MethodCall& call, engine::MethodResult result) {
        namespace method = protocol::update::method;
        const auto failure = failures.find(call.method);
        if (failure != failures.end()) {
            result.error(protocol::update::kErrorCode, failure->second);
        } else if (call.method == method::kInfo) {
            result.success(engine::Value(info));
        } else if (call.method == method::kPrepare) {
            const std::string session =
                QUuid::createUuid().toString(QUuid::WithBraces).toUpper().toStdString();
            std::filesystem::create_directories(updateFolder_ / session);
            preparedPaths.push_back((updateFolder_ / session / "installer.exe").string());
            if (afterPrepare) {
                afterPrepare(preparedPaths.back());
            }
            result.success(engine::Value(preparedPaths.back()));
        } else if (call.method == method::kVerify) {
            result.success();
        } else if (call.method == method::kInstallUpdate) {
            if (installAnswersSuccess) {
                result.success();
            } else {
                droppedInstalls_.push_back(std::move(result)); // the application "closes"
            }
        } else {
            result.notImplemented();
        }
    }

    engine::MethodChannel channel_;
    engine::MethodChannel toApplication_;
    std::filesystem::path updateFolder_;
    std::vector<std::pair<engine::MethodCall, engine::MethodResult>> held_;
    std::vector<engine::MethodResult> droppedInstalls_;
};

// An update service on the simulated update server and the test's host side, with short limits.
class UpdateServiceTest : public ::testing::Test {
public:
    UpdateServiceTest() : simulator_(simulatorOptions()) { simulator_.start(); }

    static sim::Simulator::Options simulatorOptions() {
        sim::Simulator::Options options;
        options.control = false;
        return options;
    }

    UpdateServiceSettings settings() const {
        UpdateServiceSettings settings;
        settings.origin = QUrl(simulator_.address());
        settings.extraCaCertificates = QSslCertificate::fromData(simulator_.authorityPem());
        settings.feedHeadTimeout = 1500ms;
        settings.feedChunkTimeout = 1500ms;
        settings.feedBodyTime = 3s;
        settings.downloadHeadTimeout = 1500ms;
        settings.downloadChunkTimeout = 1500ms;
        settings.downloadTime = 3s;
        return settings;
    }

    std::unique_ptr<UpdateService> makeService(std::optional<UpdateServiceSettings> custom = {}) {
        return std::make_unique<UpdateService>(
            std::make_unique<NativeUpdateInstaller>(toHost, fromHost),
            custom ? *custom : settings());
    }

    UpdateService& service() {
        if (!service_) {
            service_ = makeService();
        }
        return *service_;
    }

    sim::ReleaseFeed& feed() { return simulator_.releaseFeed(); }

    // The release that the feed offers, as the service reads it.
    UpdateRelease offeredRelease() {
        const std::optional<UpdateRelease> release = test::run(service().check());
        if (!release) {
            throw std::runtime_error("the feed offered nothing");
        }
        return *release;
    }

    // The staging folders' content: every file below the update folder.
    std::vector<std::filesystem::path> stagedFiles() const {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(updates.path())) {
            if (entry.is_regular_file()) {
                files.push_back(entry.path());
            }
        }
        return files;
    }

    sim::Simulator simulator_;
    test::TempDir updates;
    engine::Messenger toHost;
    engine::Messenger fromHost;
    UpdateHostStub host{toHost, fromHost, updates.path()};
    std::unique_ptr<UpdateService> service_;
};

// The display text of a coroutine's failure, or "success".
template <typename T> std::string failureOf(QCoro::Task<T> task) {
    try {
        test::run(std::move(task));
    } catch (...) {
        return displayText(std::current_exception());
    }
    return "success";
}

} // namespace pellix::app::testing
