/*
 * Preloaded into 32-bit Wine's loader when it runs under qemu-i386 (user mode).
 *
 * qemu leaves the trap number in the signal context it builds for the guest at
 * -1. Wine's i386 fault handlers choose the Windows exception from that number,
 * so every access violation would become an illegal instruction ("Got
 * unexpected trap -1") and a program's own handlers would never see the fault
 * they expect. This wraps sigaction for the fault signals: the handler Wine
 * installs is called through a trampoline that first fills the trap number from
 * the signal and its si_code, as the kernel would have. A context whose trap
 * number is already set is left alone.
 *
 * Built freestanding (gcc -m32 -nostdlib -ffreestanding -fPIC -shared): no
 * 32-bit libc headers are needed, so the layouts below are glibc's i386 ones.
 * The real sigaction and dlsym come from the libc the loader already has.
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
    SIG_ILL = 4,
    SIG_TRAP = 5,
    SIG_BUS = 7,
    SIG_FPE = 8,
    SIG_SEGV = 11,
    SIGNAL_LIMIT = 65,
    SA_SIGINFO_FLAG = 4,
    SI_KERNEL_CODE = 0x80,
    /* ucontext_t: uc_flags, uc_link, uc_stack (3 words), then gregs[19];
       REG_TRAPNO is gregs[12]. */
    TRAPNO_WORD = 5 + 12,
    SIGINFO_CODE_WORD = 2,
};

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

static info_handler wrapped[SIGNAL_LIMIT];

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

static void trampoline(int sig, void* info, void* context) {
    int* trapno = (int*)context + TRAPNO_WORD;
    if (*trapno == -1) {
        *trapno = trap_for(sig, ((int*)info)[SIGINFO_CODE_WORD]);
    }
    wrapped[sig](sig, info, context);
}

static int wraps(const struct i386_sigaction* act) {
    /* SIG_DFL is 0 and SIG_IGN 1; only SA_SIGINFO handlers see a context. */
    return (act->flags & SA_SIGINFO_FLAG) && (unsigned long)act->handler > 1;
}

int sigaction(int sig, const struct i386_sigaction* act, struct i386_sigaction* old) {
    static sigaction_fn real;
    if (!real) {
        real = (sigaction_fn)dlsym(RTLD_NEXT_HANDLE, "sigaction");
    }
    if (sig <= 0 || sig >= SIGNAL_LIMIT || !is_fault_signal(sig)) {
        return real(sig, act, old);
    }
    info_handler previous = wrapped[sig];
    int result;
    if (act && wraps(act)) {
        /* Field by field: a struct copy could become a call to memcpy. */
        struct i386_sigaction through;
        through.handler = trampoline;
        for (int i = 0; i < 32; ++i) {
            through.mask[i] = act->mask[i];
        }
        through.flags = act->flags;
        through.restorer = act->restorer;
        wrapped[sig] = act->handler;
        result = real(sig, &through, old);
        if (result != 0) {
            wrapped[sig] = previous;
        }
    } else {
        result = real(sig, act, old);
    }
    /* The caller sees the handler it installed, never the trampoline. */
    if (result == 0 && old && old->handler == trampoline) {
        old->handler = previous;
    }
    return result;
}
