// The test suites whose tests each run in a copy of the test program of their own.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"

namespace portico::testing {
namespace {

// How long one test may run in its copy: the longest a module's tests run together.
constexpr std::chrono::seconds kCopyLimit{280};

// Built on first use, so a suite registered while other globals are still being set up finds the
// set ready.
std::set<std::string>& ownProcessSuites() {
  static std::set<std::string> suites;
  return suites;
}

// GoogleTest's pattern match: '*' any text, '?' one character.
bool matchesPattern(std::string_view pattern, std::string_view name) {
  // Greedy match with one point to go back to: star is the last '*' seen, resume the first
  // character it does not cover. On a mismatch that '*' takes one character more and the rest is
  // tried again. "A*c" on "Abcc": '*' covers "b", then 'c' matches with one character left over,
  // so '*' grows to "bc" and the last 'c' matches.
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool matchesAny(std::string_view patterns, std::string_view name) {
  while (true) {
    const size_t colon = patterns.find(':');
    if (matchesPattern(patterns.substr(0, colon), name)) return true;
    if (colon == std::string_view::npos) return false;
    patterns.remove_prefix(colon + 1);
  }
}

// Whether GoogleTest's filter "positive-negative" selects `name`.
bool filterSelects(std::string_view filter, std::string_view name) {
  // With nothing before the '-', as in "-Slow.*", every name is selected that the negative part
  // does not match.
  const size_t dash = filter.find('-');
  std::string_view positive = filter.substr(0, dash);
  if (positive.empty()) positive = "*";
  if (!matchesAny(positive, name)) return false;
  return dash == std::string_view::npos || !matchesAny(filter.substr(dash + 1), name);
}

bool isOwnProcessSuite(std::string_view suite) {
  for (const std::string& own : ownProcessSuites()) {
    // A parameterized suite is listed as "Instance/Suite", so a registered "Suite" also covers its
    // instances.
    if (suite == own || (suite.size() > own.size() && suite.ends_with("/" + own))) return true;
  }
  return false;
}

// A variable that is set but empty counts as unset, and text that is no number gives 0.
int environmentNumber(const char* name, int otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoi(value) : otherwise;
}

}  // namespace

bool runEachTestInItsOwnProcess(const char* suite) {
  ownProcessSuites().insert(suite);
  return true;
}

int runAllTests() {
  // A copy must take this way out: its one test belongs to a registered suite, so it would start
  // copies of itself without end.
  if (ownProcessSuites().empty() || inOwnTestProcess() || GTEST_FLAG_GET(list_tests)) {
    return RUN_ALL_TESTS();
  }
  const std::string filter = GTEST_FLAG_GET(filter);
  // The copies' tests are shared out among the shards as GoogleTest shares out the others: each
  // runs in exactly one shard.
  const int shards = std::max(1, environmentNumber("GTEST_TOTAL_SHARDS", 1));
  const int shard = environmentNumber("GTEST_SHARD_INDEX", 0);
  std::vector<std::string> own;
  int selected = 0;
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    if (!isOwnProcessSuite(suite.name())) continue;
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const ::testing::TestInfo& test = *suite.GetTestInfo(j);
      const std::string name = std::string(suite.name()) + "." + test.name();
      const bool disabled = std::string_view(suite.name()).starts_with("DISABLED_") ||
                            std::string_view(test.name()).starts_with("DISABLED_");
      if ((disabled && !GTEST_FLAG_GET(also_run_disabled_tests)) || !filterSelects(filter, name)) {
        continue;
      }
      // selected counts each chosen test, taken or not, so that all shards number them alike. With
      // 2 shards, shard 1 takes the tests numbered 1 and 3 and leaves 0 and 2.
      if (selected++ % shards == shard) own.push_back(name);
    }
  }
  std::string others;
  for (const std::string& suite : ownProcessSuites()) {
    others += ":" + suite + ".*:*/" + suite + ".*";
  }
  GTEST_FLAG_SET(filter, filter.find('-') == std::string::npos ? filter + "-" + others.substr(1)
                                                               : filter + others);
  const int status = RUN_ALL_TESTS();
  std::vector<std::string> failed;
  for (const std::string& name : own) {
    std::printf("[ OWN PROC ] %s\n", name.c_str());
    // Flushed so that this line comes before what the copy writes to the same output.
    std::fflush(stdout);
    const int copy = runTestInFreshProcess(name, kCopyLimit);
    if (copy == -1 || !WIFEXITED(copy) || WEXITSTATUS(copy) != 0) failed.push_back(name);
  }
  if (!own.empty()) {
    std::printf("[ OWN PROC ] %zu tests ran in processes of their own, %zu failed\n", own.size(),
                failed.size());
    for (const std::string& name : failed)
      std::printf("[  FAILED  ] %s (own process)\n", name.c_str());
    std::fflush(stdout);
  }
  return status != 0 || !failed.empty() ? 1 : 0;
}

}  // namespace portico::testing
