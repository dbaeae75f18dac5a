// Prints one of the files made from the setting table, for the script that
// writes them and the test that finds them stale.
#include <iostream>
#include <string_view>

#include "settings_docs.hpp"

int main(int argc, char** argv) {
  const std::string_view which = argc == 2 ? argv[1] : "";
  if (which == "markdown") {
    std::cout << pbx::docs::SettingsMarkdown();
  } else if (which == "man") {
    std::cout << pbx::docs::SettingsManSection();
  } else if (which == "example") {
    std::cout << pbx::docs::ExampleSettingsFile();
  } else {
    std::cerr << "usage: settings_docs markdown|man|example\n";
    return 2;
  }
  return std::cout.flush() ? 0 : 1;
}
