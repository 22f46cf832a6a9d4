// Every unit test runs in a session of its own: made before the test starts
// and deleted when it ends, so that no test sees what another left behind.
#include <gtest/gtest.h>

#include "test_session.h"

namespace {

class FreshSession : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override { ASSERT_NE(test_session::fresh(), nullptr); }
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        session_delete(test_session::current);
        test_session::current = nullptr;
    }
};

const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshSession);
    return true;
}();

}  // namespace
