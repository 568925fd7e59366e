// vornd: the collector service.

#include <cstring>
#include <iostream>

#include "config.hpp"

int main(int argc, char** argv) {
  std::string path = "/etc/vornd/vornd.toml";
  bool checkOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--check-config")) checkOnly = true;
    else if (!std::strcmp(argv[i], "--config") && i + 1 < argc) path = argv[++i];
    else if (!std::strcmp(argv[i], "--help")) {
      std::cout << "usage: vornd [--config FILE] [--check-config]\n";
      return 0;
    } else {
      std::cerr << "vornd: unknown argument " << argv[i] << "\n";
      return 2;
    }
  }
  try {
    vornd::Config c = vornd::loadConfig(path);
    if (checkOnly) {
      std::cout << path << ": " << c.lines.size() << " line(s), configuration valid\n";
      return 0;
    }
  } catch (const vornd::ConfigError& e) {
    std::cerr << "<3>vornd: " << e.what() << "\n";
    return 2;
  }
  return 0;
}
