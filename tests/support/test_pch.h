// What every test program's precompiled header holds (see tervane_test_pch in
// cmake/TervaneTesting.cmake): GoogleTest and the standard headers most tests
// include.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
