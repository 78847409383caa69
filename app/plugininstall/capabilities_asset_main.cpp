// Build-time program: writes the library's built-in capability contracts as the app asset
// "assets/capabilities.json", so that the app's copy can never drift from the library's.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "firmware/base/atomic_file.h"
#include "firmware/capability/contract.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.json>\n", argv[0]);
    return 2;
  }
  nlohmann::ordered_json contracts = nlohmann::ordered_json::array();
  for (const padwire::capability::Contract& contract : padwire::capability::CoreContracts()) {
    contracts.push_back(padwire::capability::ContractToJson(contract));
  }
  padwire::AtomicWriteOptions options;
  options.mode = 0644;
  if (padwire::Error error = padwire::WriteFileAtomic(argv[1], contracts.dump(2) + "\n", options)) {
    std::fprintf(stderr, "%s\n", error.message().c_str());
    return 1;
  }
  return 0;
}
