#pragma once
// A test suite whose cases share one PulseAudio server with null sinks; each
// case skips itself, with the reason, when the server could not start. A
// fixture of its own (a camera, a thread round) comes in as the base.

#include "tests/peers/PulseServer.h"

#include <gtest/gtest.h>

#include <QString>

#include <memory>

namespace zk::test {

template <typename Base = ::testing::Test> class PulseServerSuiteOf : public Base {
protected:
    static void SetUpTestSuite()
    {
        s_pulse = std::make_unique<PulseServer>();
        if (!s_pulse->start()) {
            s_error = s_pulse->error();
            s_pulse.reset();
        }
    }
    static void TearDownTestSuite() { s_pulse.reset(); }
    void SetUp() override
    {
        Base::SetUp();
        if (!s_pulse)
            GTEST_SKIP() << s_error.toStdString();
    }

    static inline std::unique_ptr<PulseServer> s_pulse;
    static inline QString s_error;
};

using PulseServerSuite = PulseServerSuiteOf<>;

} // namespace zk::test
