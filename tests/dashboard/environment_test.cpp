// curl's global state is set up once, before any test starts a thread.
#include <gtest/gtest.h>

#include "core/curl_library.hpp"
#include "platform/log.hpp"

namespace {

class CurlEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        static_cast<void>(kestrin::core::init_curl_library());
        kestrin::log::set_stdout_enabled(false);
    }
};

[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

}  // namespace
