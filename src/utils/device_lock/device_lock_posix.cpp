// An flock on a file everyone may open: /run/lock (sticky and world-writable
// on Debian) makes it machine-wide; without it, $XDG_RUNTIME_DIR (this user
// only), then the temporary folder. A lock file that cannot be opened as a
// regular file (a link or folder planted there, another user's unreadable
// file) refuses the lock rather than going on without one. The file holds "<program> <pid>" of the
// holder, for the message a second program prints.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "device_lock.h"
#include "logger.h"

namespace tervane::device_lock {
namespace {

const logging::Logger kLog("ui::device_lock");
constexpr char kFileName[] = "tervane-updater.lock";

bool writableFolder(const char* path) {
    return path != nullptr && *path != '\0' && access(path, W_OK | X_OK) == 0;
}

std::string lockPath() {
    std::string folder;
    if (const char* test = std::getenv("TERVANE_LOCK_DIR"); test != nullptr && *test != '\0')
        folder = test;
    else if (writableFolder("/run/lock"))
        folder = "/run/lock";
    else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); writableFolder(runtime))
        folder = runtime;
    else if (const char* tmp = std::getenv("TMPDIR"); writableFolder(tmp))
        folder = tmp;
    else
        folder = "/tmp";
    return folder + "/" + kFileName;
}

// Another user's file in a sticky folder may not be opened with O_CREAT
// (protected_regular), and may be read-only to us: flock needs neither.
int openLockFile(const std::string& path, bool& writable) {
    writable = true;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0)
            fchmod(fd, 0666);  // past the umask: any user's updater must open it
        else if (errno == EEXIST)
            fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0 && errno == EACCES) {
        writable = false;
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    return fd;
}

Holder readHolder(int fd) {
    // The holder writes its line just after taking the lock: a reader that
    // comes in between finds the file empty for a moment.
    for (int attempt = 0; attempt < 5; ++attempt) {
        char text[256] = {};
        const ssize_t size = pread(fd, text, sizeof text - 1, 0);
        if (size > 0) {
            Holder holder;
            std::istringstream line(std::string(text, static_cast<std::size_t>(size)));
            if (line >> holder.program >> holder.pid)
                return holder;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

}  // namespace

struct DeviceLock::Impl {
    std::string program;
    int fd = -1;
    bool writable = false;
    bool held = false;
    Holder holder;

    bool tryLock() {
        if (flock(fd, LOCK_EX | LOCK_NB) != 0)
            return false;
        held = true;
        if (writable) {
            const std::string line = program + " " + std::to_string(getpid()) + "\n";
            if (ftruncate(fd, 0) != 0 ||
                pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()))
                kLog.debug("Cannot note this process in the device lock file");
        }
        return true;
    }
};

DeviceLock::DeviceLock(std::string_view program) : impl_(std::make_unique<Impl>()) {
    impl_->program = program;
    const std::string path = lockPath();
    impl_->fd = openLockFile(path, impl_->writable);
    if (impl_->fd < 0) {
        const int error = errno;
        std::string why;
        if (error == ELOOP)
            why = "it is a symbolic link";
        else if (error == EISDIR)
            why = "a folder is in its place";
        else if (error == ENOENT)
            why = "its folder does not exist";
        else if (error == EACCES || error == EPERM)
            why = "this user may not open it (it belongs to another user)";
        else
            why = std::strerror(error);
        impl_->holder.problem = unusableLockMessage(path, why);
        kLog.warn(impl_->holder.problem);
        return;
    }
    struct stat info {};
    if (fstat(impl_->fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        impl_->holder.problem = unusableLockMessage(path, "it is not a regular file");
        kLog.warn(impl_->holder.problem);
        close(impl_->fd);
        impl_->fd = -1;
        return;
    }
    if (!impl_->tryLock())
        impl_->holder = readHolder(impl_->fd);
}

DeviceLock::~DeviceLock() {
    if (impl_->fd >= 0)
        close(impl_->fd);
}

bool DeviceLock::held() const {
    return impl_->held;
}

const Holder& DeviceLock::holder() const {
    return impl_->holder;
}

bool DeviceLock::waitFor(std::chrono::milliseconds bound) {
    if (impl_->fd < 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!impl_->held && !impl_->tryLock()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Only the Windows elevation relaunches the program.
void markHandOver(bool) {}

}  // namespace tervane::device_lock
