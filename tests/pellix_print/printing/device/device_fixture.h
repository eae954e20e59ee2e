/*
 * Shared fixture for device tests: DeviceTest builds a ChannelHost over the real printer
 * operations from makePrinterOperations, pointed at a virtual printer folder and a journal folder
 * inside a temporary directory, and calls it through a MethodChannel on the same Messenger.
 * invokeAndWait turns one channel call into an Answer by running a small coroutine and waiting up
 * to sixty seconds for it. Tests steer the virtual printer by saving VirtualPrinterControl knobs
 * into its folder and inspect the job- files it leaves there. PickerWindow answers every picker
 * request with pickedPath on a later turn of the event loop.
 */
#pragma once

#include "engine/method_channel.h"
#include "pellix_print/platform/linux/printer_setup.h"
#include "pellix_print/platform/linux/virtual_label_printer.h"
#include "pellix_print/printing/channel_host.h"
#include "protocol/printer_channel.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>

namespace pellix::printing::test_device {

using engine::Value;
using engine::ValueMap;
namespace key = protocol::printer::key;

// A window on the test's event loop whose PDF picker answers the path the test chose.
class PickerWindow : public HostWindow {
public:
    void post(std::function<void()> task) override {
        QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
    }
    // pickedPath is copied when the picker is requested, and the answer is queued, so it arrives
    // only after this returns true.
    bool showPdfPicker(std::function<void(std::string)> chosen) override {
        QMetaObject::invokeMethod(
            qApp, [chosen = std::move(chosen), path = pickedPath] { chosen(path); },
            Qt::QueuedConnection);
        return true;
    }
    void requestClose() override {}

    std::string pickedPath;
};

// What one call of the printer channel answered.
struct Answer {
    bool failed = false;
    std::string code;
    std::string message;
    Value value;

    // Assumes the answer's value is a map, so it is meant for successful answers only.
    const Value& operator[](const char* name) const { return value.asMap().get(name); }
    std::string text(const char* name) const { return (*this)[name].asString(); }
};

inline std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Calls a channel method and waits for its answer or its error.
inline Answer invokeAndWait(engine::MethodChannel& channel, const std::string& method,
                            Value arguments) {
    auto answer = std::make_shared<Answer>();
    // Only ChannelError becomes a failed Answer; the flag and the Answer are shared with the
    // coroutine, which sets the flag last.
    auto done = std::make_shared<bool>(false);
    auto body = [](std::shared_ptr<Answer> out, std::shared_ptr<bool> finished,
                   QCoro::Task<Value> task) -> QCoro::Task<void> {
        try {
            out->value = co_await std::move(task);
        } catch (const engine::ChannelError& error) {
            out->failed = true;
            out->code = error.code();
            out->message = error.message();
        }
        *finished = true;
    };
    body(answer, done, channel.invoke(method, std::move(arguments)));
    // On timeout the test fails and the Answer comes back as filled so far, possibly empty.
    EXPECT_TRUE(test::waitUntil([&] { return *done; }, std::chrono::seconds(60)));
    return *answer;
}

// The station's printer operations on the virtual printer, called through the real channel host
// and codec, with a journal in a folder of the test and short USB time limits.
class DeviceTest : public ::testing::Test {
protected:
    // Only the printer folder is made here; the journal folder is left for the journal to create.
    DeviceTest() : channel(messenger, protocol::printer::channelName()) {
        printerFolder = temp.path() / "printer";
        journalFolder = temp.path() / "data" / "PellixPrint" / "attempts";
        std::filesystem::create_directories(printerFolder);
        startHost();
    }

    // The old host is reset before a new one is made, so a test can restart with the same folders;
    // the short USB limits are 200 ms for status and 300 ms per chunk.
    void startHost() {
        host.reset();
        platform::PrinterSetup setup;
        setup.virtualPrinterFolder = printerFolder;
        setup.journalFolder = journalFolder;
        setup.usbLimits.status = std::chrono::milliseconds(200);
        setup.usbLimits.chunk = std::chrono::milliseconds(300);
        std::vector<std::unique_ptr<OperationGroup>> groups;
        groups.push_back(platform::makePrinterOperations(setup));
        host = std::make_unique<ChannelHost>(messenger, window, std::move(groups));
    }

    Answer call(const std::string& method, Value arguments = {}) {
        return invokeAndWait(channel, method, std::move(arguments));
    }

    void control(const platform::VirtualPrinterControl& knobs) { knobs.save(printerFolder); }

    // Returns the calibration's id, or an empty string after recording a test failure.
    std::string calibrate(const char* paper = "100x150") {
        const Answer prepared = call("calibration", Value(ValueMap{{key::kPaper, paper}}));
        EXPECT_FALSE(prepared.failed) << prepared.message;
        return prepared.failed ? std::string() : prepared.text(key::kId);
    }

    // Targets the virtual printer's device path with the paper marked ready.
    Value printArguments(const std::string& documentId) {
        return Value(ValueMap{{key::kPrinterId, platform::VirtualLabelPrinter::kDevicePath},
                              {key::kDocumentId, documentId},
                              {key::kPaperReady, true}});
    }

    // The error_code overload turns a missing folder into an empty list instead of throwing;
    // sorting keeps comparisons independent of directory order.
    std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
        std::vector<std::filesystem::path> files;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            files.push_back(entry.path().filename());
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    std::vector<std::filesystem::path> jobFiles() {
        std::vector<std::filesystem::path> jobs;
        for (const auto& file : filesIn(printerFolder)) {
            if (file.string().starts_with("job-")) {
                jobs.push_back(file);
            }
        }
        return jobs;
    }

    test::TempDir temp;
    std::filesystem::path printerFolder;
    std::filesystem::path journalFolder;
    engine::Messenger messenger;
    PickerWindow window;
    engine::MethodChannel channel;
    // Declared last, so it is destroyed before the window, channel and messenger it was given.
    std::unique_ptr<ChannelHost> host;
};

} // namespace pellix::printing::test_device
