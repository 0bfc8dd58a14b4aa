// Manager creation, the first slots, and the order and exclusivity of event
// delivery.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "manager/event_queue.h"
#include "module/module.h"
#include "sim.h"
#include "wait.h"

using namespace mgrtest;
using tervane::test::waitFor;

namespace {

// With both ids nonzero, a later call with an equal header gets the existing manager back. Tests
// therefore pass a fresh vendor id, or they would receive a manager left by an earlier case.
HidManagerConfig controllerConfig(std::uint16_t vid, std::uint16_t pid) {
    HidManagerConfig config{};
    config.vendorId = vid;
    config.productId = pid;
    config.usage = 5;
    config.usagePage = 1;
    config.outputReportId = 2;
    config.inputReportId = 3;
    config.outputReportLength = 65;
    config.inputReportLength = 65;
    return config;
}

TEST(NewHidManager, SameHeaderGivesSameManagerWhateverTheTable) {
    HidManagerConfig a = controllerConfig(uniqueVendorId(), 0x0101);
    a.icTable[0] = {0x1234, 0x0001, 0x0376};
    HidManagerConfig b = a;
    b.icTable[0] = {0x9999, 0x0002, 0x0064};
    HidManagerConfig other = a;
    // One differing length field, 64 against 65, is enough for a separate manager, although the
    // ids are equal.
    other.inputReportLength = 64;  // still the header

    KVTHidManager* first = NewHidManager(nullptr, &Recorder::callback, &a);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(NewHidManager(nullptr, &Recorder::callback, &b), first);
    EXPECT_NE(NewHidManager(nullptr, &Recorder::callback, &other), first);
    // The first call's table stays.
    EXPECT_EQ(first->getHidDeviceInfo()->icTable[0].chipId, 0x0376);
}

TEST(NewHidManager, ManagerWhoseThreadsCannotStartIsNeverHandedOut) {
    const HidManagerConfig config = controllerConfig(uniqueVendorId(), 0x0102);
    // The pump cannot start (nothing runs on the manager), or the pump runs
    // and the initial open cannot start.
    for (int startsBeforeFailure : {0, 1}) {
        SCOPED_TRACE(startsBeforeFailure);
        // Taken before the failing call, to show that a manager whose creation fails leaves no
        // entry in the list.
        const std::size_t before = kvtapp::manager::hidManagers().size();
        // The argument is how many thread starts succeed before one fails: 0 fails the pump, 1
        // lets the pump start and fails the initial open. The call with -1 below switches the
        // failure off again and must come before anything else that needs a thread.
        kvtapp::failThreadStartForTests(startsBeforeFailure);
        EXPECT_EQ(NewHidManager(nullptr, &Recorder::callback, &config), nullptr);
        kvtapp::failThreadStartForTests(-1);
        EXPECT_EQ(kvtapp::manager::hidManagers().size(), before);
    }
    // The header is free: the next call makes a complete manager.
    auto* m = static_cast<KVTAppDLL::HidManagerClass*>(
        NewHidManager(nullptr, &Recorder::callback, &config));
    ASSERT_NE(m, nullptr);
    // The initial open finishing shows that the second thread, which failed in the last round, now
    // really runs.
    EXPECT_TRUE(waitFor([&] { return m->initialOpenDone(); }));
    EXPECT_EQ(NewHidManager(nullptr, &Recorder::callback, &config), m);
}

TEST(NewHidManager, ZeroIdsAlwaysMakeANewManagerStoredAsFFFE) {
    HidManagerConfig zero{};
    zero.icTable[0] = {0x1234, 0x0001, 0x0376};
    KVTHidManager* first = NewHidManager(nullptr, &Recorder::callback, &zero);
    KVTHidManager* second = NewHidManager(nullptr, &Recorder::callback, &zero);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    // One zero id is enough: the vendor id is nonzero here, yet the manager is new on each call
    // and both ids read back as 0xFFFE.
    HidManagerConfig onlyProductZero = controllerConfig(uniqueVendorId(), 0);
    KVTHidManager* third = NewHidManager(nullptr, &Recorder::callback, &onlyProductZero);
    EXPECT_NE(NewHidManager(nullptr, &Recorder::callback, &onlyProductZero), third);
    for (KVTHidManager* m : {first, second, third}) {
        EXPECT_EQ(m->getHidDeviceInfo()->vendorId, 0xFFFE);
        EXPECT_EQ(m->getHidDeviceInfo()->productId, 0xFFFE);
    }
    // The record lives with the manager: the same pointer every time.
    EXPECT_EQ(first->getHidDeviceInfo(), first->getHidDeviceInfo());
}

TEST(NewHidManager, IcCountCountsValidEntriesAnywhere) {
    HidManagerConfig config{};
    config.icTable[0] = {0x1111, 0x0001, 0x0010};
    config.icTable[1] = {0x1111, 0x0001, 0x0011};
    config.icTable[2] = {0x1111, 0x0000, 0x0012};  // invalid: product id 0
    config.icTable[3] = {0x1111, 0x0001, 0x0013};
    config.icTable[99] = {0x1111, 0x0001, 0x0014};
    // Rows 0, 1, 3 and 99 count and row 2 does not, which makes 4. A count that stopped at the
    // first invalid row would give 2.
    EXPECT_EQ(newManager(config)->icCount(), 4);
}

TEST(NewHidManager, ConcurrentCallsWithOneHeaderMakeOneManager) {
    const HidManagerConfig config = controllerConfig(uniqueVendorId(), 0x0202);
    // Sized up front because each thread writes through a reference to its own element; growing
    // the vector while they run would leave those references dangling. No lock is needed, as no
    // two threads share an element.
    std::vector<KVTHidManager*> got(8);
    std::vector<std::thread> threads;
    for (auto& slot : got)
        threads.emplace_back([&] { slot = NewHidManager(nullptr, &Recorder::callback, &config); });
    // The joins must come before the comparison, which reads what the threads wrote.
    for (auto& t : threads)
        t.join();
    for (KVTHidManager* m : got)
        EXPECT_EQ(m, got[0]);
}

TEST(ManagerSlots, GetHidDeviceWithoutDeviceRaisesNoDevice) {
    auto* m = newManager(chipsConfig({}));
    EXPECT_EQ(m->getHidDevice(), nullptr);
    // The null result is immediate but the event is delivered separately, so the test has to wait
    // before front() has an element to return.
    ASSERT_TRUE(Recorder::instance().waitFor(m, HID_EVENT_NO_DEVICE));
    const Event e = Recorder::instance().events(m).front();
    EXPECT_FALSE(e.hadData);
    EXPECT_EQ(e.length, 0);
}

TEST(ManagerSlots, SetNullDeviceRaisesNoDeviceTwiceAndFails) {
    auto* m = newManager(chipsConfig({}));
    EXPECT_FALSE(m->setHidDevice(nullptr));
    ASSERT_TRUE(Recorder::instance().waitFor(m, HID_EVENT_NO_DEVICE, 2));
    // The second event may arrive with others still queued. Draining the queue first gives a
    // surplus event the chance to show up, so the exact counts below mean something.
    waitFor([&] { return m->pendingEvents() == 0; });
    EXPECT_EQ(Recorder::instance().count(m, HID_EVENT_NO_DEVICE), 2);
    EXPECT_EQ(Recorder::instance().events(m).size(), 2u);
}

TEST(ManagerSlots, ProgressWithoutBlocksIsZeroNotADivisionByZero) {
    auto* m = newManager(chipsConfig({}));
    m->reportProgress(5);
    ASSERT_TRUE(Recorder::instance().waitFor(m, HID_EVENT_UPDATE_PROGRESS));
    const Event e = Recorder::instance().events(m).front();
    ASSERT_EQ(e.length, 8);
    // Starts at a value the check would refuse, so 0.0 can only come from the payload. The eight
    // bytes are copied out with memcpy because a byte vector does not hold a double object.
    double percent = -1;
    std::memcpy(&percent, e.data.data(), 8);
    EXPECT_EQ(percent, 0.0);
}

// A burst raised while the receiver is still busy with the first event: the
// raiser never waits, and the receiver gets the burst in raising order, one
// call at a time.
TEST(EventDelivery, BurstArrivesInOrderOneAtATimeWithoutBlockingTheRaiser) {
    auto* m = newManager(chipsConfig({}));
    auto* other = newManager(chipsConfig({}));
    std::atomic<bool> release{false};
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<int> seen;
    std::mutex seenMutex;
    // This queue has its own receiver, which the test can hold up. fetch_add returns the count
    // before the call, so anything but 0 means another delivery is still inside.
    kvtapp::manager::EventQueue queue([&](int, void* data, int) {
        if (inside.fetch_add(1) != 0)
            overlap = true;
        // Holds the first delivery until release is set; later ones pass straight through. The
        // five-second bound keeps a failing run from hanging forever.
        waitFor([&] { return release.load(); }, std::chrono::seconds(5));
        int value;
        std::memcpy(&value, data, sizeof value);
        {
            std::lock_guard lock(seenMutex);
            seen.push_back(value);
        }
        inside.fetch_sub(1);
    });
    constexpr int kBurst = 300;
    for (int i = 0; i < kBurst; ++i) {
        // The address is that of the loop variable, which has moved on by the time of delivery.
        // The expected sequence 0 to 299 comes out only if post copies the bytes before it
        // returns.
        queue.post(HID_EVENT_UPDATE_PROGRESS, &i, sizeof i);
        // Two managers raising at the same time share the callback lock.
        const double percent = i;
        m->postDeviceEvent(HID_EVENT_UPDATE_PROGRESS, &percent, sizeof percent);
        other->postDeviceEvent(HID_EVENT_UPDATE_PROGRESS, &percent, sizeof percent);
    }
    // Every post returned while the first delivery was still held.
    EXPECT_GE(queue.pending(), std::size_t(kBurst - 1));
    // Must follow the pending check. Of 300 posts at most one can be in the receiver's hands by
    // then, hence the lower bound of 299.
    release = true;
    ASSERT_TRUE(waitFor([&] { return queue.pending() == 0; }));
    EXPECT_FALSE(overlap.load());
    std::vector<int> expected(kBurst);
    for (int i = 0; i < kBurst; ++i)
        expected[i] = i;
    EXPECT_EQ(seen, expected);

    for (KVTHidManager* mgr :
         {static_cast<KVTHidManager*>(m), static_cast<KVTHidManager*>(other)}) {
        // Waiting for the full burst also makes the indexing below valid, since events holds at
        // least kBurst entries afterwards.
        ASSERT_TRUE(Recorder::instance().waitFor(mgr, HID_EVENT_UPDATE_PROGRESS, kBurst));
        const auto events = Recorder::instance().events(mgr);
        for (int i = 0; i < kBurst; ++i) {
            double percent;
            std::memcpy(&percent, events[i].data.data(), 8);
            ASSERT_EQ(percent, double(i)) << "event " << i;
        }
    }
    // The flag covers all managers together, so it shows that m and other were never inside the
    // callback at once. It is not cleared between cases: an overlap in an earlier case of the same
    // process fails this check too.
    EXPECT_FALSE(Recorder::instance().sawOverlap());
}

}  // namespace
