#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>

#include "tests/support/app.h"

namespace botshelf::tests {

// One App shared by the tests of a suite. Derived may define `static App::Options Options()`
// and `static void Seed(App&)`. A suite whose App could not start fails every test with the
// reason, instead of the silent skip that a failing SetUpTestSuite gets from gtest.
template <class Derived>
class AppSuite : public ::testing::Test {
 public:
  static App::Options Options() { return {}; }
  static void Seed(App&) {}

 protected:
  static void SetUpTestSuite() {
    try {
      app_ = std::make_unique<App>(Derived::Options());
      Derived::Seed(*app_);
    } catch (const std::exception& e) {
      app_.reset();
      error_ = e.what();
    }
  }
  static void TearDownTestSuite() { app_.reset(); }
  void SetUp() override {
    if (!app_) FAIL() << "the server could not start: " << error_;
  }

  static App& app() { return *app_; }

 private:
  inline static std::unique_ptr<App> app_;
  inline static std::string error_;
};

}  // namespace botshelf::tests
