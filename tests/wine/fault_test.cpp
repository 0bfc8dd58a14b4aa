// Faults a program handles itself reach it as the exceptions Windows raises,
// with the faulting address and whether it read or wrote. Where 32-bit Wine
// runs through qemu-i386 this rests on the runner's trap-number preload
// (cmake/wine32-qemu/signals_preload.c): without it every fault arrives as an
// illegal instruction.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct Seen {
    DWORD code = 0;
    ULONG_PTR kind = 99;
    ULONG_PTR address = 0;
};
Seen seen;
void* page = nullptr;

// Notes the exception, then lets the instruction run again: the page becomes
// accessible, or an ud2 is stepped over.
LONG CALLBACK note(EXCEPTION_POINTERS* e) {
    const EXCEPTION_RECORD& r = *e->ExceptionRecord;
    seen.code = r.ExceptionCode;
    if (r.ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
        seen.kind = r.ExceptionInformation[0];
        seen.address = r.ExceptionInformation[1];
        DWORD old = 0;
        VirtualProtect(page, 4096, PAGE_READWRITE, &old);
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (r.ExceptionCode == EXCEPTION_ILLEGAL_INSTRUCTION) {
#if defined(_WIN64)
        e->ContextRecord->Rip += 2;
#else
        e->ContextRecord->Eip += 2;
#endif
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

class Fault : public ::testing::Test {
protected:
    void SetUp() override {
        seen = Seen{};
        page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
        ASSERT_NE(page, nullptr);
        handler_ = AddVectoredExceptionHandler(1, note);
        ASSERT_NE(handler_, nullptr);
    }
    void TearDown() override {
        RemoveVectoredExceptionHandler(handler_);
        VirtualFree(page, 0, MEM_RELEASE);
    }
    void* handler_ = nullptr;
};

TEST_F(Fault, ReadOfAnInaccessiblePageIsAnAccessViolationWithItsAddress) {
    volatile int* p = static_cast<volatile int*>(page) + 3;
    int value = *p;
    EXPECT_EQ(value, 0);
    EXPECT_EQ(seen.code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_EQ(seen.kind, 0u);  // read
    EXPECT_EQ(seen.address, reinterpret_cast<ULONG_PTR>(p));
}

TEST_F(Fault, WriteToAnInaccessiblePageIsAnAccessViolationWithItsAddress) {
    volatile int* p = static_cast<volatile int*>(page) + 5;
    *p = 7;
    EXPECT_EQ(*p, 7);
    EXPECT_EQ(seen.code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_EQ(seen.kind, 1u);  // write
    EXPECT_EQ(seen.address, reinterpret_cast<ULONG_PTR>(p));
}

TEST_F(Fault, UndefinedInstructionIsAnIllegalInstruction) {
    __asm__ volatile("ud2");
    EXPECT_EQ(seen.code, static_cast<DWORD>(EXCEPTION_ILLEGAL_INSTRUCTION));
}

}  // namespace
