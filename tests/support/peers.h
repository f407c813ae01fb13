// Tests that need a program of the machine (a peer) skip themselves without it, except under CI (the CI
// variable set): there scripts/setup installs every peer, so a missing one fails the test instead.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>

#define KORVANTH_SKIP_WITHOUT_PEER(why)                                           \
  do {                                                                            \
    if (std::getenv("CI") != nullptr) GTEST_FAIL() << "missing under CI: " << why; \
    GTEST_SKIP() << why;                                                          \
  } while (0)
