// devsim-umockdev: plugs a scenario's simulated chips into a umockdev
// testbed, runs a command that sees the testbed as its kernel (hidraw nodes,
// sysfs, udev uevents), follows the scenario's power cycles with remove and
// add uevents, and says afterwards what each chip holds.
//
//   devsim-umockdev [--usb] [--other-users] SCENARIO -- COMMAND [ARGUMENT...]
//
// SCENARIO is the text KVTAPP_SIMULATE takes. The chips are shaped as uhid
// makes them (/devices/virtual/misc/uhid/...), or with --usb as a real USB
// controller's. --other-users lets a command run as another user see the
// testbed, though not open its nodes (see TestbedOptions). After the command, one line per chip on
// standard output:
//   devsim-umockdev: chip 03b0 whole       its image went in completely
//   devsim-umockdev: chip 03b0 untouched   nothing but information queries
//   devsim-umockdev: chip 03b0 partial     anything else
// Exit code: the command's (128 + N when signal N ended it); 2 bad
// arguments; 77 umockdev is not available here.
//
// The testbed is seen only by programs under libumockdev-preload, and the
// uevents are sent from this process, so it runs itself again under the
// preload first; the command inherits it (and UMOCKDEV_DIR). An LD_PRELOAD
// already set is kept in front (under ASan, libasan must come first).
#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devsim/scenario_text.h"
#include "devsim/simulator.h"
#include "devsim/umockdev_bus.h"

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";
constexpr const char* kReexecMark = "DEVSIM_UMOCKDEV_PRELOADED";
constexpr int kSkipped = 77;

int usage() {
    std::fprintf(stderr,
                 "usage: devsim-umockdev [--usb] [--other-users] SCENARIO -- COMMAND "
                 "[ARGUMENT...]\n");
    return 2;
}

// Runs this program again under the preload; returns only on failure.
int runUnderPreload(char** argv) {
    if (std::getenv(kReexecMark)) {
        std::fprintf(stderr,
                     "devsim-umockdev: skipped: %s does not load (install the umockdev package: "
                     "scripts/bootstrap)\n",
                     kPreload);
        return kSkipped;
    }
    const char* current = std::getenv("LD_PRELOAD");
    std::string preload = current && *current ? std::string(current) + ":" + kPreload : kPreload;
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::setenv(kReexecMark, "1", 1);
    ::execv("/proc/self/exe", argv);
    std::fprintf(stderr, "devsim-umockdev: cannot run itself again: %s\n", std::strerror(errno));
    return 1;
}

// The command, in a child that dies with this process; its wait status.
int runCommand(char** command) {
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("devsim-umockdev: fork");
        return -1;
    }
    if (child == 0) {
        ::unsetenv(kReexecMark);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A node is a pty: a program of the command that opens one as its
        // controlling terminal (Wine's device host does) would die of the
        // hang-up when the node is unplugged. The command and what it starts
        // keep ignoring it.
        ::signal(SIGHUP, SIG_IGN);
        if (::getppid() != parent)
            ::_exit(127);
        ::execvp(command[0], command);
        std::fprintf(stderr, "devsim-umockdev: cannot run %s: %s\n", command[0],
                     std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    devsim::TestbedOptions options;
    for (; first < argc && argv[first][0] == '-' && std::strcmp(argv[first], "--") != 0; ++first) {
        if (std::strcmp(argv[first], "--usb") == 0)
            options.shape = devsim::NodeShape::kUsb;
        else if (std::strcmp(argv[first], "--other-users") == 0)
            options.otherUsers = true;
        else
            return usage();
    }
    if (argc - first < 3 || std::strcmp(argv[first + 1], "--") != 0)
        return usage();
    const devsim::ParsedScenario parsed = devsim::parseScenario(argv[first]);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "devsim-umockdev: %s\n", parsed.error.c_str());
        return 2;
    }
    if (!::dlopen(kPreload, RTLD_LAZY | RTLD_NOLOAD))
        return runUnderPreload(argv);

    std::string why;
    auto bus = devsim::openUmockdevBus(options, &why);
    if (!bus) {
        std::fprintf(stderr, "devsim-umockdev: skipped: %s\n", why.c_str());
        return kSkipped;
    }
    int status = -1;
    {
        devsim::Simulator simulator(*bus);
        simulator.start(parsed.scenario);
        status = runCommand(argv + first + 2);
        for (const auto& chip : simulator.chips())
            std::printf("devsim-umockdev: chip %04x %s\n", unsigned(chip->chipId()),
                        devsim::flashState(*chip));
        std::fflush(stdout);
    }
    if (status < 0)
        return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
