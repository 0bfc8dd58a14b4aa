// A named mutex in the Global namespace, which any user may create a mutex
// in, so the lock is machine-wide; where that is refused, the session's own
// (Local) namespace. The holder's program name and process id, and whether it
// is handing the lock over, sit in a small named memory block of the
// session beside it.
#include <windows.h>

#include <sddl.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "device_lock.h"
#include "logger.h"

namespace tervane::device_lock {
namespace {

const logging::Logger kLog("ui::device_lock");

struct HolderRecord {
    DWORD pid;
    LONG handingOver;
    char program[64];
};

std::wstring baseName() {
    std::wstring name = L"TervaneUpdater.Devices";
    if (const char* test = std::getenv("TERVANE_LOCK_DIR"); test != nullptr && *test != '\0') {
        unsigned long hash = 5381;
        for (const char* c = test; *c != '\0'; ++c)
            hash = hash * 33 + static_cast<unsigned char>(*c);
        name += L"." + std::to_wstring(hash);
    }
    return name;
}

// Open to every user: an elevated window and an unelevated second copy (or
// another user's) must both be able to open the mutex to find it taken.
struct OpenToAll {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    OpenToAll() {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(
                L"D:(A;;GA;;;WD)S:(ML;;NW;;;LW)", SDDL_REVISION_1, &descriptor, nullptr))
            attributes.lpSecurityDescriptor = descriptor;
    }
    ~OpenToAll() {
        if (attributes.lpSecurityDescriptor != nullptr)
            LocalFree(attributes.lpSecurityDescriptor);
    }
};

HolderRecord* g_record = nullptr;  // this process's, while it holds the lock

}  // namespace

// A test's lock (TERVANE_LOCK_DIR) gets names of its own.
std::wstring lockObjectName() {
    return baseName();
}

struct DeviceLock::Impl {
    std::string program;
    HANDLE mutex = nullptr;
    HANDLE recordMapping = nullptr;
    bool held = false;
    Holder holder;

    void noteHolder() {
        OpenToAll access;
        const std::wstring name = L"Local\\" + baseName() + L".Holder";
        recordMapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &access.attributes, PAGE_READWRITE,
                                           0, sizeof(HolderRecord), name.c_str());
        if (recordMapping == nullptr)
            return;
        auto* record = static_cast<HolderRecord*>(
            MapViewOfFile(recordMapping, FILE_MAP_WRITE, 0, 0, sizeof(HolderRecord)));
        if (record == nullptr)
            return;
        record->pid = GetCurrentProcessId();
        record->handingOver = 0;
        std::strncpy(record->program, program.c_str(), sizeof record->program - 1);
        record->program[sizeof record->program - 1] = '\0';
        g_record = record;
    }

    void readHolder() {
        const std::wstring name = L"Local\\" + baseName() + L".Holder";
        const HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
        if (mapping == nullptr)
            return;
        const auto* record = static_cast<const HolderRecord*>(
            MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(HolderRecord)));
        if (record != nullptr) {
            char program[sizeof record->program + 1] = {};
            std::memcpy(program, record->program, sizeof record->program);
            holder.program = program;
            holder.pid = static_cast<long>(record->pid);
            holder.handingOver = record->handingOver != 0;
            UnmapViewOfFile(record);
        }
        CloseHandle(mapping);
    }

    // A mutex whose holder died comes back abandoned: it is ours all the same.
    bool take(DWORD milliseconds) {
        if (mutex == nullptr)
            return false;
        const DWORD result = WaitForSingleObject(mutex, milliseconds);
        if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED)
            return false;
        held = true;
        noteHolder();
        return true;
    }
};

DeviceLock::DeviceLock(std::string_view program) : impl_(std::make_unique<Impl>()) {
    impl_->program = program;
    OpenToAll access;
    std::wstring name;
    for (const wchar_t* space : {L"Global\\", L"Local\\"}) {
        name = space + baseName();
        impl_->mutex = CreateMutexW(&access.attributes, FALSE, name.c_str());
        if (impl_->mutex != nullptr || GetLastError() != ERROR_ACCESS_DENIED)
            break;
    }
    if (impl_->mutex == nullptr) {
        // Another user's object under the name (of another kind, or closed
        // to us) would otherwise switch the lock off. The name is the one
        // last tried.
        const DWORD error = GetLastError();
        std::string named;
        for (const wchar_t c : name)
            named += c < 0x80 ? char(c) : '?';
        impl_->holder.problem = unusableLockMessage(
            named, "the mutex cannot be made (error " + std::to_string(error) + ")");
        kLog.warn(impl_->holder.problem);
        return;
    }
    if (!impl_->take(0))
        impl_->readHolder();
}

DeviceLock::~DeviceLock() {
    if (impl_->held && impl_->mutex != nullptr)
        ReleaseMutex(impl_->mutex);
    if (impl_->mutex != nullptr)
        CloseHandle(impl_->mutex);
    if (g_record != nullptr && impl_->recordMapping != nullptr) {
        UnmapViewOfFile(g_record);
        g_record = nullptr;
    }
    if (impl_->recordMapping != nullptr)
        CloseHandle(impl_->recordMapping);
}

bool DeviceLock::held() const {
    return impl_->held;
}

const Holder& DeviceLock::holder() const {
    return impl_->holder;
}

bool DeviceLock::waitFor(std::chrono::milliseconds bound) {
    return impl_->held || impl_->take(static_cast<DWORD>(bound.count()));
}

void markHandOver(bool handingOver) {
    if (g_record != nullptr)
        InterlockedExchange(&g_record->handingOver, handingOver ? 1 : 0);
}

}  // namespace tervane::device_lock
