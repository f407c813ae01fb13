// Precompiled header of the test suites and their fixtures: the program's own (core/pch.h), the test framework
// and the standard headers most suites include.
#pragma once
#include "core/pch.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
