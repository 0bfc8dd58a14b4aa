// Slots 3 and 4: the image set check and the update run.
#include <algorithm>
#include <cstdio>

#include "log/log.h"
#include "manager/download.h"
#include "manager/hid_manager.h"
#include "manager/hotplug.h"
#include "manager/image.h"
#include "manager/packet_link.h"
#include "manager/platform.h"
#include "manager/timing.h"
#include "manager/trace.h"

namespace KVTAppDLL {

using namespace kvtapp::manager;

namespace {

struct Job {
    IcEntry entry;
    std::vector<std::uint8_t> image;
};

// The end of every run, on every way out: the manager's devices are given
// back (see endRun), the run flag is cleared, and the watcher probes what
// arrived meanwhile. After a failure the run's own manager waits for its
// device to come back (the user is told to reconnect), unless that device
// arrives again.
struct RunEnd {
    HidManagerClass& manager;
    bool flashing = false;  // the first job began
    bool succeeded = false;
    int current = -1;  // the job being flashed
    bool ended = false;

    void end() noexcept {
        if (ended)
            return;
        ended = true;
        try {
            manager.endRun(flashing, succeeded, current);
            // endRun queues its DISCONNECTED under the device lock; a run
            // started from inside a callback delivers it here, lock released.
            manager.deliverInsideCallback();
        } catch (...) {
            // No thread for the event: the devices are forgotten all the same.
        }
        g_updateInProgress = false;
        try {
            probeAfterRun(succeeded ? nullptr : &manager);
        } catch (...) {
            // Without memory the watcher still probes the next arrival.
        }
    }
    ~RunEnd() { end(); }
};

std::string chipName(std::size_t index, std::uint16_t chipId) {
    char text[48];
    std::snprintf(text, sizeof text, "chip %u (%04x)", unsigned(index), unsigned(chipId));
    return text;
}

// The first job: the lowest-index chip, among the first `startable`, that is
// present in update mode. A chip that finished earlier has booted its
// firmware and is not in update mode, so the run starts after it. A device
// with an earlier chip's ids that does not answer may be that chip, unwritten:
// the run does not start past it, and waits (the search's time) for it to
// answer. A device on the pairs that reports a chip id none of the jobs has
// belongs to another device: the run would take this device's shared chips
// for one that was partly updated before, so nothing is started (foreign is
// set).
FoundDevice findFirstJob(const std::vector<Job>& jobs, const std::vector<VidPid>& pairs,
                         std::size_t startable, std::uint16_t timeoutMs, bool& foreign) {
    FoundDevice start;
    std::string heldBack;
    foreign = false;
    repeatSearch(timeoutMs, [&] {
        FoundDevice lowest;
        lowest.chipIndex = startable;
        bool laterOnly = false;
        std::vector<std::pair<VidPid, std::string>> silent;
        const std::size_t seen = searchPass(pairs, [&](OwnedDevice& device, const std::string& path,
                                                       const VidPid& pair, const DeviceInfo* info) {
            if (info == nullptr) {
                silent.emplace_back(pair, path);
                return false;
            }
            const bool known = std::any_of(jobs.begin(), jobs.end(), [&](const Job& job) {
                return job.entry.chipId == info->chipId;
            });
            if (!known && !foreign) {
                foreign = true;
                char id[8];
                std::snprintf(id, sizeof id, "%04x", unsigned(info->chipId));
                heldBack = "the update-mode device " + path + " reports chip " + id +
                           ", which is not one of this device's chips: another device is in "
                           "update mode on the same ids; nothing was written";
            }
            for (std::size_t k = 0; k < jobs.size(); ++k) {
                if (jobs[k].entry.chipId != info->chipId)
                    continue;
                if (k >= startable)
                    laterOnly = true;
                else if (k < lowest.chipIndex)
                    lowest = {std::move(device), k, path};
                break;
            }
            return false;
        });
        if (foreign) {
            lowest.device.reset();
            return PassResult::kDone;
        }
        if (!lowest.device) {
            if (laterOnly && startable < jobs.size())
                heldBack = chipName(startable - 1, jobs[startable - 1].entry.chipId) +
                           ", left unfinished by the last run, is not in update mode";
            return seen > 0 ? PassResult::kAgain : PassResult::kNothingOnTheBus;
        }
        for (const auto& [pair, path] : silent) {
            for (std::size_t k = 0; k < lowest.chipIndex; ++k) {
                if (VidPid{jobs[k].entry.vendorId, jobs[k].entry.productId} == pair) {
                    heldBack = "the update-mode device " + path + " does not answer; it may be " +
                               chipName(k, jobs[k].entry.chipId) + ", which comes before " +
                               chipName(lowest.chipIndex, jobs[lowest.chipIndex].entry.chipId);
                    return PassResult::kAgain;
                }
            }
        }
        start = std::move(lowest);
        return PassResult::kDone;
    });
    if (!start.device && !heldBack.empty())
        kvtapp::log::logError("Update run: " + heldBack, true);
    return start;
}

}  // namespace

bool HidManagerClass::checkICsBinData(const unsigned char* const* images, const uint32_t* sizes) {
    try {
        kvtapp::log::logMessage(kvtapp::log::kConsoleOnly, m_logFlag, "checkICsBinData()");
        return checkImages(m_config, m_icCount, images, sizes);
    } catch (...) {
        return false;
    }
}

void HidManagerClass::reportProgress(int blocks) {
    m_currentBlocks = blocks;
    // The run refuses images without blocks, so the total is never 0 here;
    // the guard keeps a division by zero out of the event either way.
    const double percent =
        m_totalBlocks > 0 ? (m_currentBlocks + m_doneBlocks) * 100.0 / m_totalBlocks : 0.0;
    postRunEvent(HID_EVENT_UPDATE_PROGRESS, &percent, sizeof percent);
}

UpdateResult_E HidManagerClass::startUpdateDevice(const unsigned char* const* images,
                                                  const uint32_t* sizes) {
    try {
        kvtapp::log::logMessage(kvtapp::log::kConsoleOnly, m_logFlag, "startUpdateDevice()");
        if (g_updateInProgress.load())
            return UPDATE_RESULT_BUSY;
        // Through the slot, as a caller would reach it.
        if (!static_cast<HidManager*>(this)->checkICsBinData(images, sizes))
            return UPDATE_RESULT_BAD_IMAGE;
        std::vector<Job> jobs;
        std::vector<VidPid> pairs;
        for (int k = 0; k < m_icCount; ++k) {
            const IcEntry& e = m_config.icTable[k];
            jobs.push_back({e, std::vector<std::uint8_t>(images[k], images[k] + sizes[k])});
            const VidPid pair{e.vendorId, e.productId};
            if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end())
                pairs.push_back(pair);
        }
        // Every header is checked before any device is searched or sent
        // anything: a header the protocols cannot flash from the work buffer
        // refuses the whole set.
        for (const Job& job : jobs) {
            if (!flashable(readHeader(job.image.data())))
                return UPDATE_RESULT_BAD_IMAGE;
        }
        // Test and set in one step: two runs started at once on two managers
        // must not both pass.
        if (g_updateInProgress.exchange(true))
            return UPDATE_RESULT_BUSY;
        RunEnd runEnd{*this};
        // Every pause of the run lasts what it asks for, on Windows too.
        const PreciseTimerScope precisePauses;
        // A probe makes at most six device-information exchanges per device
        // (five search passes and its own query), each a write and a read
        // under the short bound; past that the run goes on rather than wait
        // for ever.
        waitForProbes(std::chrono::milliseconds(12 * timings().deviceInfoTimeoutMs.load() + 1000));

        const std::uint16_t searchMs = timings().updateSearchMs.load();
        bool foreign = false;
        FoundDevice found = findFirstJob(jobs, pairs, startableChips(), searchMs, foreign);
        if (foreign)
            return UPDATE_RESULT_WRONG_DEVICE;
        if (!found.device)
            return UPDATE_RESULT_NO_DEVICE;
        const std::size_t first = found.chipIndex;
        holdDevicesForRun();
        runEnd.flashing = true;

        m_totalBlocks = 0;
        m_doneBlocks = 0;
        m_currentBlocks = 0;
        for (std::size_t k = first; k < jobs.size(); ++k)
            m_totalBlocks += std::int32_t(layoutOf(readHeader(jobs[k].image.data())).blockCount);

        const ProgressFunction progress = [this](int blocks) { reportProgress(blocks); };
        for (std::size_t k = first; k < jobs.size(); ++k) {
            runEnd.current = int(k);
            OwnedDevice device;
            if (k == first) {
                device = std::move(found.device);
            } else {
                const std::uint16_t chipId =
                    std::uint16_t(jobs[k].image[0] | jobs[k].image[1] << 8);
                device = findUpdateDevice({{jobs[k].entry.vendorId, jobs[k].entry.productId}},
                                          {chipId}, searchMs)
                             .device;
                if (!device)
                    return UPDATE_RESULT_NO_DEVICE;
            }
            const std::vector<std::uint8_t> work =
                makeWorkBuffer(jobs[k].image.data(), std::uint32_t(jobs[k].image.size()));
            trace("Begin Update IC Index : " + std::to_string(k));
            const bool ok = updateIC(device.get(), work, k + 1 == jobs.size(), progress);
            device.reset();
            if (!ok)
                return UPDATE_RESULT_FAILED;
            m_doneBlocks += m_currentBlocks;
        }
        // Progress reports each block as it begins; the last one ends the run.
        const double complete = 100.0;
        postRunEvent(HID_EVENT_UPDATE_PROGRESS, &complete, sizeof complete);
        runEnd.succeeded = true;
        runEnd.end();
        sleepMs(timings().endOfRunPauseMs.load());
        return UPDATE_RESULT_SUCCESS;
    } catch (...) {
        // Out of memory or no thread for an event: the run cannot go on.
        return UPDATE_RESULT_FAILED;
    }
}

}  // namespace KVTAppDLL
