// The console library's record for tests outside the library's own: every
// call of the library works on the current record (tallow), so a test
// program makes one current before its first test, either a fresh one for
// each test or one for the whole program.
#pragma once

#include <gtest/gtest.h>

#include "glk/library.h"

namespace test_library {

// Replaces the current library with a fresh one, as a test that changes the
// library's settings or objects starts from.
inline GlkLibrary *fresh()
{
    glk_library_delete(tallow);
    tallow = glk_library_new();
    return tallow;
}

// A fresh library around every test: made before the fixture, freed after it.
class EachTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override { fresh(); }
    void OnTestEnd(const ::testing::TestInfo &) override { glk_library_delete(tallow); }
};

// One library for the whole program, made before the global environments are
// set up (they may open objects in it) and freed after they are torn down.
class WholeProgram : public ::testing::EmptyTestEventListener {
    void OnTestProgramStart(const ::testing::UnitTest &) override { fresh(); }
    void OnTestProgramEnd(const ::testing::UnitTest &) override { glk_library_delete(tallow); }
};

// Install the listener once for the program, whichever test file asks
// first; a test file asks by initialising a variable with the answer.
inline bool install(::testing::TestEventListener *listener)
{
    ::testing::UnitTest::GetInstance()->listeners().Append(listener);
    return true;
}
inline bool each_test()
{
    static const bool installed = install(new EachTest);
    return installed;
}
inline bool whole_program()
{
    static const bool installed = install(new WholeProgram);
    return installed;
}

}  // namespace test_library
