// Slots 3 and 4: the image set check and the update run.
#include <algorithm>

#include "log/log.h"
#include "manager/download.h"
#include "manager/hid_manager.h"
#include "manager/image.h"
#include "manager/packet_link.h"
#include "manager/timing.h"
#include "manager/trace.h"

namespace KVTAppDLL {

using namespace kvtapp::manager;

namespace {

struct Job {
    IcEntry entry;
    std::vector<std::uint8_t> image;
};

// Clears the run flag on every way out of the run.
struct RunFlag {
    ~RunFlag() { g_updateInProgress = false; }
};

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
    postDeviceEvent(HID_EVENT_UPDATE_PROGRESS, &percent, sizeof percent);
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
        std::vector<std::uint16_t> chipIds;
        std::vector<VidPid> pairs;
        for (int k = 0; k < m_icCount; ++k) {
            const IcEntry& e = m_config.icTable[k];
            jobs.push_back({e, std::vector<std::uint8_t>(images[k], images[k] + sizes[k])});
            chipIds.push_back(e.chipId);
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
        RunFlag runFlag;
        // A probe makes at most six device-information exchanges per device
        // (five search passes and its own query), each a write and a read
        // under the short bound; past that the run goes on rather than wait
        // for ever.
        waitForProbes(std::chrono::milliseconds(12 * timings().deviceInfoTimeoutMs.load() + 1000));

        const std::uint16_t searchMs = timings().updateSearchMs.load();
        FoundDevice found = findUpdateDevice(pairs, chipIds, searchMs);
        if (!found.device)
            return UPDATE_RESULT_NO_DEVICE;
        const std::size_t first = found.chipIndex;

        m_totalBlocks = 0;
        m_doneBlocks = 0;
        m_currentBlocks = 0;
        for (std::size_t k = first; k < jobs.size(); ++k)
            m_totalBlocks += std::int32_t(layoutOf(readHeader(jobs[k].image.data())).blockCount);

        const ProgressFunction progress = [this](int blocks) { reportProgress(blocks); };
        for (std::size_t k = first; k < jobs.size(); ++k) {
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
            if (!ok) {
                g_updateInProgress = false;
                forgetHidDevice();
                postDeviceEvent(HID_EVENT_DISCONNECTED, nullptr, 0);
                return UPDATE_RESULT_FAILED;
            }
            m_doneBlocks += m_currentBlocks;
        }
        g_updateInProgress = false;
        forgetHidDevice();
        postDeviceEvent(HID_EVENT_DISCONNECTED, nullptr, 0);
        sleepMs(timings().endOfRunPauseMs.load());
        return UPDATE_RESULT_SUCCESS;
    } catch (...) {
        // Out of memory or no thread for an event: the run cannot go on.
        return UPDATE_RESULT_FAILED;
    }
}

}  // namespace KVTAppDLL
