// SPDX-License-Identifier: Apache-2.0
// layer_check <src folder> <order file>: prints every include under src/ that breaks the layer
// rule as "file:line: reason" and exits 1 when there is one, 2 when the order cannot be read.
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "layers/layer_rule.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: layer_check <src folder> <order file>\n";
    return 2;
  }
  quildo::layers::Levels levels;
  try {
    std::ifstream order(argv[2]);
    if (!order) throw std::runtime_error("cannot be opened");
    levels = quildo::layers::read_levels(order);
  } catch (const std::exception& e) {
    std::cerr << argv[2] << ": " << e.what() << "\n";
    return 2;
  }
  const auto violations = quildo::layers::check_tree(levels, argv[1]);
  for (const auto& v : violations) {
    std::cerr << v.file;
    if (v.line > 0) std::cerr << ":" << v.line;
    std::cerr << ": " << v.message << "\n";
  }
  if (!violations.empty()) {
    std::cerr << violations.size() << " include(s) break the order of " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
