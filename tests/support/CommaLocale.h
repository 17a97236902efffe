#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

namespace portico::testing {

// The locale the number and date tests run under: German writes "1,5" for one and a half and
// names December "Dez", as GTK makes the process's locale when the user's is German.
// scripts/setup makes it available.
inline constexpr const char* kCommaLocale = "de_DE.UTF-8";

// Sets the whole process's locale (every category) to kCommaLocale, as the application's process
// is after GTK started, and restores the previous locale when destroyed. enter() fails the test
// on a machine without that locale: a number test that quietly ran under "C" would prove nothing.
// Not thread-safe (the locale is process-wide): the test enters it before it starts other threads.
//   portico::testing::CommaLocale comma;
//   ASSERT_NO_FATAL_FAILURE(comma.enter());
class CommaLocale {
 public:
  CommaLocale() = default;
  ~CommaLocale() {
    if (previous_) std::setlocale(LC_ALL, previous_->c_str());
  }
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

  void enter() {
    if (!previous_) previous_ = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, kCommaLocale), nullptr)
        << "The locale " << kCommaLocale << " is missing; scripts/setup generates it.";
    char text[16];
    std::snprintf(text, sizeof text, "%g", 1.5);
    ASSERT_STREQ(text, "1,5") << "The locale " << kCommaLocale << " writes no decimal comma.";
    std::tm december{};
    december.tm_mon = 11;
    december.tm_wday = 2;
    std::strftime(text, sizeof text, "%a %b", &december);
    ASSERT_STREQ(text, "Di Dez") << "The locale " << kCommaLocale << " names no German dates.";
  }

 private:
  std::optional<std::string> previous_;
};

// A fixture whose tests run under the comma locale.
class CommaLocaleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(locale_.enter()); }

 private:
  CommaLocale locale_;
};

}  // namespace portico::testing
