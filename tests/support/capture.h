// Captures what in-process code writes to standard output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

template <typename F> std::string captured_stdout(F &&write)
{
    testing::internal::CaptureStdout();
    write();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}
