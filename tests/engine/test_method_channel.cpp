/*
 * Checks a pair of MethodChannels that share one Messenger under the same name: one side installs
 * a handler, and the other invokes methods and awaits the decoded answer. The cases cover values
 * kept through the codec, error and not-implemented answers, answers given later or from another
 * thread, answers that never arrive inside the sending call, a single answer per result, and raw
 * bytes the codec cannot read.
 */
#include "engine/method_channel.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <thread>

namespace pellix::engine {
namespace {

using test::run;

TEST(MethodChannel, CarriesACallAndItsResultThroughTheCodec) {
    Messenger messenger;
    MethodChannel native(messenger, "org.example/printer");
    MethodCall received;
    native.setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
        received = call;
        result.success(Value(ValueMap{{"echo", call.arguments}, {"width", Value(100)}}));
    });
    MethodChannel client(messenger, "org.example/printer");
    const Value answer =
        run(client.invoke("calibration", Value(ValueMap{{"paper", Value("4x6")}})));
    EXPECT_EQ(received.method, "calibration");
    EXPECT_EQ(received.arguments, Value(ValueMap{{"paper", Value("4x6")}}));
    // The int keeps its kind through encoding and decoding rather than coming back as a double.
    EXPECT_EQ(answer.asMap().get("width"), Value(100));
    EXPECT_TRUE(answer.asMap().get("width").isInt());
}

TEST(MethodChannel, RaisesTypedErrorsAndNotImplemented) {
    Messenger messenger;
    MethodChannel native(messenger, "c");
    native.setMethodCallHandler([](const MethodCall& call, MethodResult result) {
        if (call.method == "fail") {
            result.error("print_error", "PDF absent.");
        } else {
            result.notImplemented();
        }
    });
    MethodChannel client(messenger, "c");
    try {
        run(client.invoke("fail"));
        FAIL() << "expected a channel error";
    } catch (const ChannelError& error) {
        EXPECT_EQ(error.code(), "print_error");
        EXPECT_EQ(error.message(), "PDF absent.");
    }
    EXPECT_THROW(run(client.invoke("unknown")), NotImplementedError);

    // A channel name with no handler at all is also answered as not implemented.
    MethodChannel nobody(messenger, "no-handler");
    EXPECT_THROW(run(nobody.invoke("printers")), NotImplementedError);
}

TEST(MethodChannel, AnswersLaterAndFromAnotherThread) {
    Messenger messenger;
    MethodChannel native(messenger, "c");
    std::thread worker;
    native.setMethodCallHandler([&](const MethodCall&, MethodResult result) {
        // The handler returns without answering; the moved result is answered later on the worker
        // thread.
        worker = std::thread([result = std::move(result)]() mutable { result.success(7); });
    });
    MethodChannel client(messenger, "c");
    EXPECT_EQ(run(client.invoke("slow")), Value(7));
    // Joined only after the answer has arrived, so the thread object is never destroyed while
    // still joinable.
    worker.join();
}

TEST(MethodChannel, NeverAnswersInsideTheSendingCall) {
    Messenger messenger;
    MethodChannel native(messenger, "c");
    native.setMethodCallHandler(
        [](const MethodCall&, MethodResult result) { result.success(Value(true)); });
    MethodChannel client(messenger, "c");
    bool done = false;
    // A named closure: the coroutine refers to its captures until it ends.
    auto body = [&]() -> QCoro::Task<void> {
        co_await client.invoke("x");
        done = true;
    };
    // Started without awaiting; it suspends at the invoke even though the handler answers at once.
    body();
    EXPECT_FALSE(done); // the answer comes from a later event
    EXPECT_TRUE(test::waitUntil([&] { return done; }));
}

TEST(MethodResult, RefusesASecondAnswer) {
    Messenger messenger;
    MethodChannel native(messenger, "c");
    bool secondRefused = false;
    native.setMethodCallHandler([&](const MethodCall&, MethodResult result) {
        result.success(1);
        try {
            // The result was already used once, so this second answer throws and the client still
            // receives 1.
            result.success(2);
        } catch (const std::logic_error&) {
            secondRefused = true;
        }
    });
    MethodChannel client(messenger, "c");
    EXPECT_EQ(run(client.invoke("x")), Value(1));
    EXPECT_TRUE(secondRefused);
}

TEST(MethodChannel, AnswersAnUnreadableCallWithAnError) {
    Messenger messenger;
    MethodChannel native(messenger, "c");
    bool handled = false;
    native.setMethodCallHandler([&](const MethodCall&, MethodResult) { handled = true; });
    std::optional<Bytes> reply;
    bool replied = false;
    // A lone 0x03 is an int type with none of its value bytes, the same fault as the codec's
    // truncated-int case, so the call cannot be decoded.
    messenger.send("c", Bytes{0x03}, [&](std::optional<Bytes> bytes) {
        reply = std::move(bytes);
        replied = true;
    });
    ASSERT_TRUE(test::waitUntil([&] { return replied; }));
    // The handler never sees an unreadable call; the channel itself answers with an error
    // envelope.
    EXPECT_FALSE(handled);
    ASSERT_TRUE(reply.has_value());
    const MethodEnvelope envelope = StandardCodec::decodeEnvelope(*reply);
    EXPECT_FALSE(envelope.success);
    EXPECT_EQ(envelope.errorCode, "invalid_call");
    // Shown to a person after "Erreur du canal : ": French, not the codec's own words.
    EXPECT_EQ(envelope.errorMessage, kUnreadableCallText);
}

} // namespace
} // namespace pellix::engine
