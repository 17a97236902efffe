#include "platform/ui/AlertView.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Application.h"

namespace portico::platform {
namespace {

// Return presses the first button that is not the cancel button, unless the alert names its own
// default; the cancel button only when it stands alone.
TEST(AlertViewTest, TheDefaultButtonIsTheFirstOtherThanCancelUnlessNamed) {
  struct Case {
    std::vector<std::string> titles;
    int cancel;
    int named;  // setDefaultButtonIndex, -1 for none
    int expected;
  };
  const std::vector<Case> cases = {
      {{}, -1, -1, -1},
      {{"Try Again"}, -1, -1, 0},
      {{"OK"}, 0, -1, 0},
      {{"Cancel", "OK"}, 0, -1, 1},
      {{"Stay", "Leave"}, 0, -1, 1},
      {{"Yes", "No", "Later"}, -1, -1, 0},
      {{"OK", "Cancel"}, 1, -1, 0},
      {{"Wait", "Reload"}, 0, 0, 0},
      // A default past the buttons names none: the rule above applies.
      {{"Cancel", "OK"}, 0, 7, 1},
  };
  auto application = std::make_shared<Application>();
  for (const Case& c : cases) {
    AlertView alert(application, "", "");
    for (const std::string& title : c.titles) alert.addButtonWithTitle(title);
    alert.setCancelButtonIndex(c.cancel);
    if (c.named >= 0) alert.setDefaultButtonIndex(c.named);
    EXPECT_EQ(alert.defaultButtonIndex(), c.expected)
        << ::testing::PrintToString(c.titles) << " cancel " << c.cancel;
  }
}

}  // namespace
}  // namespace portico::platform
