/*
 * Checks the lazy dependency scope. Types are registered with factories through provide. A read
 * creates an object on first use and hands back the same one afterwards, watch adds a listener to
 * an object's notifications, and close ends the scope. A shared event log records each
 * constructor, dispose and destructor, so the tests can compare the exact order of the lifecycle.
 */
#include "engine/app_scope.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace pellix::engine {
namespace {

// Shared by every test in this file; only the ordering test clears it before use.
std::vector<std::string> events;

struct Printing : Observable {
    Printing() { events.push_back("create printing"); }
    void dispose() override { events.push_back("dispose printing"); }
    ~Printing() override { events.push_back("destroy printing"); }
    void poke() { notifyListeners(); }
};
struct Relay : Observable {
    Relay() { events.push_back("create relay"); }
    void dispose() override { events.push_back("dispose relay"); }
    ~Relay() override { events.push_back("destroy relay"); }
};
struct Updates : Observable {
    Updates(Printing& printingState, Relay& relayState)
        : printing(printingState)
        , relay(relayState) {
        events.push_back("create updates");
    }
    void dispose() override { events.push_back("dispose updates"); }
    ~Updates() override { events.push_back("destroy updates"); }
    Printing& printing;
    Relay& relay;
};

// Registers factories only; the counter shows how often the Relay factory runs.
void declare(AppScope& scope, int& relayFactoryRuns) {
    scope.provide<Printing>([](AppScope&) { return std::make_unique<Printing>(); });
    scope.provide<Relay>([&relayFactoryRuns](AppScope&) {
        ++relayFactoryRuns;
        return std::make_unique<Relay>();
    });
    // Reading both dependencies inside the factory makes the scope create Printing, then Relay,
    // before Updates exists, which fixes the creation order checked below.
    scope.provide<Updates>([](AppScope& s) {
        Printing& printing = s.read<Printing>();
        Relay& relay = s.read<Relay>();
        return std::make_unique<Updates>(printing, relay);
    });
}

TEST(AppScope, CreatesLazilyOnceInFactoryOrderAndDisposesInReverse) {
    events.clear();
    int relayFactoryRuns = 0;
    {
        AppScope scope;
        declare(scope, relayFactoryRuns);
        EXPECT_TRUE(events.empty()); // nothing before first use
        Updates& updates = scope.read<Updates>();
        EXPECT_EQ(&updates.relay, &scope.read<Relay>());
        EXPECT_EQ(&updates.printing, &scope.read<Printing>());
        // Relay was read twice, once through Updates and once directly, yet its factory ran once.
        EXPECT_EQ(relayFactoryRuns, 1);
        EXPECT_EQ(scope.creationOrder(),
                  (std::vector<std::type_index>{typeid(Printing), typeid(Relay), typeid(Updates)}));
    }
    // Every dispose runs newest first, before any destructor, and the destructors also go newest
    // first.
    EXPECT_EQ(events,
              (std::vector<std::string>{"create printing", "create relay", "create updates",
                                        "dispose updates", "dispose relay", "dispose printing",
                                        "destroy updates", "destroy relay", "destroy printing"}));
}

TEST(AppScope, NotifiesWatchersWithoutPayload) {
    AppScope scope;
    int relayFactoryRuns = 0;
    declare(scope, relayFactoryRuns);
    QObject context;
    int notifications = 0;
    // watch hands back the object itself, created on this call because nothing read it before.
    Printing& printing = scope.watch<Printing>(&context, [&] { ++notifications; });
    printing.poke();
    printing.poke();
    EXPECT_EQ(notifications, 2);
}

TEST(AppScope, RefusesUnknownTypesCyclesAndReadsAfterTheEnd) {
    struct Cycle : ScopedObject {};
    AppScope scope;
    EXPECT_THROW(scope.read<Printing>(), std::logic_error);
    scope.provide<Cycle>([](AppScope& s) {
        // Reading its own type from inside its factory forms a cycle.
        s.read<Cycle>();
        return std::make_unique<Cycle>();
    });
    EXPECT_THROW(scope.read<Cycle>(), std::logic_error);
    scope.close();
    EXPECT_THROW(scope.read<Cycle>(), std::logic_error);
}

} // namespace
} // namespace pellix::engine
