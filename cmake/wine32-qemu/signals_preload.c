/*
 * Preloaded into 32-bit Wine's loader when it runs under qemu-i386 (user mode).
 * It mends two things about signals there.
 *
 * The trap number. qemu leaves the trap number in the signal context it
 * builds for the guest at -1. Wine's i386 fault handlers choose the Windows
 * exception from that number, so every access violation would become an
 * illegal instruction ("Got unexpected trap -1") and a program's own handlers
 * would never see the fault they expect. This wraps sigaction for the fault
 * signals: the handler Wine installs is called through a trampoline that
 * first fills the trap number from the signal and its si_code, as the kernel
 * would have. A context whose trap number is already set is left alone.
 *
 * The threads a process leaves behind. When a Windows process ends
 * (ExitProcess), wineserver stops its other threads with SIGQUIT, and Wine's
 * handler takes each one out on its own (abort_thread: close its pipes, then
 * pthread_exit, which unwinds through the signal frame). Under qemu that
 * teardown sometimes faults (unwinding onto a stale frame, libc finding its
 * thread pointer null), and a fault there, with SIGSEGV blocked, kills the
 * whole process with SIGSEGV instead of the exit code it was ending with: a
 * few runs in a hundred of a program that ends with a dozen threads alive,
 * more on a busy machine, never natively. So a thread that gets SIGQUIT is
 * parked instead: every signal blocked, asleep in pause() until the process
 * ends. For Windows it is gone all the same (wineserver already counts it
 * dead and no code of the program runs on it again); the process's last
 * thread then ends it with exit_group as before. Only a thread stopped alone
 * (TerminateThread) while others live on differs: it stays asleep and Wine's
 * count of live threads does not drop, which matters only to a program that
 * then ends by letting its last thread return.
 *
 * A thread already on its way out is left to finish. Every way out
 * (exit_thread, abort_thread, exit_process) starts by blocking the server's
 * signals with pthread_sigmask(SIG_BLOCK, <those signals>, NULL), which
 * nothing else does once Wine has its SIGQUIT handler (its talks with the
 * server keep the old mask to restore it). This adds SIGQUIT to that call:
 * a thread whose function returned just as the process ends completes its
 * own exit rather than being parked halfway through it, perhaps holding a
 * lock the exiting thread needs next. The signal handler itself has nothing
 * to tell such a thread by: it runs before Wine restores the thread's %gs,
 * so thread-local storage and libc are out of reach there.
 *
 * Built freestanding (gcc -m32 -nostdlib -ffreestanding -fPIC -shared): no
 * 32-bit libc headers are needed, so the layouts below are glibc's i386 ones.
 * The real sigaction, pthread_sigmask and dlsym come from the libc the loader
 * already has.
 */

typedef void (*info_handler)(int, void*, void*);

/* glibc's i386 struct sigaction: handler, 1024-bit mask, flags, restorer. */
struct i386_sigaction {
    info_handler handler;
    unsigned long mask[32];
    int flags;
    void (*restorer)(void);
};

enum {
    SIG_HUP = 1,
    SIG_INT = 2,
    SIG_QUIT = 3,
    SIG_ILL = 4,
    SIG_TRAP = 5,
    SIG_BUS = 7,
    SIG_FPE = 8,
    SIG_USR1 = 10,
    SIG_SEGV = 11,
    SIG_USR2 = 12,
    SIG_ALRM = 14,
    SIG_CHLD = 17,
    SIG_IO = 29,
    SIGNAL_LIMIT = 65,
    SIG_BLOCK_HOW = 0,
    SA_SIGINFO_FLAG = 4,
    SI_KERNEL_CODE = 0x80,
    /* ucontext_t: uc_flags, uc_link, uc_stack (3 words), then gregs[19];
       REG_TRAPNO is gregs[12]. */
    TRAPNO_WORD = 5 + 12,
    SIGINFO_CODE_WORD = 2,
    NR_PAUSE = 29,
    NR_RT_SIGPROCMASK = 175,
};

#define SIGNAL_BIT(sig) (1ul << ((sig)-1))

/* The signals Wine blocks around its talks with wineserver and on every way
   out of a thread or the process (its server_block_set). */
#define SERVER_SIGNALS                                                                         \
    (SIGNAL_BIT(SIG_HUP) | SIGNAL_BIT(SIG_INT) | SIGNAL_BIT(SIG_USR1) | SIGNAL_BIT(SIG_USR2) | \
     SIGNAL_BIT(SIG_ALRM) | SIGNAL_BIT(SIG_CHLD) | SIGNAL_BIT(SIG_IO))

/* x86 exception vectors, as the kernel reports them. */
enum {
    TRAP_DIVIDE = 0,
    TRAP_DEBUG = 1,
    TRAP_BREAKPOINT = 3,
    TRAP_OVERFLOW = 4,
    TRAP_INVALID_OPCODE = 6,
    TRAP_GENERAL_PROTECTION = 13,
    TRAP_PAGE_FAULT = 14,
    TRAP_X87 = 16,
    TRAP_ALIGNMENT = 17,
};

#define RTLD_NEXT_HANDLE ((void*)-1l)
void* dlsym(void* handle, const char* name);

typedef int (*sigaction_fn)(int, const struct i386_sigaction*, struct i386_sigaction*);
typedef int (*sigmask_fn)(int, const unsigned long*, unsigned long*);

static info_handler wrapped[SIGNAL_LIMIT];

/* Set once Wine has a SIGQUIT handler: before that, at process start, the
   main thread blocks the server's signals the same way without leaving. */
static volatile int quit_handled;

static int is_fault_signal(int sig) {
    return sig == SIG_SEGV || sig == SIG_BUS || sig == SIG_ILL || sig == SIG_FPE || sig == SIG_TRAP;
}

/* What the kernel's trap handlers put there for a fault it raised itself
   (si_code > 0); -1 for a signal another process sent. */
static int trap_for(int sig, int code) {
    if (code <= 0) {
        return -1;
    }
    switch (sig) {
        case SIG_SEGV:
            /* Page faults carry SEGV_MAPERR or SEGV_ACCERR; a general protection
               fault (privileged instruction, bad segment) carries SI_KERNEL. */
            return code == SI_KERNEL_CODE ? TRAP_GENERAL_PROTECTION : TRAP_PAGE_FAULT;
        case SIG_BUS:
            return code == 1 /* BUS_ADRALN */ ? TRAP_ALIGNMENT : TRAP_PAGE_FAULT;
        case SIG_ILL:
            return TRAP_INVALID_OPCODE;
        case SIG_FPE:
            if (code == 1 /* FPE_INTDIV */) {
                return TRAP_DIVIDE;
            }
            return code == 2 /* FPE_INTOVF */ ? TRAP_OVERFLOW : TRAP_X87;
        case SIG_TRAP:
            return code == 2 /* TRAP_TRACE */ ? TRAP_DEBUG : TRAP_BREAKPOINT;
    }
    return -1;
}

static void fault_trampoline(int sig, void* info, void* context) {
    int* trapno = (int*)context + TRAPNO_WORD;
    if (*trapno == -1) {
        *trapno = trap_for(sig, ((int*)info)[SIGINFO_CODE_WORD]);
    }
    wrapped[sig](sig, info, context);
}

/* A raw system call: libc would read %gs, which Wine has not restored when
   the signal arrives. */
static long syscall4(long number, long a, long b, long c, long d) {
    long result;
    __asm__ volatile("push %%ebx\n\tmov %2, %%ebx\n\tint $0x80\n\tpop %%ebx"
                     : "=a"(result)
                     : "0"(number), "r"(a), "c"(b), "d"(c), "S"(d)
                     : "memory");
    return result;
}

/* Stops the thread for good: every signal blocked, asleep until the process
   ends. */
static void park(void) {
    const unsigned long all[2] = {~0ul, ~0ul};
    syscall4(NR_RT_SIGPROCMASK, SIG_BLOCK_HOW, (long)all, 0, sizeof all);
    for (;;) {
        syscall4(NR_PAUSE, 0, 0, 0, 0);
    }
}

static void quit_trampoline(int sig, void* info, void* context) {
    (void)sig;
    (void)info;
    (void)context;
    park();
}

static int wraps(const struct i386_sigaction* act) {
    /* SIG_DFL is 0 and SIG_IGN 1; only SA_SIGINFO handlers see a context. */
    return (act->flags & SA_SIGINFO_FLAG) && (unsigned long)act->handler > 1;
}

/* Installs act with its handler replaced by the trampoline given. */
static int install_through(sigaction_fn real, int sig, const struct i386_sigaction* act,
                           info_handler trampoline, struct i386_sigaction* old) {
    /* Field by field: a struct copy could become a call to memcpy. */
    struct i386_sigaction through;
    through.handler = trampoline;
    for (int i = 0; i < 32; ++i) {
        through.mask[i] = act->mask[i];
    }
    through.flags = act->flags;
    through.restorer = act->restorer;
    return real(sig, &through, old);
}

int sigaction(int sig, const struct i386_sigaction* act, struct i386_sigaction* old) {
    static sigaction_fn real;
    if (!real) {
        real = (sigaction_fn)dlsym(RTLD_NEXT_HANDLE, "sigaction");
    }
    if (sig == SIG_QUIT && act && wraps(act)) {
        int result = install_through(real, sig, act, quit_trampoline, old);
        if (result == 0) {
            quit_handled = 1;
        }
        return result;
    }
    if (sig <= 0 || sig >= SIGNAL_LIMIT || !is_fault_signal(sig)) {
        return real(sig, act, old);
    }
    info_handler previous = wrapped[sig];
    int result;
    if (act && wraps(act)) {
        wrapped[sig] = act->handler;
        result = install_through(real, sig, act, fault_trampoline, old);
        if (result != 0) {
            wrapped[sig] = previous;
        }
    } else {
        result = real(sig, act, old);
    }
    /* The caller sees the handler it installed, never the trampoline. */
    if (result == 0 && old && old->handler == fault_trampoline) {
        old->handler = previous;
    }
    return result;
}

int pthread_sigmask(int how, const unsigned long* set, unsigned long* old) {
    static sigmask_fn real;
    if (!real) {
        real = (sigmask_fn)dlsym(RTLD_NEXT_HANDLE, "pthread_sigmask");
    }
    if (how == SIG_BLOCK_HOW && set && !old && set[0] == SERVER_SIGNALS && set[1] == 0 &&
        quit_handled) {
        unsigned long leaving[32];
        for (int i = 0; i < 32; ++i) {
            leaving[i] = set[i];
        }
        leaving[0] |= SIGNAL_BIT(SIG_QUIT);
        return real(how, leaving, old);
    }
    return real(how, set, old);
}
