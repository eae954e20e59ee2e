/*
 * Checks that a LifeGuard taken from an object's Lifetime lets an awaited result reach the object
 * only while that Lifetime has not ended. A hand-made awaitable parks the inner coroutine, so each
 * test decides when it resumes and whether the object was ended and freed in the meantime.
 */
#include "engine/life_guard.h"

#include <QCoroTask>
#include <coroutine>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace pellix::engine {
namespace {

// A wait that lasts until the test resumes it.
struct Parked {
    std::coroutine_handle<> waiting;
};

// Always suspends and stores the handle; only the test resumes it.
struct Park {
    Parked& parked;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) { parked.waiting = handle; }
    void await_resume() const noexcept {}
};

QCoro::Task<std::string> answer(Parked& parked, bool fails) {
    Park park{parked};
    co_await park;
    if (fails) {
        throw std::runtime_error("refused");
    }
    co_return std::string("answered");
}

// An object with one operation that keeps what its wait gave, or the kind of its end.
struct Holder {
    Lifetime alive;
    std::optional<std::string> kept;

    // Writes into the caller's ending and, only on success, into kept, so the life-ended path
    // touches no member of a freed Holder.
    QCoro::Task<> keep(Parked& parked, bool fails, std::string& ending) {
        const LifeGuard self(alive);
        try {
            std::string given = co_await self.wait(answer(parked, fails));
            kept = given;
            ending = "kept";
        } catch (const LifeEnded&) {
            ending = "life ended";
        } catch (const std::runtime_error&) {
            ending = "failed";
        }
    }
};

TEST(LifeGuardTest, AWaitGivesItsOutcomeOnlyWhileTheObjectLives) {
    struct Case {
        const char* name;
        bool fails;
        bool endsDuringWait;
        const char* ending;
    };
    // An ended life wins over a failure: both ended cases report life ended, whatever the answer
    // was.
    const Case cases[] = {
        {"alive, answered", false, false, "kept"},
        {"alive, failed", true, false, "failed"},
        {"ended, answered", false, true, "life ended"},
        {"ended, failed", true, true, "life ended"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parked parked;
        std::string ending;
        auto holder = std::make_unique<Holder>();
        // The task runs up to the park before returning, which is why parked.waiting is already
        // set.
        QCoro::Task<> keeping = holder->keep(parked, c.fails, ending);
        ASSERT_TRUE(parked.waiting);
        EXPECT_EQ(ending, "");
        if (c.endsDuringWait) {
            holder->alive.end();
            // The Holder is destroyed while its operation is still suspended inside the wait.
            holder.reset();
        }
        parked.waiting.resume();
        EXPECT_EQ(ending, c.ending);
        if (holder) {
            EXPECT_EQ(holder->kept.has_value(), std::string(c.ending) == "kept");
        }
    }
}

TEST(LifeGuardTest, AGuardOutlivesItsLifetimeAndSaysSo) {
    auto alive = std::make_unique<Lifetime>();
    const LifeGuard guard(*alive);
    // The copy follows the same Lifetime, so ending it turns both false, and the guard can still
    // be read after the Lifetime itself is destroyed.
    const LifeGuard copy = guard;
    EXPECT_TRUE(guard);
    alive->end();
    EXPECT_FALSE(guard);
    EXPECT_FALSE(copy);
    alive.reset();
    EXPECT_FALSE(guard);
}

} // namespace
} // namespace pellix::engine
