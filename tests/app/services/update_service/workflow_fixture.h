#pragma once

// The update workflow among its real neighbours: the relay engine on the simulated instance and
// the test's printer channel, the manual print state on the same channel, the simulated update
// server and the test's side of the update channel.

#include "app/providers/print_state.h"
#include "app/providers/update_state.h"
#include "tests/app/providers/relay_state/relay_fixtures.h"
#include "tests/app/services/update_service/update_fixtures.h"

namespace pellix::app::testing {

class UpdateWorkflowTest : public RelayEngineTest {
public:
    UpdateServiceSettings serviceSettings() const {
        UpdateServiceSettings settings;
        settings.origin = QUrl(simulator_.address());
        settings.extraCaCertificates = QSslCertificate::fromData(simulator_.authorityPem());
        settings.feedHeadTimeout = 3s;
        settings.downloadHeadTimeout = 3s;
        return settings;
    }

    UpdateState& update() {
        if (!update_) {
            update_ = std::make_unique<UpdateState>(
                std::make_unique<UpdateService>(
                    std::make_unique<NativeUpdateInstaller>(messenger, fromHost),
                    serviceSettings()),
                print(), state());
            QObject::connect(update_.get(), &UpdateState::changed, [this] { onUpdateChange(); });
        }
        return *update_;
    }

    PrintState& print() {
        if (!print_) {
            print_ =
                std::make_unique<PrintState>(std::make_unique<NativePrinterService>(messenger));
        }
        return *print_;
    }

    // The relay engine and print state seen at each change of the workflow.
    struct Seen {
        bool checking, downloading, waiting, installing;
        bool relayBusy, relayPending, relayInitialized, printBusy;
        bool relayLocked, printLocked;
    };

    void onUpdateChange() {
        seen.push_back(Seen{update_->checking(), update_->downloading(), update_->waiting(),
                            update_->installing(), state().busy(), state().hasPending(),
                            state().initialized(), print().busy(), state().updateLocked(),
                            print().updateLocked()});
    }

    // The first change at which the installation had started, if any.
    std::optional<Seen> installStart() const {
        for (const Seen& change : seen) {
            if (change.installing) {
                return change;
            }
        }
        return std::nullopt;
    }

    // Offers the feed's release and downloads it; the workflow then waits or installs.
    void offerAndDownload() {
        test::run(update().check());
        ASSERT_TRUE(update().release());
        test::run(update().start());
        ASSERT_TRUE(update().installerPath());
    }

    // Every flag of the workflow, in a readable form.
    std::string flags() {
        UpdateState& u = update();
        std::string text;
        text += u.checking() ? "checking " : "";
        text += u.downloading() ? "downloading " : "";
        text += u.waiting() ? "waiting " : "";
        text += u.installing() ? "installing " : "";
        text += u.release() ? "offer " : "";
        return text.empty() ? "idle" : text.substr(0, text.size() - 1);
    }

    void expectUnlocked() {
        EXPECT_FALSE(state().updateLocked());
        EXPECT_FALSE(print().updateLocked());
    }

    engine::Messenger fromHost;
    test::TempDir updates;
    UpdateHostStub host{messenger, fromHost, updates.path()};
    std::vector<Seen> seen;
    std::unique_ptr<PrintState> print_;
    std::unique_ptr<UpdateState> update_;
};

} // namespace pellix::app::testing
