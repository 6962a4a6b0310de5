// Threads, locks, the atomic lock, thread-private values, clocks and timers.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "utils/threads.h"

namespace {

using mirel_test::LogTest;

// Gives the thread tests the captured log used by log.count() and log.entries().
class Threads : public LogTest {};

TEST_F(Threads, NullEntryGivesNoThread)
{
    // A null entry function yields no thread and logs nothing.
    EXPECT_EQ(new_mirel_thread("t", nullptr, nullptr, 0, 0), nullptr);
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(Threads, EntryRunsWithItsData)
{
    std::atomic<int> value{0};
    mirel_thread_t *t = new_mirel_thread(
        "t", [](void *data) { static_cast<std::atomic<int> *>(data)->store(7); }, &value, 0, 0);
    ASSERT_NE(t, nullptr);
    // The entry stores before returning, so once join reports MIREL_OK the value must be 7.
    EXPECT_EQ(mirel_thread_join(t), MIREL_OK);
    delete_mirel_thread(t);
    EXPECT_EQ(value.load(), 7);
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(Threads, ExceptionInEntryIsCaughtAndLogged)
{
    // The exception must not escape the thread; it is caught and logged once, and join still
    // reports MIREL_OK.
    mirel_thread_t *t = new_mirel_thread(
        "t", [](void *) { throw std::runtime_error("boom"); }, nullptr, 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(mirel_thread_join(t), MIREL_OK);
    delete_mirel_thread(t);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "Exception thrown in thread function"), 1);
}

TEST_F(Threads, DeletingAJoinableThreadComplainsButKeepsTheProcess)
{
    // The thread is detached and never joined: its flag must outlive this test's stack frame.
    static std::atomic<bool> release{false};
    mirel_thread_t *t = new_mirel_thread(
        "t",
        [](void *data) {
            while (!static_cast<std::atomic<bool> *>(data)->load())
                std::this_thread::yield();
        },
        &release, 0, 0);
    ASSERT_NE(t, nullptr);
    // Deleting a handle that was never joined logs one error and leaves the process and the
    // spinning thread running.
    delete_mirel_thread(t);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "deleting thread that is still joinable"), 1);
    // Releasing the flag and sleeping gives the detached thread time to leave its loop before the
    // test ends.
    release = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST_F(Threads, DetachedThreadAndSelfDeletion)
{
    // s lives on this stack frame, which stays valid because the test waits for done before
    // returning.
    struct shared {
        mirel_thread_t *self = nullptr;
        std::atomic<bool> go{false}, done{false};
    } s;
    s.self = new_mirel_thread(
        "t",
        [](void *data) {
            auto *sh = static_cast<shared *>(data);
            while (!sh->go.load())
                std::this_thread::yield();
            delete_mirel_thread(sh->self); // from the thread itself: detached quietly
            sh->done = true;
        },
        &s, 0, 0);
    ASSERT_NE(s.self, nullptr);
    s.go = true;
    // Waiting for done keeps s alive until the thread has finished with it; a zero error count
    // shows that self-deletion logs nothing.
    while (!s.done.load())
        std::this_thread::yield();
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "deleting thread that is still joinable"), 0);
}

TEST_F(Threads, RaisePriority)
{
    // Priorities of 0 and below change nothing and log nothing.
    mirel_thread_raise_priority(0);
    mirel_thread_raise_priority(-3);
    EXPECT_TRUE(log.entries().empty());
    // Whether the process may use real-time scheduling depends on the machine: either it
    // works quietly or the warning is logged; the thread keeps running either way.
    std::thread([] { mirel_thread_raise_priority(99); }).join();
    // Every logged entry must be exactly that warning, so a silent success also passes.
    for (const auto &e : log.entries()) {
        EXPECT_EQ(e.level, MIREL_LOG_WARN);
        EXPECT_EQ(e.text, "Failed to set thread to high priority");
    }
}

TEST_F(Threads, PriorityWrapperRunsTheEntry)
{
    std::atomic<int> ran{0};
    mirel_thread_t *t = new_mirel_thread(
        "t", [](void *data) { static_cast<std::atomic<int> *>(data)->fetch_add(1); }, &ran, 5, 0);
    ASSERT_NE(t, nullptr);
    mirel_thread_join(t);
    delete_mirel_thread(t);
    EXPECT_EQ(ran.load(), 1);
}

TEST(Locks, LazyMutexIsCreatedOnceUnderContention)
{
    // Twenty rounds repeat the race to create the mutex.
    for (int round = 0; round < 20; round++) {
        // The mutex starts null and is created by whichever lock call comes first; 4 threads times
        // 200 increments give 800 only if creation happens once and locking excludes.
        mirel_mutex_t m = nullptr;
        int counter = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++)
            threads.emplace_back([&] {
                for (int i = 0; i < 200; i++) {
                    mirel_mutex_lock(m);
                    counter++;
                    mirel_mutex_unlock(m);
                }
            });
        for (auto &th : threads)
            th.join();
        EXPECT_EQ(counter, 800);
        ASSERT_NE(m, nullptr);
        // Destroying also sets the handle variable itself back to null.
        mirel_mutex_destroy(m);
        EXPECT_EQ(m, nullptr);
    }
}

TEST(Locks, RecursiveMutexReenters)
{
    mirel_recursive_mutex_t m;
    mirel_rec_mutex_init(m);
    ASSERT_NE(m, nullptr);
    mirel_rec_mutex_lock(m);
    // Taken twice, so two unlocks are needed before another thread can enter.
    mirel_rec_mutex_lock(m);
    std::atomic<bool> other_got_it{false};
    std::thread other([&] {
        mirel_rec_mutex_lock(m);
        other_got_it = true;
        mirel_rec_mutex_unlock(m);
    });
    // After one unlock the lock is still held once, and the sleep gives the other thread time to
    // try and block.
    mirel_rec_mutex_unlock(m);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(other_got_it.load()) << "still held once";
    mirel_rec_mutex_unlock(m);
    other.join();
    EXPECT_TRUE(other_got_it.load());
    mirel_rec_mutex_destroy(m);
    mirel_recursive_mutex_t none = nullptr;
    // Destroying a null handle is accepted.
    mirel_rec_mutex_destroy(none);
}

// The rendering thread only ever tries the lock: it gets it when it is free or its own, and
// comes back at once when another thread holds it.
TEST(Locks, RecursiveMutexTryLockNeverWaits)
{
    mirel_recursive_mutex_t m;
    mirel_rec_mutex_init(m);
    ASSERT_NE(m, nullptr);
    // Phase 1 lets the other thread try while the main thread holds the lock twice, phase 2
    // reports that try, and phase 3 lets it retry once both holds are released.
    std::atomic<int> phase{0};
    std::atomic<bool> got_while_held{true}, got_when_free{false};
    std::thread other([&] {
        while (phase.load() != 1)
            std::this_thread::yield();
        got_while_held = mirel_rec_mutex_trylock(m);
        if (got_while_held)
            mirel_rec_mutex_unlock(m);
        phase = 2;
        while (phase.load() != 3)
            std::this_thread::yield();
        // A spurious failure is allowed; a free lock is taken within a few tries.
        for (int i = 0; i < 100 && !got_when_free; i++)
            got_when_free = mirel_rec_mutex_trylock(m);
        if (got_when_free)
            mirel_rec_mutex_unlock(m);
    });
    ASSERT_TRUE(mirel_rec_mutex_trylock(m));
    // The owner's second try succeeds, so two unlocks follow.
    EXPECT_TRUE(mirel_rec_mutex_trylock(m)) << "the owner re-enters";
    phase = 1;
    while (phase.load() != 2)
        std::this_thread::yield();
    mirel_rec_mutex_unlock(m);
    mirel_rec_mutex_unlock(m);
    phase = 3;
    other.join();
    EXPECT_FALSE(got_while_held.load());
    EXPECT_TRUE(got_when_free.load());
    mirel_rec_mutex_destroy(m);
    mirel_recursive_mutex_t none = nullptr;
    // Trying a null handle reports success.
    EXPECT_TRUE(mirel_rec_mutex_trylock(none));
}

TEST(Locks, ConditionVariableWakesWaiter)
{
    mirel_condition_mutex_t *m = new_mirel_cond_mutex();
    mirel_condition_variable_t *cond = new_mirel_cond();
    ASSERT_NE(m, nullptr);
    ASSERT_NE(cond, nullptr);
    // ready is a plain bool guarded by m; the waiter loops on wait because the broadcast can come
    // before it starts waiting, and wakeups can be spurious.
    bool ready = false;
    std::thread waiter([&] {
        mirel_cond_mutex_lock(m);
        while (!ready)
            mirel_cond_wait(cond, m);
        mirel_cond_mutex_unlock(m);
    });
    mirel_cond_mutex_lock(m);
    ready = true;
    mirel_cond_broadcast(cond);
    mirel_cond_mutex_unlock(m);
    waiter.join();
    delete_mirel_cond(cond);
    delete_mirel_cond_mutex(m);
    // Deleting null condition objects and mutexes is accepted.
    delete_mirel_cond(nullptr);
    delete_mirel_cond_mutex(nullptr);
}

TEST(Semaphores, EachPostLetsOneWaitThrough)
{
    // An initial count of 1 is used up by the first wait, so the waiter's first wait must block.
    mirel_semaphore_t *sem = new_mirel_semaphore(1);
    ASSERT_NE(sem, nullptr);
    mirel_semaphore_wait(sem); // the initial count
    std::atomic<int> passed{0};
    std::thread waiter([&] {
        for (int i = 0; i < 3; i++) {
            mirel_semaphore_wait(sem);
            passed++;
        }
    });
    auto wait_for = [&](int n) {
        for (int i = 0; i < 5000 && passed.load() < n; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // With no post yet, the waiter must still be blocked after 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(passed.load(), 0);
    mirel_semaphore_post(sem);
    mirel_semaphore_post(sem);
    // wait_for polls for up to about 5 seconds; the extra 20 ms then shows that no third wait
    // passes without a third post.
    wait_for(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(passed.load(), 2) << "two posts, two waits";
    mirel_semaphore_post(sem);
    waiter.join();
    EXPECT_EQ(passed.load(), 3);
    delete_mirel_semaphore(sem);
    delete_mirel_semaphore(nullptr);
}

TEST(Atomics, OperationsUnderTheLock)
{
    int counter = 0;
    std::vector<std::thread> threads;
    // Four threads of 1000 increments each must total 4000 with none lost.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; i++)
                mirel_atomic_int_inc(&counter);
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(mirel_atomic_int_get(&counter), 4000);
    // add returns the old value 4000 and leaves 1; dec_and_test is true when the count reaches 0,
    // and false on the next step to -1.
    EXPECT_EQ(mirel_atomic_int_add(&counter, -3999), 4000);
    EXPECT_TRUE(mirel_atomic_int_dec_and_test(&counter));
    EXPECT_FALSE(mirel_atomic_int_dec_and_test(&counter));
    // The exchange succeeds and returns 1 only while the counter equals -1; then it is 5, so the
    // second attempt returns 0.
    EXPECT_EQ(mirel_atomic_int_compare_and_exchange(&counter, -1, 5), 1);
    EXPECT_EQ(mirel_atomic_int_compare_and_exchange(&counter, -1, 6), 0);
    EXPECT_EQ(counter, 5);
    void *p = nullptr;
    mirel_atomic_pointer_set(&p, &counter);
    EXPECT_EQ(mirel_atomic_pointer_get(&p), &counter);
    float f = 0;
    mirel_atomic_float_set(&f, 1.5f);
    EXPECT_EQ(mirel_atomic_float_get(&f), 1.5f);
}

// More threads than processors, so that holders get preempted inside the lock and the others
// go through every stage of waiting for it.
TEST(Atomics, CountsStayExactUnderContention)
{
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                // +2 then -1 adds a net 1 per pass, so the total is 8 × 20000 only if no update is
                // lost.
                mirel_atomic_int_add(&counter, 2);
                mirel_atomic_int_add(&counter, -1);
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(mirel_atomic_int_get(&counter), 8 * 20000);
}

TEST(Atomics, AWaiterGoesOnOnceTheHolderLetsGo)
{
    int counter = 0;
    // The main thread holds the atomic lock, so the other thread's increment must wait; peek is
    // used while the lock is held, get only after unlock.
    mirel_atomic_lock();
    std::thread waiter([&] { mirel_atomic_int_inc(&counter); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(mirel_atomic_int_peek(&counter), 0) << "the increment waits for the lock";
    mirel_atomic_unlock();
    waiter.join();
    EXPECT_EQ(mirel_atomic_int_get(&counter), 1);
}

TEST(ThreadSlots, ValuesArePerThread)
{
    static mirel_thread_slot_t slot;
    // Init sets the key to the slot's own address, and an unset value reads as 0.
    mirel_thread_slot_init(&slot);
    EXPECT_EQ(slot.key, &slot);
    EXPECT_EQ(mirel_thread_slot_get(&slot), 0);
    mirel_thread_slot_set(&slot, 42);
    EXPECT_EQ(mirel_thread_slot_get(&slot), 42);
    intptr_t seen_in_other = -1;
    // The new thread starts at 0, not 42, and its set and free touch only its own value.
    std::thread other([&] {
        seen_in_other = mirel_thread_slot_get(&slot);
        mirel_thread_slot_set(&slot, 7);
        mirel_thread_slot_free(&slot);
    });
    other.join();
    EXPECT_EQ(seen_in_other, 0);
    EXPECT_EQ(mirel_thread_slot_get(&slot), 42) << "the other thread's set and free touched its own value only";
    // After free the value reads as 0 again.
    mirel_thread_slot_free(&slot);
    EXPECT_EQ(mirel_thread_slot_get(&slot), 0);
}

TEST(Clock, MillisecondsFromFirstCall)
{
    // The first call in this process establishes the base. Other tests of this binary may
    // have called it already; when this test runs first, the result is exactly 0.
    unsigned int first = mirel_clock_msec();
    double a = mirel_clock_usec();
    // A 0 ms sleep is allowed; the 5 ms sleep must advance the microsecond clock by at least 5000.
    mirel_sleep_msec(0);
    mirel_sleep_msec(5);
    double b = mirel_clock_usec();
    EXPECT_GE(b - a, 5000.0);
    EXPECT_GE(mirel_clock_msec(), first + 5);
    // Microsecond readings are whole numbers.
    EXPECT_EQ(b, static_cast<double>(static_cast<long long>(b))) << "whole microseconds";
}

// Shared between the test and the timer callback; elapsed is filled by the timer and read only
// after the loop has ended.
struct timer_state {
    std::atomic<int> calls{0};
    int stop_after = 3;
    std::vector<unsigned int> elapsed;
};

int counting_callback(void *data, unsigned int msec)
{
    auto *s = static_cast<timer_state *>(data);
    s->elapsed.push_back(msec);
    // A nonzero return keeps the timer going: with stop_after 3, calls give 1<3, 2<3, then 3<3 is
    // false, so the third call returns 0.
    return ++s->calls < s->stop_after;
}

class Timers : public LogTest {};

TEST_F(Timers, CallbackReturningZeroStopsTheLoop)
{
    timer_state s;
    // A 10 ms period; the fourth argument 1 runs the loop on its own thread, so join is needed
    // here.
    mirel_timer_t *timer = new_mirel_timer(10, counting_callback, &s, 1, 0, 0);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(mirel_timer_join(timer), MIREL_OK);
    EXPECT_EQ(s.calls.load(), 3);
    EXPECT_EQ(log.count(MIREL_LOG_DEBUG, "Timer thread finished"), 1);
    // After the loop ends, the callback field is cleared.
    EXPECT_EQ(timer->callback, nullptr);
    // The schedule is anchored: the third call is aimed at start + 20 ms.
    ASSERT_EQ(s.elapsed.size(), 3u);
    EXPECT_LE(s.elapsed[0], s.elapsed[1]);
    EXPECT_GE(s.elapsed[2], 20u);
    delete_mirel_timer(timer);
}

TEST_F(Timers, OnTheCallersThreadWithAutoDestroy)
{
    timer_state s;
    // On the caller's thread with auto-destroy, all three calls happen before new_mirel_timer
    // returns, and it returns null.
    EXPECT_EQ(new_mirel_timer(1, counting_callback, &s, 0, 1, 0), nullptr);
    EXPECT_EQ(s.calls.load(), 3);
    EXPECT_EQ(log.count(MIREL_LOG_DEBUG, "Timer thread finished"), 1);
}

TEST_F(Timers, OnTheCallersThreadWithoutAutoDestroy)
{
    timer_state s;
    s.stop_after = 2;
    mirel_timer_t *timer = new_mirel_timer(1, counting_callback, &s, 0, 0, 0);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(s.calls.load(), 2);
    // Without auto-destroy the handle is returned, and a timer run on the caller's thread has no
    // thread handle.
    EXPECT_EQ(timer->thread, nullptr);
    delete_mirel_timer(timer);
}

TEST_F(Timers, DeleteStopsARunningTimer)
{
    timer_state s;
    // A huge stop_after means only delete can stop it; waiting for 2 calls makes sure the loop is
    // running first.
    s.stop_after = 1 << 30;
    mirel_timer_t *timer = new_mirel_timer(2, counting_callback, &s, 1, 0, 1);
    ASSERT_NE(timer, nullptr);
    while (s.calls.load() < 2)
        std::this_thread::yield();
    delete_mirel_timer(timer);
    int after = s.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // No call may happen once delete has returned.
    EXPECT_EQ(s.calls.load(), after);
    // Deleting a null timer is accepted.
    delete_mirel_timer(nullptr);
}

TEST_F(Timers, OverrunningCallbackIsFollowedAtOnce)
{
    struct state {
        int calls = 0;
        unsigned int at[3] = {};
    } s;
    mirel_timer_t *timer = new_mirel_timer(
        250,
        [](void *data, unsigned int msec) {
            auto *st = static_cast<state *>(data);
            // calls never reaches 3 here, because the third call returns 0 and ends the loop, so
            // at stays in bounds.
            st->at[st->calls] = msec;
            if (st->calls == 0)
                mirel_sleep_msec(600); // overruns two periods
            return ++st->calls < 3 ? 1 : 0;
        },
        &s, 1, 0, 0);
    ASSERT_NE(timer, nullptr);
    mirel_timer_join(timer);
    delete_mirel_timer(timer);
    // Calls 2 and 3 catch up without sleeping: both happen right after the overrun.
    // A schedule that slept a period after each call would put a full 250 ms between them.
    EXPECT_GE(s.at[1], 600u);
    EXPECT_LT(s.at[2] - s.at[1], 250u);
}

} // namespace
