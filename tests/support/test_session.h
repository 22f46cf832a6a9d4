// Every unit test runs in a session of its own (fresh_session.cpp makes it
// before the test and deletes it after); a test that wants to start again
// from nothing within itself asks for a fresh one.
#pragma once

#include "launcher/launcher.h"

namespace test_session {

// The session of the test that runs now.
inline Session *current = nullptr;

// Replaces the current session with a new one, entered.
inline Session *fresh()
{
    session_delete(current);
    current = session_new();
    return current;
}

}  // namespace test_session
