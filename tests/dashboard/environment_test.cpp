// curl's global state is set up once, before any test starts a thread.
#include <gtest/gtest.h>

#include "dashboard/transport.hpp"
#include "platform/log.hpp"

namespace {

class CurlEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        kestrin::dashboard::global_init();
        kestrin::log::set_stdout_enabled(false);
    }
};

[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

}  // namespace
