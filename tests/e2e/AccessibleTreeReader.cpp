// Reads the accessibility tree of a running program as a screen reader does, over AT-SPI on the
// accessibility bus of the session (DBUS_SESSION_BUS_ADDRESS), and prints it for the end-to-end
// tests: one line per accessible object, its depth, role, name, states and extents on the screen,
// separated by tabs.
//
//   portico_accessible_tree PID
//
// The walk stops at web documents (their content belongs to the web process, not to the screens
// of the program) and after kMaxNodes objects. It ends with status 2 when no application of the
// process PID is on the bus (yet). A program of its own, so that each test's private bus is the
// only one it ever connects to.
#include <atspi/atspi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kMaxNodes = 4000;
constexpr int kMaxDepth = 64;

// The text of `text` on one line: tabs and line ends become spaces.
std::string oneLine(const char* text) {
  std::string line = text != nullptr ? text : "";
  for (char& c : line) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

std::string statesOf(AtspiAccessible* node) {
  std::string states;
  AtspiStateSet* set = atspi_accessible_get_state_set(node);
  if (set == nullptr) return states;
  GArray* list = atspi_state_set_get_states(set);
  auto* type = static_cast<GEnumClass*>(g_type_class_ref(ATSPI_TYPE_STATE_TYPE));
  for (guint i = 0; list != nullptr && i < list->len; ++i) {
    GEnumValue* value = g_enum_get_value(type, g_array_index(list, AtspiStateType, i));
    if (value == nullptr) continue;
    if (!states.empty()) states += ',';
    states += value->value_nick;
  }
  g_type_class_unref(type);
  if (list != nullptr) g_array_free(list, TRUE);
  g_object_unref(set);
  return states;
}

std::string extentsOf(AtspiAccessible* node) {
  AtspiComponent* component = atspi_accessible_get_component_iface(node);
  if (component == nullptr) return "";
  GError* error = nullptr;
  AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
  g_object_unref(component);
  std::string extents;
  if (rect != nullptr) {
    extents = std::to_string(rect->x) + "," + std::to_string(rect->y) + "," +
              std::to_string(rect->width) + "," + std::to_string(rect->height);
    g_free(rect);
  }
  g_clear_error(&error);
  return extents;
}

void walk(AtspiAccessible* node, int depth, int& printed) {
  if (printed >= kMaxNodes || depth > kMaxDepth) return;
  ++printed;
  GError* error = nullptr;
  gchar* role = atspi_accessible_get_role_name(node, &error);
  g_clear_error(&error);
  gchar* name = atspi_accessible_get_name(node, &error);
  g_clear_error(&error);
  std::printf("%d\t%s\t%s\t%s\t%s\n", depth, oneLine(role).c_str(), oneLine(name).c_str(),
              statesOf(node).c_str(), extentsOf(node).c_str());
  const AtspiRole kind = atspi_accessible_get_role(node, &error);
  g_clear_error(&error);
  g_free(role);
  g_free(name);
  if (kind == ATSPI_ROLE_DOCUMENT_WEB || kind == ATSPI_ROLE_DOCUMENT_FRAME) return;
  const int count = atspi_accessible_get_child_count(node, &error);
  g_clear_error(&error);
  for (int i = 0; i < count && printed < kMaxNodes; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
    g_clear_error(&error);
    if (child == nullptr) continue;
    walk(child, depth + 1, printed);
    g_object_unref(child);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: portico_accessible_tree PID\n");
    return 64;
  }
  const long pid = std::strtol(argv[1], nullptr, 10);
  if (atspi_init() > 1) return 3;
  // No call waits long on a program that hangs: the test asks again.
  atspi_set_timeout(5000, 5000);
  AtspiAccessible* desktop = atspi_get_desktop(0);
  GError* error = nullptr;
  const int count = desktop != nullptr ? atspi_accessible_get_child_count(desktop, &error) : 0;
  g_clear_error(&error);
  int status = 2;
  for (int i = 0; i < count && status == 2; ++i) {
    AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, i, &error);
    g_clear_error(&error);
    if (application == nullptr) continue;
    const guint owner = atspi_accessible_get_process_id(application, &error);
    g_clear_error(&error);
    if (error == nullptr && static_cast<long>(owner) == pid) {
      int printed = 0;
      walk(application, 0, printed);
      status = 0;
    }
    g_object_unref(application);
  }
  std::fflush(stdout);
  // What libatspi keeps until exit is no concern of the test: leave without the exit handlers
  // (the leak check among them).
  _exit(status);
}
