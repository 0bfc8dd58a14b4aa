// The program the test programs' precompiled header is made for (see
// tervane_test_pch in cmake/TervaneTesting.cmake). It is never run.
int main() {
    return 0;
}
