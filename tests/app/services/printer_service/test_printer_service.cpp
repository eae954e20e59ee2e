#include "app/core/failure.h"
#include "app/services/printer_service.h"
#include "protocol/printer_channel.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace pellix::app {
namespace {

using namespace Qt::StringLiterals;

using engine::Bytes;
using engine::Value;
using engine::ValueList;
using engine::ValueMap;

// The native side of the printer channel, answered by the test.
class PrinterChannelStub {
public:
    explicit PrinterChannelStub(engine::Messenger& messenger)
        : channel_(messenger, protocol::printer::channelName()) {
        channel_.setMethodCallHandler(
            [this](const engine::MethodCall& call, engine::MethodResult result) {
                calls.push_back(call);
                if (!errorCode.empty()) {
                    result.error(errorCode, errorMessage);
                } else if (notImplemented) {
                    result.notImplemented();
                } else {
                    result.success(answer);
                }
            });
    }

    Value answer;
    std::string errorCode;
    std::string errorMessage;
    bool notImplemented = false;
    std::vector<engine::MethodCall> calls;

private:
    engine::MethodChannel channel_;
};

Value printerMap(Value error, Value issue, Value note) {
    return Value(ValueMap{{"id", Value("usb:1-2:1.0")},
                          {"name", Value("MUNBYN RealWriter 130B")},
                          {"accessible", Value(true)},
                          {"error", std::move(error)},
                          {"issue", std::move(issue)},
                          {"statusNote", std::move(note)},
                          {"unknownKey", Value(1)}});
}

Value labelMap(Value width) {
    return Value(ValueMap{{"id", Value("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0")},
                          {"name", Value("colis.pdf · 130B-white1-win-v1")},
                          {"widthMM", std::move(width)},
                          {"heightMM", Value(150.0)},
                          {"preview", Value(Bytes{0x89, 'P', 'N', 'G'})}});
}

class PrinterServiceTest : public ::testing::Test {
protected:
    engine::Messenger messenger;
    PrinterChannelStub stub{messenger};
    NativePrinterService service{messenger};
};

TEST_F(PrinterServiceTest, ListsPrintersInOrderWithEmptyTextsForNull) {
    stub.answer = Value(ValueList{
        printerMap(Value(), Value(), Value()),
        printerMap(Value("Accès refusé"), Value("Plus de papier."), Value("État indisponible"))});
    const auto printers = test::run(service.printers());
    ASSERT_EQ(printers.size(), 2u);
    EXPECT_EQ(printers[0],
              (LocalPrinter{u"usb:1-2:1.0"_s, u"MUNBYN RealWriter 130B"_s, true, {}, {}, {}}));
    EXPECT_EQ(printers[1].error, QStringLiteral("Accès refusé"));
    EXPECT_EQ(printers[1].issue, QStringLiteral("Plus de papier."));
    EXPECT_EQ(printers[1].statusNote, QStringLiteral("État indisponible"));
    EXPECT_EQ(stub.calls.at(0).method, "printers");
    EXPECT_TRUE(stub.calls.at(0).arguments.isNull());
}

TEST_F(PrinterServiceTest, ReadsNoPrinterFromNullOrAnEmptyList) {
    for (const Value& answer : {Value(), Value(ValueList{})}) {
        stub.answer = answer;
        EXPECT_TRUE(test::run(service.printers()).empty());
    }
}

TEST_F(PrinterServiceTest, PreparesAPdfAndReadsTheLabel) {
    stub.answer = labelMap(Value(100)); // an integer width reads as a double
    const PreparedLabel label =
        test::run(service.preparePDF(QByteArray("%PDF-1.4", 8), QStringLiteral("colis.pdf")));
    EXPECT_EQ(label.widthMM, 100.0);
    EXPECT_EQ(label.heightMM, 150.0);
    EXPECT_EQ(label.preview, QByteArray("\x89PNG", 4));
    EXPECT_EQ(label.name, QStringLiteral("colis.pdf · 130B-white1-win-v1"));
    const auto& call = stub.calls.at(0);
    EXPECT_EQ(call.method, "preparePDF");
    EXPECT_EQ(call.arguments,
              Value(ValueMap{{"bytes", Value(Bytes{'%', 'P', 'D', 'F', '-', '1', '.', '4'})},
                             {"name", Value("colis.pdf")}}));
}

TEST_F(PrinterServiceTest, CalibrationSendsThePaper) {
    stub.answer = labelMap(Value(101.6));
    test::run(service.calibration());
    test::run(service.calibration(QStringLiteral("4x6")));
    EXPECT_EQ(stub.calls.at(0).arguments, Value(ValueMap{{"paper", Value("100x150")}}));
    EXPECT_EQ(stub.calls.at(1).arguments, Value(ValueMap{{"paper", Value("4x6")}}));
}

TEST_F(PrinterServiceTest, SelectGivesNoneWhenCancelledAndFailsOnNullForOthers) {
    stub.answer = Value();
    EXPECT_FALSE(test::run(service.selectPDF()).has_value());
    EXPECT_THROW(test::run(service.calibration()), engine::ValueTypeError);
    EXPECT_THROW(test::run(service.preparePDF({}, {})), engine::ValueTypeError);
    stub.answer = labelMap(Value(100.0));
    EXPECT_TRUE(test::run(service.selectPDF()).has_value());
}

TEST_F(PrinterServiceTest, PrintsWithPaperReadyAndTheIds) {
    stub.answer = Value(ValueMap{{"state", Value("needs_review")},
                                 {"attemptID", Value("A")},
                                 {"error", Value("Transmission interrompue.")},
                                 {"bytes", Value(32768)}});
    const LocalPrinter printer{u"usb:3-1:1.0"_s, u"MUNBYN RealWriter 130B"_s, true, {}, {}, {}};
    PreparedLabel label;
    label.id = QStringLiteral("DOC");
    const PrintReceipt receipt = test::run(service.printLabel(printer, label));
    EXPECT_EQ(receipt, (PrintReceipt{u"needs_review"_s, u"A"_s, u"Transmission interrompue."_s}));
    EXPECT_EQ(stub.calls.at(0).arguments, Value(ValueMap{{"printerID", Value("usb:3-1:1.0")},
                                                         {"documentID", Value("DOC")},
                                                         {"paperReady", Value(true)}}));
}

// The display text of the call's failure, which must be a channel type error.
template <typename T> std::string typeFailureOf(QCoro::Task<T> task) {
    try {
        test::run(std::move(task));
    } catch (const engine::ValueTypeError&) {
        return displayText(std::current_exception());
    } catch (...) {
        return "another failure: " + displayText(std::current_exception());
    }
    return "no failure";
}

TEST_F(PrinterServiceTest, RefusesAnswersOfTheWrongShapeInFrench) {
    const std::string category = "Donnée du canal invalide : ";
    struct Case {
        const char* name;
        Value answer;
        std::string text;
    };
    const std::vector<Case> printerCases = {
        {"not a list", Value(ValueMap{}), "type attendu : liste, reçu : table."},
        {"element not a map", Value(ValueList{Value("x")}), "type attendu : table, reçu : texte."},
        {"missing id",
         Value(ValueList{Value(ValueMap{{"name", Value("n")}, {"accessible", Value(true)}})}),
         "clé « id » manquante."},
        {"accessible as text",
         Value(ValueList{Value(
             ValueMap{{"id", Value("i")}, {"name", Value("n")}, {"accessible", Value("true")}})}),
         "« accessible » : booléen attendu."},
        {"error as number", Value(ValueList{printerMap(Value(1), Value(), Value())}),
         "« error » : texte attendu."},
    };
    for (const auto& [name, answer, text] : printerCases) {
        SCOPED_TRACE(name);
        stub.answer = answer;
        EXPECT_EQ(typeFailureOf(service.printers()), category + text);
    }
    const std::vector<Case> labelCases = {
        {"width as text", labelMap(Value("100")), "« widthMM » : nombre attendu."},
        {"preview as text",
         Value(ValueMap{{"id", Value("i")},
                        {"name", Value("n")},
                        {"widthMM", Value(1.0)},
                        {"heightMM", Value(1.0)},
                        {"preview", Value("png")}}),
         "« preview » : octets attendus."},
    };
    for (const auto& [name, answer, text] : labelCases) {
        SCOPED_TRACE(name);
        stub.answer = answer;
        EXPECT_EQ(typeFailureOf(service.calibration()), category + text);
    }
    stub.answer =
        Value(ValueMap{{"state", Value("submitted_to_device")}, {"attemptID", Value("A")}});
    EXPECT_EQ(typeFailureOf(service.printLabel({}, {})), category + "clé « error » manquante.");
}

TEST_F(PrinterServiceTest, PassesChannelErrorsThroughUnchanged) {
    stub.errorCode = "busy";
    stub.errorMessage = "Une opération est en cours.";
    try {
        test::run(service.printers());
        FAIL() << "expected the channel error";
    } catch (const engine::ChannelError& error) {
        EXPECT_EQ(error.code(), "busy");
        EXPECT_EQ(error.message(), "Une opération est en cours.");
        EXPECT_NE(displayText(std::current_exception()).find("Une opération est en cours."),
                  std::string::npos);
    }
    stub.errorCode.clear();
    stub.notImplemented = true;
    try {
        test::run(service.selectPDF());
        FAIL() << "expected the not-implemented answer";
    } catch (const engine::NotImplementedError&) {
        EXPECT_EQ(displayText(std::current_exception()),
                  "Erreur du canal : méthode « selectPDF » absente du canal « " +
                      protocol::printer::channelName() + " ».");
    }
}

} // namespace
} // namespace pellix::app
